// The PoP's block transport against hand-made client packets on virtual time.
#include <gtest/gtest.h>

#include <deque>

#include <zavo/servicesim/tdt_endpoint.hpp>

using namespace zavo::servicesim;
using namespace std::chrono_literals;

namespace {

struct Harness {
  std::deque<tdt::Packet> out;
  std::vector<HttpRequest> seen;
  std::optional<HttpResponse> answer = HttpResponse{200, "application/binary", "pong"};
  SteadyTime now{};
  TdtEndpoint ep{[this](Bytes b) {
                   auto p = tdt::parse(b);
                   ASSERT_TRUE(p) << "PoP sent an undecodable packet";
                   out.push_back(*p);
                 },
                 [this](const HttpRequest& r) {
                   seen.push_back(r);
                   return answer;
                 }};

  void fromClient(uint16_t port, uint16_t block, bool data, bool final, const std::string& payload,
                  uint32_t dst = tdt::kDefaultPopAddr) {
    tdt::Packet p;
    p.src = tdt::kClientAddr;
    p.dst = dst;
    p.srcPort = port;
    p.dstPort = 5050;
    p.block = block;
    p.isData = data;
    p.isFinal = final;
    p.payload.assign(payload.begin(), payload.end());
    ep.onPacket(tdt::encode(p), now);
  }
  tdt::Packet take() {
    EXPECT_FALSE(out.empty());
    if (out.empty()) return {};
    auto p = out.front();
    out.pop_front();
    return p;
  }
  void advance(std::chrono::milliseconds d) {
    now += d;
    ep.tick(now);
  }
  // Acknowledges response blocks as the client library does and returns the text.
  std::string collect(uint16_t port) {
    std::string text;
    for (int guard = 0; guard < 1000; ++guard) {
      tdt::Packet p = take();
      if (!p.isData) continue;
      text.append(p.payload.begin(), p.payload.end());
      fromClient(port, static_cast<uint16_t>(p.block + 1), false, false, "");
      if (p.isFinal) return text;
    }
    ADD_FAILURE() << "no final block";
    return text;
  }
};

}  // namespace

TEST(TdtEndpoint, GetIsAcknowledgedAndAnswered) {
  Harness h;
  std::string req = "GET /api_v1/keepalive HTTP/1.1\r\nHost: 169.254.254.253:5050\r\nAccept: */*\r\n\r\n";
  h.fromClient(6666, 0, true, true, req);
  tdt::Packet ack = h.take();
  EXPECT_FALSE(ack.isData);
  EXPECT_EQ(ack.block, 1);
  EXPECT_EQ(ack.src, tdt::kDefaultPopAddr);
  EXPECT_EQ(ack.srcPort, 5050);
  EXPECT_EQ(ack.dstPort, 6666);
  tdt::Packet resp = h.take();
  EXPECT_TRUE(resp.isData);
  EXPECT_TRUE(resp.isFinal);
  EXPECT_EQ(resp.block, 0);
  std::string body(resp.payload.begin(), resp.payload.end());
  EXPECT_NE(body.find("\r\n\r\npong"), std::string::npos);
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].path, "/api_v1/keepalive");
  h.fromClient(6666, 1, false, false, "");
  EXPECT_EQ(h.ep.openSessions(), 0u);
}

TEST(TdtEndpoint, MultiBlockUploadAndMultiBlockAnswer) {
  Harness h;
  std::string body(2000, 'b');
  std::string text = "POST /api_v1/register.pb HTTP/1.1\r\nHost: 169.254.254.253:5050\r\n"
                     "Content-Type: application/binary\r\nContent-Length: 2000\r\nAccept: */*\r\n\r\n" + body;
  h.answer = HttpResponse{200, "application/binary", std::string(3000, 'r')};
  uint16_t block = 0;
  for (size_t off = 0; off < text.size(); off += 767, ++block) {
    bool final = off + 767 >= text.size();
    h.fromClient(7000, block, true, final, text.substr(off, 767));
    tdt::Packet ack = h.take();
    EXPECT_FALSE(ack.isData);
    EXPECT_EQ(ack.block, block + 1);
  }
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].body, body);
  std::string got = h.collect(7000);
  EXPECT_EQ(got, buildResponse(*h.answer));
  EXPECT_EQ(h.ep.openSessions(), 0u);
}

TEST(TdtEndpoint, DuplicatesAreReacknowledgedAndStrayBlocksIgnored) {
  Harness h;
  std::string part1 = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n";
  h.fromClient(7100, 0, true, false, part1);
  EXPECT_EQ(h.take().block, 1);
  h.fromClient(7100, 0, true, false, part1);  // our ack was lost: the client sends block 0 again
  EXPECT_EQ(h.take().block, 1);
  EXPECT_EQ(h.ep.stats().duplicatesAcked, 1u);
  h.fromClient(7100, 5, true, true, "abc");  // two ahead: ignored
  EXPECT_TRUE(h.out.empty());
  h.fromClient(7100, 1, true, true, "abc");
  EXPECT_EQ(h.take().block, 2);
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_EQ(h.seen[0].body, "abc");
}

