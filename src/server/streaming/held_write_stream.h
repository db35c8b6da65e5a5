// A stream layer under the WebSocket that can hold written bytes back and
// send them together with the next write that is let through. The writer
// task holds while it writes a run of queued replies and lets the last one
// through, so a run of replies costs one TLS record and one send instead of
// one of each per reply.
//
// Two more duties belong to the upgrade: bytes the HTTP reader read past
// the request are given back here and read before the transport, and the
// WebSocket layer's own handshake answer can be diverted, so that the
// server writes the answer it means to give.
#pragma once

#include <boost/asio/append.hpp>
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
#include <string>
#include <utility>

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

  // While holding, data frames are kept here and their writes complete at
  // once; the first write after holding ends carries them out ahead of its
  // own bytes. Control frames (pong, close) are never held: they go out at
  // once with whatever is held before them, so order on the wire is the
  // order of the writes.
  void hold(bool on) noexcept { holding_ = on; }
  size_t heldBytes() const noexcept { return held_.size(); }

  // Bytes already taken from the transport that must be read first.
  void unread(std::string bytes) {
    readAhead_ = std::move(bytes);
    readAt_ = 0;
  }
  size_t readAheadBytes() const noexcept { return readAhead_.size() - readAt_; }

  // While `sink` is set, writes are appended to it and complete at once;
  // nothing reaches the transport.
  void divertWrites(std::string* sink) noexcept { diverted_ = sink; }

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
  template <class Handler, class MutableBufferSequence>
  void initiateRead(Handler h, const MutableBufferSequence& buffers) {
    if (readAheadBytes() == 0) {
      next_.async_read_some(buffers, std::move(h));
      return;
    }
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(readAhead_.data() + readAt_, readAheadBytes()));
    readAt_ += n;
    if (readAheadBytes() == 0) {
      std::string().swap(readAhead_);
      readAt_ = 0;
    }
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
  }

  template <class ConstBufferSequence>
  static bool startsControlFrame(const ConstBufferSequence& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      return (static_cast<const unsigned char*>(b.data())[0] & 0x0f) >= 8;
    }
    return false;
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
    if (diverted_ != nullptr) {
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer b(*it);
        diverted_->append(static_cast<const char*>(b.data()), b.size());
      }
      auto ex = boost::asio::get_associated_executor(h, get_executor());
      boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
      return;
    }
    if (held_.empty() && !(holding_ && n > 0 && !startsControlFrame(buffers))) {
      next_.async_write_some(buffers, std::move(h));
      return;
    }
    append(buffers);
    auto ex = boost::asio::get_associated_executor(h, get_executor());
    if (holding_ && !startsControlFrame(buffers)) {
      boost::asio::post(ex, boost::asio::append(std::move(h), boost::system::error_code{}, n));
      return;
    }
    boost::asio::async_write(
        next_, boost::asio::buffer(held_),
        boost::asio::bind_executor(
            ex, [this, n, h = std::move(h)](boost::system::error_code ec, size_t) mutable {
              // A long run's worth of room is given back, so idle
              // connections stay small.
              if (held_.capacity() > kKeepHeld) {
                std::string().swap(held_);
              } else {
                held_.clear();
              }
              std::move(h)(ec, ec ? size_t{0} : n);
            }));
  }

  static constexpr size_t kKeepHeld = 4096;

  NextLayer next_;
  std::string held_;
  bool holding_ = false;
  std::string readAhead_;
  size_t readAt_ = 0;
  std::string* diverted_ = nullptr;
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
