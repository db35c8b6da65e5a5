// The hand-over's two halves: writes diverted while the handshake answer is
// the server's to give, and the frames handed up followed afterwards.
#include "server/streaming/handover.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/client_frame.h"

namespace lumatrace::server::streaming {
namespace {

using testing::clientFrame;

namespace asio = boost::asio;

TEST(Handover, DivertsWritesOnlyWhileASinkIsSet) {
  Handover handover;
  const std::string a = "HTTP/1.1 101 ";
  const std::string b = "Switching Protocols\r\n";
  std::array<asio::const_buffer, 2> answer{asio::buffer(a), asio::buffer(b)};
  EXPECT_FALSE(handover.divert(answer));

  std::string sink;
  handover.divertWrites(&sink);
  EXPECT_TRUE(handover.divert(answer));
  EXPECT_EQ(sink, a + b);

  handover.divertWrites(nullptr);
  EXPECT_FALSE(handover.divert(answer));
  EXPECT_EQ(sink, a + b);
}

// Only what was handed up counts: a read that fills part of its buffers,
// or frames cut across reads and buffers, are followed as the bytes came.
TEST(Handover, FollowsTheFramesHandedUpAsTheyCame) {
  Handover handover;
  std::string bytes = clientFrame("first") + clientFrame("second");
  char handshake[] = "GET / HTTP/1.1\r\n\r\n";
  handover.handedUp(asio::buffer(handshake), sizeof handshake - 1);
  EXPECT_FALSE(handover.allMessagesTaken(0)) << "nothing is followed before the hand-over";

  handover.followFrames();
  EXPECT_TRUE(handover.allMessagesTaken(0));

  // The first frame and half of the second, over two buffers, with room to
  // spare that the read did not fill.
  const size_t cut = clientFrame("first").size() + 3;
  std::string room(64, '\x82');
  std::copy(bytes.begin(), bytes.begin() + cut, room.begin());
  std::array<asio::mutable_buffer, 2> buffers{asio::buffer(room.data(), 4),
                                              asio::buffer(room.data() + 4, room.size() - 4)};
  handover.handedUp(buffers, cut);
  EXPECT_FALSE(handover.allMessagesTaken(1)) << "the second frame is only begun";

  handover.handedUp(asio::buffer(bytes.data() + cut, bytes.size() - cut), bytes.size() - cut);
  EXPECT_FALSE(handover.allMessagesTaken(1));
  EXPECT_TRUE(handover.allMessagesTaken(2));
}

}  // namespace
}  // namespace lumatrace::server::streaming
