// The connection's writer: the one task that writes to the WebSocket. It
// drains the reply queue in runs, frames the replies itself, sends the close
// frame last, and keeps the connection's one deadline: every write (replies
// and the close frame) must end within the configured write wait, and once
// the writer has gone the read loop is given a short grace to notice.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "logger/logger.h"
#include "server/http/http.h"
#include "server/streaming/held_write_stream.h"

namespace lumatrace::server::streaming {

// The upgraded connection. Everything here names this alias only.
// Replies are written through a layer that lets the writer send a run of
// them in one transport write.
using WebSocket = boost::beast::websocket::stream<HeldWriteStream<http::TLSStream>>;

// WebSocket frame types.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

inline constexpr std::chrono::seconds kWriteWait{10};
inline constexpr std::chrono::milliseconds kReadDeadlineOnWriterExit{50};
inline constexpr size_t kWriteQueueCapacity = 1000;
// A run of queued replies written together stops at either bound, so one
// run fits in a single TLS record.
inline constexpr size_t kMaxRepliesPerWrite = 64;
inline constexpr size_t kMaxBytesPerWrite = 12 * 1024;

// One queued reply.
struct SocketMessage {
  // A close frame ("going away") instead of a message: the last thing the
  // writer sends.
  bool Close = false;
  int MsgType = kBinaryMessage;
  std::string Txid;  // for the log line of a failed write
  std::string Msg;
};

class SocketWriter {
 public:
  using Queue =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SocketMessage)>;

  // `ws`, `logger`, `deviceID` and `socketID` outlive the writer (they are
  // its connection's); `socketID` may change, and the writer's trace spans
  // follow it.
  SocketWriter(WebSocket& ws, std::chrono::nanoseconds writeWait, logger::Logger& logger,
               const std::string& deviceID, const std::string& socketID);

  // Where replies are sent; safe from any thread. Closed once the writer
  // has ended, so that no sender waits on it.
  Queue& queue() noexcept { return queue_; }

  // Writes until the close frame is sent, the queue is closed or a write
  // fails. `owner` keeps the writer alive: the deadline's waits hold it
  // weakly, so an armed deadline never keeps an ended connection alive.
  boost::asio::awaitable<void> run(std::weak_ptr<const void> owner);

  // After run, however it ended: every later sender fails at once, and the
  // read loop, which may wait on a device that no longer reads, is cancelled
  // after a short grace.
  void finish();

  // Whether the read loop waits on the socket with nothing to handle: the
  // writer then writes what it has instead of giving the read loop turns to
  // add to the run.
  void readerParked(bool parked) noexcept { readerParked_ = parked; }

 private:
  // Writes the replies as consecutive frames in one transport write, under
  // the deadline. On failure, returns the error with the index of the reply
  // whose write failed.
  boost::asio::awaitable<std::pair<Error, size_t>> writeMessages(
      const std::vector<SocketMessage>& replies);
  boost::asio::awaitable<void> closeGoingAway();

  // The deadline: one timer per connection, made by the first write, armed
  // by the first write that finds it idle. A write only notes when it began;
  // when the timer fires it closes the socket if the write in progress began
  // the write wait ago or more, re-arms for the write in progress otherwise,
  // and goes idle once no write is in progress. After the writer, the same
  // timer holds the read loop's grace.
  enum class Deadline : uint8_t { idle, writing, lingering, readGrace };
  void beginWrite();
  void endWrite();
  std::chrono::steady_clock::time_point writeDue() const {
    return writeStarted_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(writeWait_);
  }
  void arm(std::chrono::steady_clock::time_point at);
  void expired();

  WebSocket& ws_;
  std::chrono::nanoseconds writeWait_;
  logger::Logger& logger_;
  const std::string& deviceID_;
  const std::string& socketID_;
  Queue queue_;
  bool readerParked_ = false;
  std::weak_ptr<const void> owner_;
  Deadline deadline_ = Deadline::idle;
  // Which wait of the timer is the current one: a wait the timer's re-arming
  // cancelled may already have been queued as fired.
  uint32_t armed_ = 0;
  std::chrono::steady_clock::time_point writeStarted_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace lumatrace::server::streaming
