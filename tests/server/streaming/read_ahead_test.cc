// Bytes read ahead of the transport are handed up whole and in order,
// however the reads that take them are cut.
#include "server/streaming/read_ahead.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lumatrace::server::streaming {
namespace {

namespace asio = boost::asio;

TEST(ReadAhead, SmallReadsTakeTheBytesInOrder) {
  ReadAhead ahead;
  EXPECT_EQ(ahead.bytes(), 0u);
  ahead.unread("abcdefg");
  std::string got;
  char piece[3];
  while (ahead.bytes() > 0) {
    const size_t n = ahead.take(asio::buffer(piece));
    ASSERT_GT(n, 0u);
    got.append(piece, n);
  }
  EXPECT_EQ(got, "abcdefg");
  EXPECT_EQ(ahead.take(asio::buffer(piece)), 0u) << "nothing is handed up twice";
}

TEST(ReadAhead, OneReadFillsEveryBufferOfASequence) {
  ReadAhead ahead;
  ahead.unread("0123456789");
  char first[4];
  char second[4];
  std::array<asio::mutable_buffer, 2> buffers{asio::buffer(first), asio::buffer(second)};
  ASSERT_EQ(ahead.take(buffers), 8u);
  EXPECT_EQ(std::string(first, 4), "0123");
  EXPECT_EQ(std::string(second, 4), "4567");
  EXPECT_EQ(ahead.bytes(), 2u);

  // Bytes given back after the first ones were all taken start afresh.
  char rest[8];
  ASSERT_EQ(ahead.take(asio::buffer(rest)), 2u);
  ahead.unread("xy");
  ASSERT_EQ(ahead.take(asio::buffer(rest)), 2u);
  EXPECT_EQ(std::string(rest, 2), "xy");
}

}  // namespace
}  // namespace lumatrace::server::streaming
