// One SocketManager serves one upgraded WebSocket of one identified device:
// the read loop with its rate limit and the step from a message to its
// back-ends and reply (socket.cc). Its writer (socket_writer.h) alone writes
// to the connection, under the connection's one deadline. Framing
// is framing.h's, the upgrade upgrade.h's, acknowledgement routing acks.h's
// and the request context request_context.h's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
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
#include "server/streaming/request_context.h"
#include "server/streaming/socket_writer.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace lumatrace::server::streaming {

// The largest message the WebSocket layer reads before it closes the
// connection. Well above the record size refusal (1,000,000 bytes), so a
// device sending a too-large record still gets its error reply, while no
// device can make the server buffer without bound.
inline constexpr size_t kMaxWebSocketMessage = 4 << 20;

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

  // Queues the close frame behind the replies already queued; the writer
  // sends it and ends.
  void queueClose();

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
  SocketWriter writer_;
  State state_ = State::starting;
  // Acknowledgements waiting for room in the queue, oldest first, and
  // whether a task is queuing them.
  std::deque<SocketMessage> ackBacklog_;
  bool queuingBacklog_ = false;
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
