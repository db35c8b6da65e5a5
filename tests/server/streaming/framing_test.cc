// WebSocket framing on bytes alone: the tracker that follows a stream of
// frames, the frame the read loop takes without the WebSocket layer, its
// unmasking, and the server's own data frames.
#include "server/streaming/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/client_frame.h"

namespace lumatrace::server::streaming {
namespace {

using testing::clientFrame;

// The tracker's view of a byte stream, fed in pieces of every size: where
// it stands after the whole stream must not depend on how it was cut.
TEST(FrameTracker, CountsWholeMessagesWhateverTheCuts) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t messages;
    bool atMessageEnd;
  };
  const std::string mid(300, 'm');
  const std::string large(70000, 'l');
  const std::vector<Case> cases = {
      {"nothing yet", "", 0, true},
      {"one short message", clientFrame("a"), 1, true},
      {"two messages", clientFrame("a") + clientFrame("b"), 2, true},
      {"a 16-bit length", clientFrame(mid), 1, true},
      {"a 64-bit length", clientFrame(large), 1, true},
      {"an empty message", clientFrame(""), 1, true},
      {"half a header", clientFrame("a").substr(0, 1), 0, false},
      {"header without its payload", clientFrame(mid).substr(0, 8), 0, false},
      {"a message and part of the next", clientFrame("a") + clientFrame(mid).substr(0, 20), 1,
       false},
      {"a ping after the message", clientFrame("a") + clientFrame("", 0x89), 1, false},
      {"a ping before the message", clientFrame("", 0x89) + clientFrame("a"), 1, true},
      {"a message in two fragments", clientFrame("ab", 0x02) + clientFrame("cd", 0x80), 1, true},
      {"the first fragment only", clientFrame("ab", 0x02), 0, false},
      {"a text message", clientFrame("t", 0x81), 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut : {size_t{1}, size_t{3}, size_t{7}, size_t{1000}, c.bytes.size() + 1}) {
      SCOPED_TRACE(cut);
      FrameTracker t;
      const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
      for (size_t at = 0; at < c.bytes.size(); at += cut) {
        t.Feed(p + at, std::min(cut, c.bytes.size() - at));
      }
      EXPECT_EQ(t.Messages(), c.messages);
      EXPECT_EQ(t.AtMessageEnd(), c.atMessageEnd);
    }
  }
}

// What the read loop may take without the WebSocket layer: only a whole,
// masked, final binary frame in the shortest length form, within the
// message limit. Everything else is the WebSocket layer's to read (and to
// refuse, where it must).
TEST(WholeBinaryFrameAt, TakesOnlyTheFrameADeviceUsuallySends) {
  const std::string mid(300, 'm');
  const std::string large(70000, 'l');
  auto nonMinimal16 = [] {
    std::string f = clientFrame("abc");
    f[1] = static_cast<char>(0x80 | 126);
    f.insert(2, std::string("\0\x03", 2));
    return f;
  };
  auto withHighBit = [&] {
    std::string f = clientFrame(large);
    f[2] = static_cast<char>(0x80);
    return f;
  };
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t max;
    bool taken;
    uint64_t len;
  };
  const std::vector<Case> cases = {
      {"a short message", clientFrame("abc"), 1000, true, 3},
      {"an empty message", clientFrame(""), 1000, true, 0},
      {"a 16-bit length", clientFrame(mid), 1000, true, 300},
      {"a 64-bit length", clientFrame(large), 100000, true, 70000},
      {"a message and more after it", clientFrame("abc") + clientFrame("d"), 1000, true, 3},
      {"text", clientFrame("t", 0x81), 1000, false, 0},
      {"a first fragment", clientFrame("ab", 0x02), 1000, false, 0},
      {"a ping", clientFrame("", 0x89), 1000, false, 0},
      {"an extension bit", clientFrame("abc", 0xc2), 1000, false, 0},
      {"unmasked",
       std::string("\x82\x03"
                   "abc",
                   5),
       1000, false, 0},
      {"a 16-bit length that fits 7 bits", nonMinimal16(), 1000, false, 0},
      {"a 64-bit length with its top bit set", withHighBit(), ~uint64_t{0}, false, 0},
      {"over the limit", clientFrame(mid), 299, false, 0},
      {"cut short", clientFrame(mid).substr(0, 100), 1000, false, 0},
      {"half a header", clientFrame(mid).substr(0, 3), 1000, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0;
    uint64_t len = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    ASSERT_EQ(WholeBinaryFrameAt(p, c.bytes.size(), c.max, at, len), c.taken);
    if (c.taken) {
      EXPECT_EQ(len, c.len);
      EXPECT_EQ(at + len <= c.bytes.size(), true);
    }
  }
}

// The masked "Hello" of the protocol's own example, as a binary frame: the
// payload must come back whatever the key, and in place as well.
TEST(Unmask, RecoversThePayloadOfAMaskedFrame) {
  const std::string frame("\x82\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
  const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
  size_t at = 0;
  uint64_t len = 0;
  ASSERT_TRUE(WholeBinaryFrameAt(p, frame.size(), 1000, at, len));
  ASSERT_EQ(at, 6u);
  ASSERT_EQ(len, 5u);
  std::string out(len, '\0');
  Unmask(p + at - 4, p + at, len, reinterpret_cast<unsigned char*>(out.data()));
  EXPECT_EQ(out, "Hello");
  std::string inPlace = frame.substr(at);
  auto* q = reinterpret_cast<unsigned char*>(inPlace.data());
  Unmask(p + at - 4, q, len, q);
  EXPECT_EQ(inPlace, "Hello");
}

// The server's frames: unmasked, FIN set, the length in its shortest form,
// and followed by the tracker as the whole messages they are.
TEST(AppendDataFrame, FramesEachMessageWithItsShortestHeader) {
  struct Case {
    size_t size;
    bool binary;
    size_t header;
  };
  const Case cases[] = {{0, true, 2},     {125, false, 2},    {126, true, 4},
                        {65535, true, 4}, {65536, false, 10}, {70000, true, 10}};
  std::string all;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string frame;
    AppendDataFrame(frame, c.binary, std::string(c.size, 'p'));
    ASSERT_EQ(frame.size(), c.header + c.size);
    const auto* p = reinterpret_cast<const unsigned char*>(frame.data());
    EXPECT_EQ(p[0], c.binary ? 0x82 : 0x81);
    EXPECT_EQ(p[1] & 0x80, 0) << "a server frame is never masked";
    EXPECT_EQ(FrameHeaderSize(p[1]), c.header);
    EXPECT_EQ(FramePayloadLength(p), c.size);
    all += frame;
  }
  FrameTracker t;
  t.Feed(reinterpret_cast<const unsigned char*>(all.data()), all.size());
  EXPECT_EQ(t.Messages(), std::size(cases));
  EXPECT_TRUE(t.AtMessageEnd());
}

}  // namespace
}  // namespace lumatrace::server::streaming
