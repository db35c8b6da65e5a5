// One SocketManager serves one upgraded WebSocket of one identified device:
// the read loop with its rate limit and the step from a message to its
// back-ends and reply (socket.cc), and the writer task that alone writes to
// the connection, under the one write deadline (socket_writer.cc). Framing
// is framing.h's, the upgrade upgrade.h's, acknowledgement routing acks.h's
// and the request context request_context.h's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/supervised.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "server/http/http.h"
#include "server/streaming/acks.h"
#include "server/streaming/held_write_stream.h"
#include "server/streaming/request_context.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace lumatrace::server::streaming {

// The upgraded connection. Everything here names this alias only.
// Replies are written through a layer that lets the writer send a run of
// them in one transport write.
using WebSocket = boost::beast::websocket::stream<HeldWriteStream<http::TLSStream>>;

// WebSocket frame types.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;

// The largest message the WebSocket layer reads before it closes the
// connection. Well above the record size refusal (1,000,000 bytes), so a
// device sending a too-large record still gets its error reply, while no
// device can make the server buffer without bound.
inline constexpr size_t kMaxWebSocketMessage = 4 << 20;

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

// What every connection is run with, built once when the server is.
struct SocketOptions {
  std::shared_ptr<metrics::MetricCollector> collector;
  // The limit applies always; it refuses messages only when enforced, and
  // otherwise only counts them.
  bool rateLimitEnforced = false;
  int64_t messageLimit = 100;
  std::chrono::nanoseconds messageInterval = std::chrono::seconds(60);
  bool transmitDecodedRecords = false;
  std::set<std::string> vinsSignalTracking;
  ReliableAcks reliableAcks;
  // How long one write of replies may take before the connection is closed:
  // a device that stops reading cannot hold its replies and socket forever.
  std::chrono::nanoseconds writeWait = kWriteWait;
  // Told when the writer task fails.
  TaskFaultReporter reportFault;
};

