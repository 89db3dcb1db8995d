#include "zavo/xpc/frame.hpp"
#include "zavo/xpc/value.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <unistd.h>

using namespace zavo::xpc;

namespace {

Value sample() {
  return Value(Dictionary{
      {"null", nullptr},
      {"yes", true},
      {"neg", -42},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"pi", 3.25},
      {"name", "zavo"},
      {"empty", ""},
      {"blob", Bytes{0, 1, 2, 255}},
      {"list", Array{1, "two", Array{}, Dictionary{}}},
      {"nested", Dictionary{{"k", Dictionary{{"deeper", false}}}}},
  });
}

Bytes frameBytes(FrameType t, const Value& v) { return encodeFrame(t, v).bytes; }

Bytes rawFrame(std::uint8_t type, std::uint8_t nfds, const Bytes& payload) {
  Bytes out;
  const std::uint32_t len = static_cast<std::uint32_t>(payload.size() + 2);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(len >> s));
  out.push_back(type);
  out.push_back(nfds);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

TEST(XpcFrame, RoundTripsEveryValueKindFedOneByteAtATime) {
  const Value v = sample();
  Bytes stream = frameBytes(FrameType::Call, v);
  const Bytes second = frameBytes(FrameType::Message, Value("after"));
  stream.insert(stream.end(), second.begin(), second.end());

  FrameDecoder d;
  std::vector<Frame> frames;
  for (auto b : stream) {
    d.feed(std::span<const std::uint8_t>(&b, 1));
    while (auto f = d.next()) frames.push_back(std::move(*f));
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, FrameType::Call);
  EXPECT_EQ(frames[0].payload, v);
  EXPECT_EQ(*frames[0].payload.find("neg")->asInt(), -42);
  EXPECT_EQ(frames[1].type, FrameType::Message);
  EXPECT_EQ(frames[1].payload, Value("after"));
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(XpcFrame, OverLimitLengthIsRefusedFromTheHeaderAlone) {
  FrameDecoder d;
  Bytes header = rawFrame(3, 0, {});
  const std::uint32_t len = kMaxFrameSize + 1;
  for (int i = 0; i < 4; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  EXPECT_THROW(d.feed(header), FrameError);

  // The sender refuses to build one as well.
  Value big(Bytes(kMaxFrameSize, 0));
  EXPECT_THROW(encodeFrame(FrameType::Message, big), FrameError);
}

TEST(XpcFrame, MalformedInputIsRefused) {
  const std::uint8_t kString = 5, kArray = 7, kDict = 8, kFd = 9, kBool = 1;
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"unknown frame type", rawFrame(99, 0, {0})},
      {"too short", rawFrame(3, 0, {})},
      {"unknown value tag", rawFrame(3, 0, {42})},
      {"bad boolean", rawFrame(3, 0, {kBool, 7})},
      {"string longer than the frame", rawFrame(3, 0, {kString, 0, 0, 0, 9, 'a'})},
      {"array count beyond the data", rawFrame(3, 0, {kArray, 0xff, 0xff, 0xff, 0xff, 0})},
      {"dictionary count beyond the data", rawFrame(3, 0, {kDict, 0x7f, 0xff, 0xff, 0xff})},
      {"duplicate key", rawFrame(3, 0, {kDict, 0, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 1, 'k', 0})},
      {"trailing bytes", rawFrame(3, 0, {0, 0})},
      {"descriptor index without descriptors", rawFrame(3, 0, {kFd, 0, 0, 0, 0})},
      {"descriptors that never arrived", rawFrame(3, 2, {0})},
      {"too many descriptors named", rawFrame(3, 200, {0})},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    EXPECT_THROW(
        {
          d.feed(c.bytes);
          while (d.next()) {
          }
        },
        FrameError)
        << c.what;
  }
}

TEST(XpcFrame, NestingIsBounded) {
  Value v = 1;
  for (std::size_t i = 0; i < kMaxValueDepth + 2; ++i) v = Value(Array{v});
  EXPECT_THROW(encodeFrame(FrameType::Message, v), FrameError);

  Bytes payload;
  for (std::size_t i = 0; i < kMaxValueDepth + 2; ++i) payload.insert(payload.end(), {7, 0, 0, 0, 1});
  payload.push_back(0);
  FrameDecoder d;
  d.feed(rawFrame(3, 0, payload));
  EXPECT_THROW(d.next(), FrameError);
}

TEST(XpcFrame, DescriptorsAreCarriedBesideTheBytes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  const Value v(Dictionary{{"log", Value::dupFd(w.get())}, {"list", Array{Value::dupFd(w.get())}}});
  EncodedFrame f = encodeFrame(FrameType::Call, v);
  ASSERT_EQ(f.fds.size(), 2u);

  FrameDecoder d;
  std::vector<UniqueFd> arrived;
  for (int fd : f.fds) arrived.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  d.addFds(std::move(arrived));
  d.feed(f.bytes);
  auto got = d.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(d.pendingFds(), 0u);
  const int fd = got->payload.find("log")->fd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(r.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(XpcValue, IntegerReadsAcceptEitherKindWhenTheNumberFits) {
  EXPECT_EQ(Value(5u).asInt(), 5);
  EXPECT_EQ(Value(5).asUint(), 5u);
  EXPECT_FALSE(Value(-1).asUint());
  EXPECT_FALSE(Value(std::numeric_limits<std::uint64_t>::max()).asInt());
  EXPECT_FALSE(Value("5").asInt());
  EXPECT_EQ(sample().getString("name"), "zavo");
  EXPECT_EQ(sample().getString("missing", "dflt"), "dflt");
}