TEST(TdtEndpoint, LostAnswerBlockIsRetransmittedThenSessionGivesUp) {
  Harness h;
  h.ep.faults().dropOut = 2;  // the acknowledgement and the answer
  h.fromClient(6666, 0, true, true, "GET /a HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(h.out.empty());
  h.advance(2999ms);
  EXPECT_TRUE(h.out.empty());
  h.advance(1ms);
  tdt::Packet again = h.take();
  EXPECT_TRUE(again.isData);
  EXPECT_EQ(h.ep.stats().retransmits, 1u);
  h.advance(3s);
  h.advance(3s);
  EXPECT_EQ(h.out.size(), 2u);
  h.advance(3s);  // fourth time-out: gives up
  EXPECT_EQ(h.ep.openSessions(), 0u);
  EXPECT_EQ(h.ep.stats().failedSessions, 1u);
}

TEST(TdtEndpoint, FaultsDuplicateReorderAndDelayAcks) {
  Harness h;
  h.ep.faults().duplicateOut = 1;
  h.fromClient(6666, 0, true, true, "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.out.size(), 3u);  // ack twice, then the answer
  EXPECT_FALSE(h.out[0].isData);
  EXPECT_FALSE(h.out[1].isData);
  h.out.clear();
  h.fromClient(6666, 1, false, false, "");

  h.ep.faults().reorderOut = 1;
  h.fromClient(6667, 0, true, true, "GET /b HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.out.size(), 2u);
  EXPECT_TRUE(h.out[0].isData) << "answer overtakes the held acknowledgement";
  EXPECT_FALSE(h.out[1].isData);
  h.out.clear();
  h.fromClient(6667, 1, false, false, "");

  h.ep.faults().ackDelay = 500ms;
  h.fromClient(6668, 0, true, true, "GET /c HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_TRUE(h.out[0].isData);
  h.out.clear();
  h.advance(499ms);
  EXPECT_TRUE(h.out.empty());
  h.advance(1ms);
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_FALSE(h.out[0].isData);
}

TEST(TdtEndpoint, MutedRouteIsAcknowledgedButNeverAnswered) {
  Harness h;
  h.answer.reset();
  h.fromClient(6666, 0, true, true, "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(h.out.size(), 1u);
  EXPECT_FALSE(h.out[0].isData);
  EXPECT_EQ(h.ep.openSessions(), 0u);
}

TEST(TdtEndpoint, ClientRoleAsksTheClientsServer) {
  Harness h;
  std::optional<HttpResponse> got;
  std::string error = "unset";
  ASSERT_TRUE(h.ep.request("GET", "/zavolib/getstats.json", "", "",
                           [&](std::optional<HttpResponse> r, const std::string& e) {
                             got = r;
                             error = e;
                           },
                           h.now));
  tdt::Packet req = h.take();
  EXPECT_EQ(req.dst, tdt::kClientAddr);
  EXPECT_EQ(req.dstPort, 5050);
  EXPECT_EQ(req.srcPort, 20000);
  EXPECT_TRUE(req.isFinal);
  std::string text(req.payload.begin(), req.payload.end());
  EXPECT_EQ(text.rfind("GET /zavolib/getstats.json HTTP/1.1\r\n", 0), 0u);
  // the client's server: ack, then the answer from 5050
  auto reply = [&](uint16_t block, bool data, bool final, const std::string& payload) {
    tdt::Packet p;
    p.src = tdt::kClientAddr;
    p.dst = tdt::kDefaultPopAddr;
    p.srcPort = 5050;
    p.dstPort = 20000;
    p.block = block;
    p.isData = data;
    p.isFinal = final;
    p.payload.assign(payload.begin(), payload.end());
    h.ep.onPacket(tdt::encode(p), h.now);
  };
  reply(1, false, false, "");
  std::string answer = buildResponse({200, "application/json", std::string(1000, 'j')});
  reply(0, true, false, answer.substr(0, 767));
  EXPECT_EQ(h.take().block, 1);
  reply(1, true, true, answer.substr(767));
  EXPECT_EQ(h.take().block, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, std::string(1000, 'j'));
  EXPECT_EQ(error, "");
  // A second request takes the next port; without an answer it fails after the retries.
  ASSERT_TRUE(h.ep.request("GET", "/x", "", "", [&](std::optional<HttpResponse> r, const std::string& e) {
    got = r;
    error = e;
  }, h.now));
  EXPECT_EQ(h.take().srcPort, 20001);
  for (int i = 0; i < 4; ++i) h.advance(3s);
  EXPECT_FALSE(got);
  EXPECT_EQ(error, "no acknowledgement");
}

TEST(TdtEndpoint, RequestOverTheMessageLimitDropsTheSession) {
  Harness h;
  std::string chunk(767, 'z');
  uint16_t block = 0;
  size_t sent = 0;
  while (sent + chunk.size() <= tdt::kMaxMessage) {
    h.fromClient(6900, block++, true, false, chunk);
    sent += chunk.size();
  }
  h.out.clear();
  h.fromClient(6900, block, true, true, chunk);
  EXPECT_TRUE(h.out.empty());
  EXPECT_EQ(h.ep.openSessions(), 0u);
  EXPECT_TRUE(h.seen.empty());
}
