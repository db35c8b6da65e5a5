// The stream's part in the hand-over from HTTP to WebSocket. Before it, the
// WebSocket layer's own handshake answer can be diverted, so that the
// server writes the answer it means to give. After it, the bytes handed up
// are WebSocket frames, and they are followed, so that the read loop can
// tell when the WebSocket layer holds nothing unread: an idle connection
// then waits for the socket itself instead of keeping a WebSocket read (its
// chain of operations and a prepared message buffer) pending for as long as
// the device is silent.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/streaming/framing.h"

namespace lumatrace::server::streaming {

class Handover {
 public:
  // While `sink` is set, writes are appended to it and nothing reaches the
  // transport; nullptr ends the diversion.
  void divertWrites(std::string* sink) noexcept { diverted_ = sink; }

  // Appends `buffers` to the sink and returns true while writes are
  // diverted; false (nothing taken) otherwise.
  template <class ConstBufferSequence>
  bool divert(const ConstBufferSequence& buffers) {
    if (diverted_ == nullptr) return false;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      diverted_->append(static_cast<const char*>(b.data()), b.size());
    }
    return true;
  }

  // From here on the bytes handed up are WebSocket frames (the opening
  // handshake is over) and are followed.
  void followFrames() noexcept {
    frames_ = FrameTracker();
    following_ = true;
  }

  // The first `n` bytes of `buffers` were handed up.
  template <class MutableBufferSequence>
  void handedUp(const MutableBufferSequence& buffers, size_t n) {
    if (!following_) return;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      const size_t take = b.size() < n ? b.size() : n;
      frames_.Feed(static_cast<const unsigned char*>(b.data()), take);
      n -= take;
    }
  }

  // Whether the bytes handed up since followFrames end with the last frame
  // of a message and hold exactly `messagesRead` messages. A control frame
  // after the last message, or part of a frame, means the layer above still
  // has bytes to work on; so do bytes handed up before following began.
  bool allMessagesTaken(uint64_t messagesRead) const noexcept {
    return following_ && frames_.AtMessageEnd() && frames_.Messages() == messagesRead;
  }

 private:
  std::string* diverted_ = nullptr;
  FrameTracker frames_;
  bool following_ = false;
};

}  // namespace lumatrace::server::streaming
