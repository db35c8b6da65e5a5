#include "server/streaming/socket_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/trace.h"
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

SocketWriter::SocketWriter(WebSocket& ws, std::chrono::nanoseconds writeWait,
                           logger::Logger& logger, const std::string& deviceID,
                           const std::string& socketID)
    : ws_(ws),
      writeWait_(writeWait),
      logger_(logger),
      deviceID_(deviceID),
      socketID_(socketID),
      queue_(ws.get_executor(), kWriteQueueCapacity) {}

asio::awaitable<void> SocketWriter::run(std::weak_ptr<const void> owner) {
  owner_ = std::move(owner);
  const auto executor = co_await asio::this_coro::executor;
  std::vector<SocketMessage> batch;
  bool stopped = false;
  while (!stopped) {
    auto [ec, reply] = co_await queue_.async_receive(kTuple);
    if (ec) {
      logger_.Log(logger::DEBUG, "return_stop_chan");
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
      while (room() && queue_.try_receive([&](boost::system::error_code e, SocketMessage more) {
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
    for (int turn = 0; turn < kMaxWriterTurns && room() && !readerParked_; ++turn) {
      const size_t queued = batch.size();
      co_await asio::post(executor, asio::use_awaitable);
      drain();
      if (batch.size() == queued) break;
    }
    if (!batch.empty()) {
      auto [err, failed] = co_await writeMessages(batch);
      if (err) {
        socketMetrics().socketErrTotal->Inc({});
        logger_.ErrorLog("socket_err", err,
                         {{"txid", batch[failed].Txid}, {"device_id", deviceID_}});
        break;
      }
    }
    if (closing) {
      co_await closeGoingAway();
      break;
    }
    if (stopped) logger_.Log(logger::DEBUG, "return_stop_chan");
  }
  logger_.Log(logger::DEBUG, "writer_done");
}

void SocketWriter::finish() {
  // Closing the queue is the stop signal: every later sender fails at once
  // instead of waiting on a writer that is gone. Closing alone completes only
  // waiting receivers; a sender already waiting for room in a full queue
  // (a device that stopped reading its replies) is woken by the cancel, or
  // its read loop would wait forever on a connection that has ended.
  queue_.close();
  queue_.cancel();
  deadline_ = Deadline::readGrace;
  arm(std::chrono::steady_clock::now() + kReadDeadlineOnWriterExit);
}

asio::awaitable<void> SocketWriter::closeGoingAway() {
  // Under the write deadline like any write (the close waits for the
  // device's answer too): a device that does not read cannot hold the stop
  // path.
  beginWrite();
  auto [ec] = co_await ws_.async_close(
      boost::beast::websocket::close_reason(boost::beast::websocket::close_code::going_away),
      kTuple);
  endWrite();
  if (ec) logger_.Log(logger::DEBUG, "websocket_close_frame_err", {{"error", ec.message()}});
}

asio::awaitable<std::pair<Error, size_t>> SocketWriter::writeMessages(
    const std::vector<SocketMessage>& replies) {
  if (replies.empty()) co_return std::pair<Error, size_t>{Error(), 0};
  beginWrite();
  auto& transport = ws_.next_layer();
  // A frame the WebSocket layer writes itself (a pong) goes out whole first;
  // the wait is under the write deadline too.
  if (transport.writing()) co_await transport.async_wait_idle(asio::use_awaitable);
  std::pair<Error, size_t> result{Error(), 0};
  if (!ws_.is_open()) {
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

void SocketWriter::beginWrite() {
  const bool armed = deadline_ != Deadline::idle;
  deadline_ = Deadline::writing;
  writeStarted_ = std::chrono::steady_clock::now();
  if (!armed) arm(writeDue());
}

void SocketWriter::endWrite() {
  if (deadline_ == Deadline::writing) deadline_ = Deadline::lingering;
}

void SocketWriter::arm(std::chrono::steady_clock::time_point at) {
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(ws_.get_executor());
  timer_->expires_at(at);
  timer_->async_wait([this, owner = owner_, wait = ++armed_](boost::system::error_code ec) {
    auto alive = owner.lock();
    if (!alive || ec || wait != armed_) return;
    expired();
  });
}

void SocketWriter::expired() {
  switch (deadline_) {
    case Deadline::idle:
      return;
    case Deadline::lingering:
      deadline_ = Deadline::idle;
      return;
    case Deadline::writing: {
      // The deadline closes the socket: a write that cannot finish in time
      // leaves the stream in no state to be used again.
      const auto due = writeDue();
      if (std::chrono::steady_clock::now() >= due) {
        deadline_ = Deadline::idle;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        return;
      }
      arm(due);
      return;
    }
    case Deadline::readGrace: {
      // Cancelling ends the read loop's wait, whatever it waits on; on a
      // socket the read loop already closed it does nothing.
      deadline_ = Deadline::idle;
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).cancel(ignored);
      return;
    }
  }
}

}  // namespace lumatrace::server::streaming
