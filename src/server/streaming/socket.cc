#include "server/streaming/socket.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <exception>
#include <mutex>
#include <optional>

#include "common/trace.h"
#include "metrics/registered.h"
#include "server/streaming/framing.h"
#include "server/streaming/rate_limiter.h"
#include "server/streaming/server.h"
#include "server/streaming/socket_metrics.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;

using detail::socketMetrics;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reading buffer that grew for one large message is given back once the
// message is handled, so idle sockets stay small.
constexpr size_t kKeepReadBuffer = 64 * 1024;

enum class NowRead { nothing, message, failed };

// A message read at once, for a read loop that the WebSocket layer has
// nothing pending for: one record's plaintext is taken from the TLS stream
// and, when it starts with a whole binary message in one frame (what a
// device sends), the message is unmasked into `buffer` without the
// WebSocket layer's read operations. Whatever else the record held, or all
// of it when it holds no such frame, is given back to the layer under the
// WebSocket, which reads it first. `nothing`: no message taken (the
// WebSocket layer reads, and waits, as usual).
NowRead readMessageNow(WebSocket& ws, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  auto& held = ws.next_layer();
  // One record's plaintext at most; per thread, since it is used only up
  // to the copy below, before anything can suspend.
  thread_local std::array<unsigned char, 16 * 1024> scratch;
  bool wait = false;
  const size_t n = held.next_layer().readNow(scratch.data(), scratch.size(), ec, wait);
  if (ec) return NowRead::failed;
  if (wait || n == 0) return NowRead::nothing;
  size_t at = 0;
  uint64_t len = 0;
  if (!WholeBinaryFrameAt(scratch.data(), n, ws.read_message_max(), at, len)) {
    held.readAhead().unread(std::string(reinterpret_cast<const char*>(scratch.data()), n));
    return NowRead::nothing;
  }
  const unsigned char* key = scratch.data() + at - 4;
  const unsigned char* payload = scratch.data() + at;
  Unmask(key, payload, len, static_cast<unsigned char*>(buffer.prepare(len).data()));
  buffer.commit(len);
  if (const size_t end = at + len; end < n) {
    held.readAhead().unread(
        std::string(reinterpret_cast<const char*>(scratch.data()) + end, n - end));
  }
  return NowRead::message;
}

template <class Metric>
void inc(const std::shared_ptr<Metric>& m, metrics::adapter::Labels labels = {}) {
  m->Inc(labels);
}
template <class Metric>
void add(const std::shared_ptr<Metric>& m, int64_t v, metrics::adapter::Labels labels = {}) {
  m->Add(v, labels);
}

std::string recordTxid(const std::shared_ptr<const telemetry::Record>& r) {
  return r ? r->Txid : std::string();
}
std::string recordType(const std::shared_ptr<const telemetry::Record>& r) {
  return r ? r->TxType : std::string();
}

}  // namespace

void registerMetricsOnce(metrics::MetricCollector* collector) {
  detail::ensureSocketMetrics(collector);
}

SocketManager::SocketManager(std::unique_ptr<WebSocket> ws,
                             std::shared_ptr<const SocketOptions> options,
                             std::shared_ptr<logger::Logger> logger,
                             std::shared_ptr<const telemetry::RequestIdentity> identity,
                             std::shared_ptr<const telemetry::BinarySerializer> serializer)
    : ws_(std::move(ws)),
      options_(std::move(options)),
      serializer_(std::move(serializer)),
      generation_(serializer_ ? serializer_->Generation() : 0),
      logger_(std::move(logger)),
      requestIdentity_(std::move(identity)),
      startTime_(std::chrono::steady_clock::now()),
      metricsCollector_(options_->collector),
      executor_(ws_->get_executor()),
      writer_(*ws_, options_->writeWait, *logger_, requestIdentity_->DeviceID, socketID_) {}

std::shared_ptr<SocketManager> NewSocketManager(
    const RequestContext& context, std::shared_ptr<const telemetry::RequestIdentity> identity,
    std::shared_ptr<const telemetry::BinarySerializer> serializer,
    std::unique_ptr<WebSocket> connection, std::shared_ptr<const SocketOptions> options,
    std::shared_ptr<logger::Logger> logger) {
  registerMetricsOnce(options->collector.get());
  auto [info, uuid] = buildRequestContext(context);
  auto m =
      std::make_shared<SocketManager>(std::move(connection), std::move(options), std::move(logger),
                                      std::move(identity), std::move(serializer));
  if (auto it = info.find("network_interface"); it != info.end() && it->second.is<std::string>()) {
    m->networkInterface_ = it->second.get<std::string>();
  }
  m->requestInfo_ = std::move(info);
  m->socketID_ = boost::uuids::to_string(uuid);
  return m;
}

