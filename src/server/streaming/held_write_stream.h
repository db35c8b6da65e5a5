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
//
// It also follows the frames it hands up, so that the read loop can tell
// when the WebSocket layer holds nothing unread: an idle connection then
// waits for the socket itself instead of keeping a WebSocket read (its
// chain of operations and a prepared message buffer) pending for as long as
// the device is silent.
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
#include <string>
#include <utility>

namespace lumatrace::server::streaming {

// Follows the WebSocket frames of a byte stream, header by header, and
// counts the data frames that end a message.
class FrameTracker {
 public:
  void Feed(const unsigned char* p, size_t n) {
    while (n > 0) {
      if (payloadLeft_ > 0) {
        const size_t skip = payloadLeft_ < n ? static_cast<size_t>(payloadLeft_) : n;
        payloadLeft_ -= skip;
        p += skip;
        n -= skip;
        if (payloadLeft_ == 0) frameEnded();
        continue;
      }
      header_[have_++] = *p++;
      --n;
      if (have_ == 2) {
        const unsigned len7 = header_[1] & 0x7f;
        need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      }
      if (have_ < 2 || have_ < need_) continue;
      uint64_t len = header_[1] & 0x7f;
      if (len >= 126) {
        const size_t bytes = len == 126 ? 2 : 8;
        len = 0;
        for (size_t i = 0; i < bytes; ++i) len = (len << 8) | header_[2 + i];
      }
      opcodeFin_ = header_[0];
      have_ = 0;
      need_ = 2;
      payloadLeft_ = len;
      if (payloadLeft_ == 0) frameEnded();
    }
  }

  // Whole messages handed up so far (data frames with FIN).
  uint64_t Messages() const noexcept { return messages_; }
  // What was handed up ends where a message's last frame ends.
  bool AtMessageEnd() const noexcept {
    return have_ == 0 && payloadLeft_ == 0 && lastEndedMessage_;
  }

 private:
  void frameEnded() noexcept {
    const unsigned opcode = opcodeFin_ & 0x0f;
    const bool fin = (opcodeFin_ & 0x80) != 0;
    lastEndedMessage_ = opcode < 8 && fin;
    if (lastEndedMessage_) ++messages_;
  }

  unsigned char header_[14] = {};
  size_t have_ = 0;
  size_t need_ = 2;
  uint64_t payloadLeft_ = 0;
  unsigned char opcodeFin_ = 0;
  bool lastEndedMessage_ = true;
  uint64_t messages_ = 0;
};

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

  // From here on the bytes read are WebSocket frames (the opening
  // handshake is over) and are followed.
  void followFrames() noexcept {
    frames_ = FrameTracker();
    following_ = true;
  }

  // Whether everything handed up since followFrames has been taken by the
  // reader, which has read `messagesRead` whole messages since: the bytes
  // handed up end with the last frame of a message and hold exactly that
  // many messages. A control frame after the last message, or part of a
  // frame, means the layer above still has bytes to work on.
  bool handedUpAllRead(uint64_t messagesRead) const noexcept {
    return following_ && readAheadBytes() == 0 && frames_.AtMessageEnd() &&
           frames_.Messages() == messagesRead;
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
  template <class MutableBufferSequence>
  void track(const MutableBufferSequence& buffers, size_t n) {
    if (!following_) return;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      const size_t take = b.size() < n ? b.size() : n;
      frames_.Feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
  }

  // The read handler of the layer above, seeing what it is handed first.
  // Its executor, allocator and cancellation slot stay those of the handler
  // it wraps.
  template <class Handler, class MutableBufferSequence>
  struct TrackedRead {
    HeldWriteStream* stream;
    MutableBufferSequence buffers;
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

    void operator()(boost::system::error_code ec, size_t n) {
      stream->track(buffers, n);
      std::move(handler)(ec, n);
    }
  };

  template <class Handler, class MutableBufferSequence>
  void initiateRead(Handler h, const MutableBufferSequence& buffers) {
    if (readAheadBytes() == 0) {
      next_.async_read_some(
          buffers, TrackedRead<Handler, MutableBufferSequence>{this, buffers, std::move(h)});
      return;
    }
    const size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(readAhead_.data() + readAt_, readAheadBytes()));
    track(buffers, n);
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
  FrameTracker frames_;
  bool following_ = false;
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
