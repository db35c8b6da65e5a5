// Bytes already taken from the transport that belong to the WebSocket: what
// the HTTP reader read past the upgrade request, or what the read loop took
// from the socket itself and could not use. They are handed up before the
// transport is read again, in order.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace lumatrace::server::streaming {

class ReadAhead {
 public:
  // Only while nothing is left of earlier bytes: they would be lost.
  void unread(std::string bytes) {
    bytes_ = std::move(bytes);
    at_ = 0;
  }

  size_t bytes() const noexcept { return bytes_.size() - at_; }

  // Copies what fits into `buffers` and returns how much it was. Once all is
  // taken the bytes' room is given back: a connection lasts for days.
  template <class MutableBufferSequence>
  size_t take(const MutableBufferSequence& buffers) {
    const size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data() + at_, bytes()));
    at_ += n;
    if (bytes() == 0) {
      std::string().swap(bytes_);
      at_ = 0;
    }
    return n;
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace lumatrace::server::streaming