void SocketManager::assignSocketID(std::string id) {
  socketID_ = std::move(id);
  if (requestInfo_.contains("txid")) requestInfo_["txid"] = socketID_;
}

std::string SocketManager::GetNetworkInterface() const { return networkInterface_; }

asio::awaitable<void> SocketManager::ProcessTelemetry() {
  logger_->ActivityLog("socket_connected", requestInfo_);
  // The request's fields are logged once; a connection lasts for days.
  logger::LogInfo().swap(requestInfo_);
  SpawnSupervised(
      executor_, "socket_writer",
      [self = shared_from_this()] { return self->writer_.run(self->weak_from_this()); },
      options_->reportFault, [self = shared_from_this()] { self->writer_.finish(); });

  const bool limiting = options_->rateLimitEnforced;
  SlidingLogLimiter limiter(options_->messageLimit, options_->messageInterval);
  int64_t rateLimitedCount = 0;
  auto rateLimitedSince = std::chrono::steady_clock::now();

  std::exception_ptr fault;
  // A stop asked for before the loop began is taken at its first turn.
  state_ = state_ == State::stopRequested ? State::stopRequested : State::reading;
  try {
    beast::flat_buffer buffer;
    uint64_t messagesRead = 0;
    for (;;) {
      if (state_ == State::stopRequested) queueClose();
      std::optional<trace::Span> reading(std::in_place, "read", socketID_);
      // Nothing read and not yet taken: the device is silent for now. It is
      // waited for on the socket, with the message buffer given back, so
      // that a quiet connection holds no WebSocket read and no buffer.
      // Waiting on the socket reads nothing, so this holds after the wait too.
      const bool allRead = ws_->next_layer().handedUpAllRead(messagesRead);
      if (allRead && ws_->next_layer().next_layer().readWouldWait()) {
        buffer.shrink_to_fit();
        if (state_ == State::reading) {
          state_ = State::parked;
          writer_.readerParked(true);
        }
        auto [waitEc] = co_await beast::get_lowest_layer(*ws_).async_wait(
            asio::ip::tcp::socket::wait_read, kTuple);
        if (state_ == State::parked) state_ = State::reading;
        writer_.readerParked(false);
        if (waitEc) break;
        ws_->next_layer().next_layer().noteReadable();
      }
      bool gotBinary = true;
      NowRead taken = NowRead::nothing;
      if (allRead && state_ != State::closing && ws_->is_open()) {
        boost::system::error_code nowEc;
        taken = readMessageNow(*ws_, buffer, nowEc);
        if (taken == NowRead::failed) break;
      }
      if (taken == NowRead::nothing) {
        auto [ec, n] = co_await ws_->async_read(buffer, kTuple);
        if (ec) break;
        // Only what the WebSocket layer read counts against what it was
        // handed.
        ++messagesRead;
        gotBinary = ws_->got_binary();
      }
      reading.reset();
      if (state_ == State::closing) {
        // Stopping: whatever the device sent before it saw the close frame
        // is not taken any more; the read only waits for its close reply.
        buffer.consume(buffer.size());
        continue;
      }
      if ((gotBinary ? kBinaryMessage : kTextMessage) != msgType_) break;
      // A stop asked for meanwhile stays asked for.
      if (state_ == State::reading) state_ = State::handling;
      std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto now = std::chrono::steady_clock::now();

      // A message over the limit is decoded for its metrics; when it is then
      // processed anyway (limit not enforced), that decoding is reused.
      std::optional<Result<std::shared_ptr<telemetry::Record>>> decoded;
      if (!limiter.Allow(now)) {
        if (rateLimitedCount == 0) rateLimitedSince = now;
        auto built = decode(message);
        if (built.value) trackSignalUsage(*built.value);
        std::string txtype = built.value ? built.value->TxType : std::string();
        inc(socketMetrics().rateLimitExceededTotal,
            {{"device_id", requestIdentity_->DeviceID}, {"txtype", txtype}});
        ++rateLimitedCount;
        if (limiting) {
          if (state_ == State::handling) state_ = State::reading;
          buffer.consume(buffer.size());
          continue;
        }
        // A refused message is decoded again below, as its refusal may log.
        if (!built.err) decoded = std::move(built);
      }
      if (rateLimitedCount > 0) {
        // The third comma-separated piece of the raw bytes is what a device
        // of the older text protocol put its transaction id in.
        size_t first = message.find(',');
        size_t second = first == std::string_view::npos ? first : message.find(',', first + 1);
        if (second != std::string_view::npos) {
          size_t third = message.find(',', second + 1);
          std::string_view piece =
              message.substr(second + 1, third == std::string_view::npos ? std::string_view::npos
                                                                         : third - second - 1);
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - rateLimitedSince);
          logger_->ErrorLog("rate_limit_exceeded", Error(),
                            {{"txid", std::string(piece)},
                             {"duration_sec", static_cast<int64_t>(secs.count())},
                             {"messages_rate_limited", rateLimitedCount}});
        }
        rateLimitedCount = 0;
      }
      // Two statements: GCC 12 destroys the temporary of a conditional
      // inside co_await twice.
      if (decoded) {
        co_await handle(std::move(*decoded));
      } else {
        co_await handle(decode(message));
      }
      // Confirmed acknowledgements that found the queue full are queued
      // before the next message is taken: a device that does not read its
      // replies is not read either.
      if (!ackBacklog_.empty()) co_await queueAckBacklog();
      if (state_ == State::handling) state_ = State::reading;
      buffer.consume(buffer.size());
      if (buffer.capacity() > kKeepReadBuffer) buffer.shrink_to_fit();
    }
  } catch (...) {
    fault = std::current_exception();
  }
  state_ = State::ended;
  close();
  // Closing the queue is the stop signal: the writer leaves, and every
  // sender, waiting or not, fails at once instead of waiting on a dead socket
  // (closing wakes a waiting receiver; the cancel wakes waiting senders).
  writer_.queue().close();
  writer_.queue().cancel();
  if (fault) std::rethrow_exception(fault);
}

