// A stream layer under the WebSocket that lets the writer task send a run
// of replies, framed here, in one transport write: a run costs one TLS
// record and one send instead of one of each per reply. The WebSocket
// layer's own writes (pongs, the close frame) pass through, in order with
// the writer's.
//
// The layer is also where the upgrade's two other needs meet the stream:
// bytes read ahead of the transport (read_ahead.h) and the hand-over's
// write diversion and frame following (handover.h). Both are plain members,
// so the per-message path costs no more than one layer does.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "server/streaming/framing.h"
#include "server/streaming/handover.h"
#include "server/streaming/read_ahead.h"

namespace lumatrace::server::streaming {

template <class NextLayer>
class HeldWriteStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit HeldWriteStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // The writer's frames not yet sent.
  size_t heldBytes() const noexcept { return held_.size(); }

  // Read before the transport.
  ReadAhead& readAhead() noexcept { return readAhead_; }
  const ReadAhead& readAhead() const noexcept { return readAhead_; }
  // The upgrade's hand-over: diverted writes complete at once without
  // reaching the transport, and once frames are followed every byte handed
  // up is.
  Handover& handover() noexcept { return handover_; }

  // Whether everything handed up since the frames are followed has been
  // taken by the reader, which has read `messagesRead` whole messages since,
  // and nothing read ahead waits.
  bool handedUpAllRead(uint64_t messagesRead) const noexcept {
    return readAhead_.bytes() == 0 && handover_.allMessagesTaken(messagesRead);
  }

  // The writer's data messages, framed here: building them costs none of
  // the WebSocket layer's write operations. They join what is
  // held; flushNow or async_flush sends them. Only while writing() is false,
  // and the WebSocket is open (no close frame sent or answered).
  void holdDataFrame(bool binary, std::string_view payload) {
    AppendDataFrame(held_, binary, payload);
  }

  // A write is in flight on the transport: one of the layer above, or a
  // flush.
  bool writing() const noexcept { return upperWrites_ > 0 || flushing_; }