class SocketManager : public std::enable_shared_from_this<SocketManager> {
 public:
  using WriteChannel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SocketMessage)>;

  SocketManager(std::unique_ptr<WebSocket> ws, std::shared_ptr<const SocketOptions> options,
                std::shared_ptr<logger::Logger> logger,
                std::shared_ptr<const telemetry::RequestIdentity> identity,
                std::shared_ptr<const telemetry::BinarySerializer> serializer);

  // The read loop; returns when the socket has ended and been closed. The
  // manager keeps the serializer for as long as it lives, so that the
  // records' reference to it stays valid while replies can be built.
  boost::asio::awaitable<void> ProcessTelemetry();

  // The server is stopping: once the message being handled (if any) has
  // been answered, read no more and close the WebSocket with "going away".
  // Safe from any thread.
  void Shutdown();
  // Closes the connection now, without a close frame (a stop whose grace
  // period is over). Safe from any thread.
  void Abort();

  // Queues the acknowledgement of a record a back-end confirmed. Safe from
  // any thread, and never waits: the caller serves every connection. When
  // the reply queue is full the acknowledgement waits on this connection's
  // own executor, and the read loop takes no further message until it is
  // queued, as it does for the replies it queues itself.
  void Acknowledge(std::shared_ptr<const telemetry::Record> record);

  const telemetry::RequestIdentity& Identity() const { return *requestIdentity_; }
  // See BinarySerializer::Generation; 0 for a manager without a serializer.
  uint64_t Generation() const noexcept { return generation_; }
  bool TransmitDecodedRecords() const { return options_->transmitDecodedRecords; }
  const std::string& SocketID() const { return socketID_; }
  std::string GetNetworkInterface() const;
  // Replaces the socket id (the registry found the requested one taken).
  void assignSocketID(std::string id);

 private:
  friend std::shared_ptr<SocketManager> NewSocketManager(
      const RequestContext& context, std::shared_ptr<const telemetry::RequestIdentity> identity,
      std::shared_ptr<const telemetry::BinarySerializer> serializer,
      std::unique_ptr<WebSocket> connection, std::shared_ptr<const SocketOptions> options,
      std::shared_ptr<logger::Logger> logger);

  // Where the read loop is. One connection lives on one thread, so this is
  // read and written there only.
  enum class State : uint8_t {
    starting,       // registered; the read loop has not begun
    parked,         // waiting on the socket, with no message to handle
    reading,        // reading a message
    handling,       // handling the message read
    stopRequested,  // Shutdown came while starting or handling: close next
    closing,        // the close frame is queued; reads only wait for its answer
    ended,
  };
  bool running() const noexcept { return state_ != State::starting && state_ != State::ended; }

  // Decodes one message into a record, traced as the connection's "decode".
  Result<std::shared_ptr<telemetry::Record>> decode(std::string_view message);
  // The one step from a decoded message to its back-ends and its reply: a
  // refusal is answered, a record is dispatched and, unless a back-end's
  // confirmation answers it, acknowledged.
  boost::asio::awaitable<void> handle(Result<std::shared_ptr<telemetry::Record>> built);
  // The reply to a record: its acknowledgement (no error) or its error reply.
  SocketMessage reply(const std::shared_ptr<const telemetry::Record>& record, const Error& err);
  // Queues a reply, waiting while the queue is full; once the writer has
  // ended the queue is closed and this returns at once without queuing.
  boost::asio::awaitable<void> queueReply(SocketMessage reply);
  // Queues the acknowledgements Acknowledge could not queue at once.
  boost::asio::awaitable<void> queueAckBacklog();

  void trackSignalUsage(const telemetry::Record& record);
  void reportRecordBytes(const std::string& recordType, int64_t size);
  logger::LogInfo recordsStatsToLogInfo() const;
  void close();

  boost::asio::awaitable<void> writer();
  // What a failed writer leaves behind: no sender may wait on its queue and
  // the read loop must end.
  void releaseAfterWriter();
  // Queues the close frame behind the replies already queued; the writer
  // sends it and ends.
  void queueClose();
  boost::asio::awaitable<void> closeGoingAway();
  // Writes the replies as consecutive frames in one transport write, under
  // the write deadline. On failure, returns the error with the index of the
  // reply whose write failed.
  boost::asio::awaitable<std::pair<Error, size_t>> writeMessages(
      const std::vector<SocketMessage>& replies);
  void setReadDeadline(std::chrono::steady_clock::duration after);
  // The write deadline, the one for every write of the connection (replies
  // and the close frame): one timer per connection, armed by the first write
  // that finds it idle. A write only notes when it began; when the timer
  // fires it closes the socket if the write in progress began
  // `options_->writeWait` ago or more, re-arms for the write in progress
  // otherwise, and stays idle once no write is in progress.
  void beginWrite();
  void endWrite();
  // When the write in progress must be done by.
  std::chrono::steady_clock::time_point writeDue() const {
    return writeStarted_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_->writeWait);
  }
  void armWriteTimer(std::chrono::steady_clock::time_point at);

  std::unique_ptr<WebSocket> ws_;
  std::shared_ptr<const SocketOptions> options_;
  std::shared_ptr<const telemetry::BinarySerializer> serializer_;
  uint64_t generation_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<const telemetry::RequestIdentity> requestIdentity_;
  std::string socketID_;
  int msgType_ = kBinaryMessage;
  std::map<std::string, int64_t> recordsStats_;
  std::chrono::steady_clock::time_point startTime_;
  // The request's fields for "socket_connected", dropped once it is logged.
  logger::LogInfo requestInfo_;
  std::string networkInterface_;
  std::shared_ptr<metrics::MetricCollector> metricsCollector_;
  boost::asio::any_io_executor executor_;
  WriteChannel writeChan_;
  State state_ = State::starting;
  // Acknowledgements waiting for room in the queue, oldest first, and
  // whether a task is queuing them.
  std::deque<SocketMessage> ackBacklog_;
  bool queuingBacklog_ = false;
  // The write deadline's timer: idle, timing a write, or still armed after
  // the write it timed ended (it goes idle when it fires).
  enum class WriteTimer : uint8_t { idle, writing, lingering };
  WriteTimer writeTimer_ = WriteTimer::idle;
  std::chrono::steady_clock::time_point writeStarted_;
  // Made by the first write; an idle connection that never wrote has none.
  std::unique_ptr<boost::asio::steady_timer> writeTimerHandle_;
};

std::shared_ptr<SocketManager> NewSocketManager(
    const RequestContext& context, std::shared_ptr<const telemetry::RequestIdentity> identity,
    std::shared_ptr<const telemetry::BinarySerializer> serializer,
    std::unique_ptr<WebSocket> connection, std::shared_ptr<const SocketOptions> options,
    std::shared_ptr<logger::Logger> logger);

// Registers the ten per-socket metrics once per process, with the first
// collector given.
void registerMetricsOnce(metrics::MetricCollector* collector);

}  // namespace lumatrace::server::streaming