Result<std::shared_ptr<telemetry::Record>> SocketManager::decode(std::string_view message) {
  trace::Span span("decode", socketID_);
  return telemetry::NewRecord(serializer_, message, socketID_, options_->transmitDecodedRecords);
}

asio::awaitable<void> SocketManager::handle(Result<std::shared_ptr<telemetry::Record>> built) {
  std::shared_ptr<const telemetry::Record> record = built.value;
  if (built.err) {
    if (built.err.Is(telemetry::ErrMessageTooLarge)) {
      co_await queueReply(reply(record, built.err));
      inc(socketMetrics().recordTooBigTotal);
      co_return;
    }
    if (const auto* unknown = built.err.As<telemetry::UnknownMessageType>()) {
      std::string msgType = std::to_string(static_cast<int>(unknown->GuessedType));
      logger_->ErrorLog("unknown_message_type_error", built.err,
                        {{"txid", recordTxid(record)},
                         {"record_type", recordType(record)},
                         {"msg_txid", unknown->Txid},
                         {"msg_type", msgType}});
      inc(socketMetrics().unknownMessageTypeErrorTotal, {{"msg_type", msgType}});
      co_await queueReply(reply(record, Error()));
      co_return;
    }
    co_await queueReply(reply(record, built.err));
    co_return;
  }
  reportRecordBytes(record->TxType, static_cast<int64_t>(record->Length()));
  co_await serializer_->Dispatch(record);
  inc(socketMetrics().dispatchTotal, {{"record_type", record->TxType}});
  if (!options_->reliableAcks.Deferred(record->TxType)) {
    co_await queueReply(reply(record, Error()));
  }
}

SocketMessage SocketManager::reply(const std::shared_ptr<const telemetry::Record>& record,
                                   const Error& err) {
  auto replyInfo = [&] {
    return logger::LogInfo{{"txid", recordTxid(record)},
                           {"record_type", recordType(record)},
                           {"device_id", requestIdentity_->DeviceID}};
  };
  SocketMessage reply;
  reply.MsgType = msgType_;
  reply.Txid = recordTxid(record);
  if (err) {
    logger::LogInfo info = replyInfo();
    logger_->ErrorLog("unexpected_record", err, info);
    inc(socketMetrics().unexpectedRecordErrTotal);
    // The device learns only that the message was refused, never why.
    static const Error kIncorrectFormat("incorrect message format");
    if (record && record->Serializer) {
      reply.Msg = record->Serializer->Error(kIncorrectFormat, *record);
    } else if (record) {
      reply.Msg = record->Error(kIncorrectFormat);
    }
    info["response_type"] = "error";
    logger_->Log(logger::DEBUG, "message_respond", info);
  } else {
    if (record) reply.Msg = record->Serializer ? record->Serializer->Ack(*record) : record->Ack();
    // Acknowledgements are the hot path: their fields are gathered only when
    // the debug line can be written at all.
    if (logger::sink::GetLevel() >= logger::Level::kDebug) {
      logger::LogInfo info = replyInfo();
      info["response_type"] = "ack";
      logger_->Log(logger::DEBUG, "message_respond", info);
    }
  }
  return reply;
}