  // Completes (void(error_code), never failing) once no write of the layer
  // above is in flight, so that the writer's frames do not cut into one.
  // One waiter at a time: the writer's.
  template <class Handler>
  auto async_wait_idle(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
        [this](auto h) {
          if (upperWrites_ == 0) {
            auto ex = boost::asio::get_associated_executor(h, get_executor());
            boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}));
            return;
          }
          idle_ = std::make_unique<IdleWait<decltype(h)>>(std::move(h), get_executor());
        },
        handler);
  }

  // Sends what is held without waiting. True: all of it went, or the
  // transport failed (`ec`); false: the transport must be waited for, and
  // async_flush sends the rest. Needs a transport with writeNow.
  bool flushNow(boost::system::error_code& ec) {
    ec = {};
    while (flushed_ < held_.size()) {
      bool wait = false;
      const size_t n = next_.writeNow(held_.data() + flushed_, held_.size() - flushed_, ec, wait);
      if (ec) {
        releaseHeld();
        return true;
      }
      if (wait) return false;
      flushed_ += n;
    }
    releaseHeld();
    return true;
  }

  // Sends what flushNow left: void(error_code). A write of the layer above
  // (a pong, a close frame) that comes meanwhile waits for it and follows.
  template <class Handler>
  auto async_flush(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code)>(
        [this](auto h) {
          flushing_ = true;
          auto ex = boost::asio::get_associated_executor(h, get_executor());
          boost::asio::async_write(
              next_, boost::asio::buffer(held_.data() + flushed_, held_.size() - flushed_),
              boost::asio::bind_executor(
                  ex, [this, h = std::move(h)](boost::system::error_code ec, size_t) mutable {
                    flushing_ = false;
                    releaseHeld();
                    if (parked_) {
                      // The layer above still waits for its write: it goes
                      // now, before anything the flush's caller does next.
                      std::unique_ptr<Parked> parked = std::move(parked_);
                      held_ = std::move(parked->bytes);
                      const size_t n = parked->n;
                      writeHeld(get_executor(), n,
                                [parked = std::move(parked)](boost::system::error_code e,
                                                             size_t written) {
                                  parked->complete(e, written);
                                });
                    }
                    std::move(h)(ec);
                  }));
        },
        handler);
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, size_t)>(
        [this](auto h, const MutableBufferSequence& b) { initiateRead(std::move(h), b); }, handler,
        buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, size_t)>(
        [this](auto h, const ConstBufferSequence& b) { initiateWrite(std::move(h), b); }, handler,
        buffers);
  }

 private:
  // A handler of the layer above, wrapped on its way to the transport. Its
  // executor, allocator and cancellation slot stay those of the handler it
  // wraps.
  template <class Handler>
  struct Wrapped {
    HeldWriteStream* stream;
    Handler handler;

    using executor_type =
        boost::asio::associated_executor_t<Handler, typename HeldWriteStream::executor_type>;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, stream->get_executor());
    }
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler);
    }
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }
  };

  // The read handler of the layer above, seeing what it is handed first.
  template <class Handler, class MutableBufferSequence>
  struct TrackedRead : Wrapped<Handler> {
    MutableBufferSequence buffers;

    void operator()(boost::system::error_code ec, size_t n) {
      this->stream->handover_.handedUp(buffers, n);
      std::move(this->handler)(ec, n);
    }
  };

  template <class Handler, class MutableBufferSequence>
  void initiateRead(Handler h, const MutableBufferSequence& buffers) {
    if (readAhead_.bytes() == 0) {
      next_.async_read_some(
          buffers, TrackedRead<Handler, MutableBufferSequence>{{this, std::move(h)}, buffers});
      return;
    }
    const size_t n = readAhead_.take(buffers);
    handover_.handedUp(buffers, n);
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
  }

  template <class ConstBufferSequence>
  void append(const ConstBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      held_.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  template <class Handler, class ConstBufferSequence>
  void initiateWrite(Handler h, const ConstBufferSequence& buffers) {
    const size_t n = boost::asio::buffer_size(buffers);
    if (handover_.divert(buffers)) {
      auto ex = boost::asio::get_associated_executor(h, get_executor());
      boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
      return;
    }
    if (flushing_) {
      // Our own frames are on their way: this write (only a control frame
      // comes while the writer flushes) follows them once they are out.
      auto parked = std::make_unique<ParkedWrite<Handler>>(std::move(h));
      parked->n = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b(*it);
        parked->bytes.append(static_cast<const char*>(b.data()), b.size());
      }
      parked_ = std::move(parked);
      return;
    }
    if (held_.empty()) {
      ++upperWrites_;
      next_.async_write_some(buffers, CountedWrite<Handler>{{this, std::move(h)}});
      return;
    }
    // Frames of the writer not yet flushed go first.
    append(buffers);
    writeHeld(boost::asio::get_associated_executor(h, get_executor()), n, std::move(h));
  }

  // Writes all that is held for the layer above, which counts `n` bytes
  // written when it went.
  template <class Executor, class Handler>
  void writeHeld(const Executor& ex, size_t n, Handler h) {
    ++upperWrites_;
    boost::asio::async_write(
        next_, boost::asio::buffer(held_),
        boost::asio::bind_executor(
            ex, [this, n, h = std::move(h)](boost::system::error_code ec, size_t) mutable {
              --upperWrites_;
              releaseHeld();
              std::move(h)(ec, ec ? size_t{0} : n);
              wakeIdle();
            }));
  }

  // What was held has gone: a long run's worth of room is given back, so
  // idle connections stay small.
  void releaseHeld() {
    flushed_ = 0;
    if (held_.capacity() > kKeepHeld) {
      std::string().swap(held_);
    } else {
      held_.clear();
    }
  }

  // The write handler of the layer above, passed to the transport as it is
  // but counted while in flight.
  template <class Handler>
  struct CountedWrite : Wrapped<Handler> {
    void operator()(boost::system::error_code ec, size_t n) {
      HeldWriteStream* stream = this->stream;
      --stream->upperWrites_;
      std::move(this->handler)(ec, n);
      stream->wakeIdle();
    }
  };

  // The writer waiting for the layer above's write to end, posted to its
  // own executor once it has.
  void wakeIdle() {
    if (upperWrites_ > 0 || !idle_) return;
    std::unique_ptr<Idle> idle = std::move(idle_);
    idle->complete();
  }
  struct Idle {
    virtual ~Idle() = default;
    virtual void complete() = 0;
  };
  template <class Handler>
  struct IdleWait final : Idle {
    IdleWait(Handler h, executor_type fallback) : handler(std::move(h)), fallback(fallback) {}
    void complete() override {
      auto ex = boost::asio::get_associated_executor(handler, fallback);
      boost::asio::post(ex, boost::asio::append(std::move(handler), boost::system::error_code{}));
    }
    Handler handler;
    executor_type fallback;
  };

  // A write of the layer above parked behind a flush: its bytes, and its
  // handler behind an interface (handlers are move-only, of many types).
  struct Parked {
    virtual ~Parked() = default;
    virtual void complete(boost::system::error_code ec, size_t n) = 0;
    std::string bytes;
    size_t n = 0;
  };
  template <class Handler>
  struct ParkedWrite final : Parked {
    explicit ParkedWrite(Handler h) : handler(std::move(h)) {}
    void complete(boost::system::error_code ec, size_t n) override { std::move(handler)(ec, n); }
    Handler handler;
  };

  static constexpr size_t kKeepHeld = 4096;

  NextLayer next_;
  std::string held_;
  ReadAhead readAhead_;
  Handover handover_;
  // Of held_, what a flush has sent so far.
  size_t flushed_ = 0;
  bool flushing_ = false;
  int upperWrites_ = 0;
  std::unique_ptr<Parked> parked_;
  std::unique_ptr<Idle> idle_;
};

// The WebSocket closes its transport through these; they pass straight to
// the layer beneath.
template <class NextLayer>
void teardown(boost::beast::role_type role, HeldWriteStream<NextLayer>& stream,
              boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, HeldWriteStream<NextLayer>& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace lumatrace::server::streaming
