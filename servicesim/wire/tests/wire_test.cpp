// Golden bytes of the simulator's own codecs, written from the wire layouts
// (not from any client code).
#include <gtest/gtest.h>

#include <zavo/servicesim/dtls_record.hpp>
#include <zavo/servicesim/framing.hpp>
#include <zavo/servicesim/http_text.hpp>
#include <zavo/servicesim/tdt.hpp>

using namespace zavo::servicesim;

TEST(Framing, GoldenHeaderIsLittleEndian) {
  Bytes payload{0xAA, 0xBB, 0xCC};
  Bytes f = encodeFrame(250, 0x0102, payload);
  Bytes want{0xFA, 0x00, 0x02, 0x01, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(f, want);
  auto d = decodeDatagram(f);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, 250);
  EXPECT_EQ(d->seq, 0x0102);
  EXPECT_EQ(d->payload, payload);
}

TEST(Framing, PayloadLimits) {
  EXPECT_THROW(encodeFrame(254, 0, Bytes{}), std::invalid_argument);
  EXPECT_THROW(encodeFrame(254, 0, Bytes(8185, 1)), std::invalid_argument);
  EXPECT_EQ(encodeFrame(254, 0, Bytes(8184, 1)).size(), 8192u);
}

TEST(Framing, DatagramMustMatchItsLengthExactly) {
  Bytes good = encodeFrame(254, 7, Bytes(10, 1));
  struct Case {
    const char* name;
    Bytes d;
  } cases[] = {
      {"seven bytes", Bytes(good.begin(), good.begin() + 7)},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"one byte extra", [&] { Bytes b = good; b.push_back(0); return b; }()},
      {"zero length", Bytes{0xFE, 0, 0, 0, 0, 0, 0, 0}},
      {"length 8185", [] { Bytes b(8193, 0); putLe32(&b[4], 8185); return b; }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(decodeDatagram(c.d)) << c.name;
  EXPECT_TRUE(decodeDatagram(good));
}

TEST(Framing, StreamReaderKeepsPartialAndSurplusBytes) {
  Bytes a = encodeFrame(250, 1, Bytes(100, 0x11));
  Bytes b = encodeFrame(254, 2, Bytes(3000, 0x22));
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  FrameStreamReader r;
  // header split across feeds
  r.feed(std::span(all).subspan(0, 5));
  EXPECT_FALSE(r.next());
  // the rest of the first message plus the start of the second in one feed
  r.feed(std::span(all).subspan(5, a.size() - 5 + 20));
  auto f1 = r.next();
  ASSERT_TRUE(f1);
  EXPECT_EQ(f1->type, 250);
  EXPECT_EQ(f1->payload.size(), 100u);
  EXPECT_FALSE(r.next());
  r.feed(std::span(all).subspan(a.size() + 20));
  auto f2 = r.next();
  ASSERT_TRUE(f2);
  EXPECT_EQ(f2->seq, 2);
  EXPECT_EQ(f2->payload, Bytes(3000, 0x22));
  EXPECT_EQ(r.buffered(), 0u);
}

TEST(Framing, StreamReaderFailsOnUnframeableLength) {
  Bytes h{0xFE, 0, 0, 0, 0, 0, 0, 0};
  putLe32(&h[4], 8185);
  FrameStreamReader r;
  r.feed(h);
  EXPECT_FALSE(r.next());
  EXPECT_TRUE(r.failed());
}

TEST(Framing, SequenceWraps) {
  SequenceCounter s;
  EXPECT_EQ(s.next(), 1);
  for (int i = 0; i < 65534; ++i) s.next();
  EXPECT_EQ(s.last(), 65535);
  EXPECT_EQ(s.next(), 0);
}

TEST(Tdt, GoldenServerBlock) {
  tdt::Packet p;
  p.src = tdt::kDefaultPopAddr;
  p.dst = tdt::kClientAddr;
  p.srcPort = 5050;
  p.dstPort = 6666;
  p.isFinal = true;
  p.block = 258;
  p.isData = true;
  p.payload = {'A', 'B'};
  Bytes want{0x45, 0x00, 0x00, 0x23, 0x00, 0x01, 0x40, 0x00, 0xff, 0x11, 0x27, 0xcb,
             0xa9, 0xfe, 0xfe, 0xfd, 0xa9, 0xfe, 0x01, 0x03, 0x13, 0xba, 0x1a, 0x0a,
             0x00, 0x0f, 0x00, 0x00, 0x01, 0x01, 0x02, 0x01, 0x01, 0x41, 0x42};
  EXPECT_EQ(tdt::encode(p), want);
  auto back = tdt::parse(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->block, 258);
  EXPECT_TRUE(back->isFinal);
  EXPECT_EQ(back->payload, p.payload);
  EXPECT_EQ(back->dstPort, 6666);
}

TEST(Tdt, AckIsBareHeaderAndLimits) {
  tdt::Packet ack;
  ack.src = tdt::kDefaultPopAddr;
  ack.dst = tdt::kClientAddr;
  ack.srcPort = 5050;
  ack.dstPort = 6667;
  ack.isData = false;
  ack.block = 1;
  Bytes b = tdt::encode(ack);
  EXPECT_EQ(b.size(), 33u);
  EXPECT_EQ(b[32], 0);
  EXPECT_EQ(getBe16(&b[24]), 13);
  ack.payload.assign(768, 0);
  EXPECT_THROW(tdt::encode(ack), std::invalid_argument);
}

TEST(Tdt, ParseRefusesDamagedPackets) {
  tdt::Packet p;
  p.src = tdt::kClientAddr;
  p.dst = tdt::kDefaultPopAddr;
  p.srcPort = 6666;
  p.dstPort = 5050;
  p.payload = {'x'};
  Bytes good = tdt::encode(p);
  tdt::ParseError e;
  Bytes badSum = good;
  badSum[10] ^= 1;
  EXPECT_FALSE(tdt::parse(badSum, &e));
  EXPECT_EQ(e, tdt::ParseError::BadChecksum);
  Bytes badUdp = good;
  putBe16(&badUdp[24], 99);
  EXPECT_FALSE(tdt::parse(badUdp, &e));
  EXPECT_EQ(e, tdt::ParseError::BadLength);
  EXPECT_FALSE(tdt::parse(std::span(good).subspan(0, 32), &e));
  EXPECT_EQ(e, tdt::ParseError::TooShort);
  EXPECT_TRUE(tdt::isTdtPacket(good));
  Bytes other = good;
  other[15] = 4;  // source 169.254.1.4
  EXPECT_FALSE(tdt::isTdtPacket(other));
}

TEST(Http, ParsesGetWithQueryAndPostWithBody) {
  auto g = parseRequest(
      "GET /unauthenticated_tunnel/authenticate?username=guest_user.anonymous&pass=a%2Bb HTTP/1.1\r\n"
      "Host: 169.254.254.253:5050\r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->method, "GET");
  EXPECT_EQ(g->path, "/unauthenticated_tunnel/authenticate");
  auto form = parseForm(g->query);
  EXPECT_EQ(form["username"], "guest_user.anonymous");
  EXPECT_EQ(form["pass"], "a+b");
  std::string body("\x0a\x03\x01\x00\x02", 5);
  auto p = parseRequest("POST /api_v1/register.pb HTTP/1.1\r\nHost: x\r\nContent-Type: application/binary\r\n"
                        "Content-Length: 5\r\nAccept: */*\r\n\r\n" + body);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, body);
  EXPECT_EQ(p->headers["content-type"], "application/binary");
  std::string err;
  EXPECT_FALSE(parseRequest("POST /x HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", &err));
  EXPECT_FALSE(parseRequest("garbage", &err));
}

TEST(Http, ResponseTextRoundTrip) {
  HttpResponse r{200, "application/json", "{\"a\":1}"};
  std::string t = buildResponse(r);
  EXPECT_EQ(t, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  auto back = parseResponse(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "{\"a\":1}");
  EXPECT_EQ(back->contentType, "application/json");
}

TEST(Dtls, ResetRecordGolden) {
  Bytes r = dtls::makeResetRecord();
  Bytes want{21, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0xFF, 0x0A, 0, 2, 2, 0};
  EXPECT_EQ(r, want);
  auto h = dtls::parseRecordHeader(r);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sequence, dtls::kResetSequence);
}

TEST(Dtls, FrontClassifiesAndReadsProbes) {
  Bytes probe(78, 0);
  probe[0] = 22;
  putBe16(&probe[1], 0xFEFF);
  putBe16(&probe[11], 65);
  probe[13] = 1;
  probe[16] = 53;
  probe[24] = 53;
  putBe16(&probe[25], 0xFEFD);
  putBe16(&probe[61], 4);
  putBe16(&probe[63], 0x00A8);
  putBe16(&probe[65], 0x00FF);
  probe[67] = 1;
  putBe16(&probe[69], 6);
  putBe16(&probe[71], 0xFEFD);
  putBe16(&probe[73], 2);
  probe[76] = 1;
  probe[77] = 7;
  EXPECT_TRUE(dtls::looksLikeDtls(probe));
  EXPECT_TRUE(dtls::isClientHello(probe));
  EXPECT_EQ(dtls::probeWantedWorker(probe), 7);
  Bytes dns{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(dtls::looksLikeDtls(dns));
  uint8_t mac[16] = {};
  Bytes c = dtls::makeCookie(mac, {0x0102, 0xC6120001, 0x0304});
  EXPECT_EQ(c[16], 0x02);
  EXPECT_EQ(c[17], 0x01);
  EXPECT_EQ(c[18], 198);
  EXPECT_EQ(c[21], 1);
  EXPECT_EQ(c[22], 0x04);
  auto info = dtls::readCookie(c);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->worker, 0x0102);
}

TEST(Bytes, Base64AndHex) {
  Bytes b{'h', 'i', '!', 0xFF};
  std::string e = base64Encode(b);
  EXPECT_EQ(e, "aGkh/w==");
  Bytes back;
  ASSERT_TRUE(base64Decode(e, &back));
  EXPECT_EQ(back, b);
  EXPECT_FALSE(base64Decode("a*b", &back));
  ASSERT_TRUE(fromHex(toHex(b), &back));
  EXPECT_EQ(back, b);
}