asio::awaitable<void> SocketManager::queueReply(SocketMessage reply) {
  // With room in the queue the reply goes in without a turn through the
  // executor (an async_send that could complete at once still posts); a
  // full or closed queue takes the waiting path.
  if (writer_.queue().try_send(boost::system::error_code{}, std::move(reply))) co_return;
  co_await writer_.queue().async_send(boost::system::error_code{}, std::move(reply), kTuple);
}

void SocketManager::Acknowledge(std::shared_ptr<const telemetry::Record> record) {
  SocketMessage ack = reply(record, Error());
  if (writer_.queue().try_send(boost::system::error_code{}, std::move(ack))) return;
  asio::post(executor_, [self = shared_from_this(), ack = std::move(ack)]() mutable {
    self->ackBacklog_.push_back(std::move(ack));
    if (self->queuingBacklog_) return;
    self->queuingBacklog_ = true;
    SpawnSupervised(
        self->executor_, "ack_backlog",
        [self]() -> asio::awaitable<void> {
          co_await self->queueAckBacklog();
          self->queuingBacklog_ = false;
        },
        self->options_->reportFault, [self] { self->queuingBacklog_ = false; });
  });
}

asio::awaitable<void> SocketManager::queueAckBacklog() {
  while (!ackBacklog_.empty()) {
    SocketMessage ack = std::move(ackBacklog_.front());
    ackBacklog_.pop_front();
    auto [ec] =
        co_await writer_.queue().async_send(boost::system::error_code{}, std::move(ack), kTuple);
    if (ec) {
      // The writer has ended: nothing queued will be sent.
      ackBacklog_.clear();
      co_return;
    }
  }
}

void SocketManager::queueClose() {
  if (state_ == State::closing || !running()) return;
  state_ = State::closing;
  SocketMessage close;
  close.Close = true;
  if (writer_.queue().try_send(boost::system::error_code{}, std::move(close))) return;
  // A full queue: wait for room like any reply, on this connection's
  // executor.
  SpawnSupervised(
      executor_, "queue_close",
      [self = shared_from_this()]() -> asio::awaitable<void> {
        SocketMessage close;
        close.Close = true;
        co_await self->writer_.queue().async_send(boost::system::error_code{}, std::move(close),
                                                  kTuple);
      },
      options_->reportFault);
}

void SocketManager::Shutdown() {
  asio::post(executor_, [self = shared_from_this()] {
    switch (self->state_) {
      case State::starting:
      case State::handling:
        // A message being handled gets its reply first; the read loop queues
        // the close after it.
        self->state_ = State::stopRequested;
        break;
      case State::parked:
      case State::reading:
        self->queueClose();
        break;
      case State::stopRequested:
      case State::closing:
      case State::ended:
        break;
    }
  });
}

void SocketManager::Abort() {
  asio::post(executor_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*self->ws_).close(ignored);
  });
}

void SocketManager::trackSignalUsage(const telemetry::Record& record) {
  int64_t n = record.SignalsCount();
  add(socketMetrics().signalCount, n, {{"record_type", record.TxType}});
  if (options_->vinsSignalTracking.contains(record.Vin)) {
    add(socketMetrics().vinSignalCount, n, {{"vin", record.Vin}, {"record_type", record.TxType}});
  }
}

void SocketManager::reportRecordBytes(const std::string& type, int64_t size) {
  recordsStats_[type] += size;
  add(socketMetrics().recordSizeBytesTotal, size, {{"record_type", type}});
  inc(socketMetrics().recordTotal, {{"record_type", type}});
}

logger::LogInfo SocketManager::recordsStatsToLogInfo() const {
  logger::LogInfo info;
  int64_t total = 0;
  for (const auto& [type, bytes] : recordsStats_) {
    info[type] = std::to_string(bytes);
    total += bytes;
  }
  info["total"] = std::to_string(total);
  return info;
}

void SocketManager::close() {
  boost::system::error_code ec;
  auto& socket = beast::get_lowest_layer(*ws_);
  if (socket.is_open()) socket.close(ec);
  if (ec) logger_->ErrorLog("websocket_close_err", Error(ec.message()));
  logger::LogInfo info = recordsStatsToLogInfo();
  info["duration_sec"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::steady_clock::now() - startTime_)
                                                  .count());
  logger_->ActivityLog("socket_disconnected", info);
}

}  // namespace lumatrace::server::streaming
