// The connection's writer: the one task that writes to the WebSocket (runs
// of queued replies, then the close frame), every write under the one write
// deadline.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/trace.h"
#include "server/streaming/socket.h"
#include "server/streaming/socket_metrics.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
namespace beast = boost::beast;
using detail::socketMetrics;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// How many turns of the executor the writer waits at most for a run of
// replies to grow before it writes what it has.
constexpr int kMaxWriterTurns = 16;

}  // namespace

asio::awaitable<void> SocketManager::writer() {
  std::vector<SocketMessage> batch;
  bool stopped = false;
  while (!stopped) {
    auto [ec, reply] = co_await writeChan_.async_receive(kTuple);
    if (ec) {
      logger_->Log(logger::DEBUG, "return_stop_chan");
      break;
    }
    batch.clear();
    size_t bytes = 0;
    bool closing = false;
    auto take = [&](SocketMessage&& m) {
      if (m.Close) {
        closing = true;
        return;
      }
      bytes += m.Msg.size();
      batch.push_back(std::move(m));
    };
    take(std::move(reply));
    auto room = [&] {
      return !stopped && !closing && batch.size() < kMaxRepliesPerWrite &&
             bytes < kMaxBytesPerWrite;
    };
    auto drain = [&] {
      while (room() && writeChan_.try_receive([&](boost::system::error_code e, SocketMessage more) {
        if (e) {
          stopped = true;
          return;
        }
        take(std::move(more));
      })) {
      }
    };
    // Whatever else is queued goes out in the same write. The read loop
    // handles one message per turn of the executor, so the writer gives way
    // while that adds replies: a device with messages in flight then gets
    // its replies in runs instead of one send each. A read loop waiting on
    // the socket has nothing to add, and giving way to it would only cost a
    // turn per reply (a device with one message in flight).
    drain();
    for (int turn = 0; turn < kMaxWriterTurns && room() && state_ != State::parked; ++turn) {
      const size_t queued = batch.size();
      co_await asio::post(executor_, asio::use_awaitable);
      drain();
      if (batch.size() == queued) break;
    }
    if (!batch.empty()) {
      auto [err, failed] = co_await writeMessages(batch);
      if (err) {
        socketMetrics().socketErrTotal->Inc({});
        logger_->ErrorLog(
            "socket_err", err,
            {{"txid", batch[failed].Txid}, {"device_id", requestIdentity_->DeviceID}});
        break;
      }
    }
    if (closing) {
      co_await closeGoingAway();
      break;
    }
    if (stopped) logger_->Log(logger::DEBUG, "return_stop_chan");
  }
  logger_->Log(logger::DEBUG, "writer_done");
}

void SocketManager::releaseAfterWriter() {
  // Closing the queue is the stop signal: every later sender fails at once
  // instead of waiting on a writer that is gone. Closing alone completes only
  // waiting receivers; a sender already waiting for room in a full queue
  // (a device that stopped reading its replies) is woken by the cancel, or
  // its read loop would wait forever on a connection that has ended.
  writeChan_.close();
  writeChan_.cancel();
  setReadDeadline(kReadDeadlineOnWriterExit);
}

void SocketManager::queueClose() {
  if (state_ == State::closing || !running()) return;
  state_ = State::closing;
  SocketMessage close;
  close.Close = true;
  if (writeChan_.try_send(boost::system::error_code{}, std::move(close))) return;
  // A full queue: wait for room like any reply, on this connection's
  // executor.
  SpawnSupervised(
      executor_, "queue_close",
      [self = shared_from_this()]() -> asio::awaitable<void> {
        SocketMessage close;
        close.Close = true;
        co_await self->writeChan_.async_send(boost::system::error_code{}, std::move(close), kTuple);
      },
      options_->reportFault);
}

asio::awaitable<void> SocketManager::closeGoingAway() {
  // Under the write deadline like any write (the close waits for the
  // device's answer too): a device that does not read cannot hold the stop
  // path.
  beginWrite();
  auto [ec] = co_await ws_->async_close(
      boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away),
      kTuple);
  endWrite();
  if (ec) logger_->Log(logger::DEBUG, "websocket_close_frame_err", {{"error", ec.message()}});
}

void SocketManager::setReadDeadline(std::chrono::steady_clock::duration after) {
  if (!running()) return;
  auto timer = std::make_shared<asio::steady_timer>(executor_, after);
  timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
    if (ec || !self->running()) return;
    boost::system::error_code ignored;
    beast::get_lowest_layer(*self->ws_).cancel(ignored);
  });
}

asio::awaitable<std::pair<Error, size_t>> SocketManager::writeMessages(
    const std::vector<SocketMessage>& replies) {
  if (replies.empty()) co_return std::pair<Error, size_t>{Error(), 0};
  beginWrite();
  auto& transport = ws_->next_layer();
  // A frame the WebSocket layer writes itself (a pong) goes out whole first;
  // the wait is under the write deadline too.
  if (transport.writing()) co_await transport.async_wait_idle(asio::use_awaitable);
  std::pair<Error, size_t> result{Error(), 0};
  if (!ws_->is_open()) {
    // A close frame was sent or received: no data frame may follow it.
    result = {Error(asio::error::make_error_code(asio::error::operation_aborted).message()), 0};
    endWrite();
    co_return result;
  }
  // The replies are framed here and sent at once; the writer waits only
  // when the socket has no room.
  trace::Span writing("ack_write", socketID_);
  for (const auto& reply : replies) {
    transport.holdDataFrame(reply.MsgType == kBinaryMessage, reply.Msg);
  }
  boost::system::error_code ec;
  if (!transport.flushNow(ec)) {
    auto [flushEc] = co_await transport.async_flush(kTuple);
    ec = flushEc;
  }
  // The frames went in one write; its failure is the last reply's.
  if (ec) result = {Error(ec.message()), replies.size() - 1};
  endWrite();
  co_return result;
}

void SocketManager::beginWrite() {
  const bool armed = writeTimer_ != WriteTimer::idle;
  writeTimer_ = WriteTimer::writing;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!armed) armWriteTimer(writeDue());
}

void SocketManager::endWrite() {
  if (writeTimer_ == WriteTimer::writing) writeTimer_ = WriteTimer::lingering;
}

void SocketManager::armWriteTimer(std::chrono::steady_clock::time_point at) {
  if (!writeTimerHandle_) writeTimerHandle_ = std::make_unique<asio::steady_timer>(executor_);
  writeTimerHandle_->expires_at(at);
  // Weak: an armed timer must not keep an ended connection alive; the
  // timer goes with the manager, which cancels its wait.
  writeTimerHandle_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self) return;
    const bool writing = self->writeTimer_ == WriteTimer::writing;
    self->writeTimer_ = WriteTimer::idle;
    if (ec || !writing) return;
    // The deadline closes the socket: a write that cannot finish in time
    // leaves the stream in no state to be used again.
    const auto due = self->writeDue();
    if (std::chrono::steady_clock::now() >= due) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*self->ws_).close(ignored);
      return;
    }
    self->writeTimer_ = WriteTimer::writing;
    self->armWriteTimer(due);
  });
}

}  // namespace lumatrace::server::streaming
