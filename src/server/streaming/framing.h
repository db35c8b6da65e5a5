// WebSocket framing, all of it that this server does itself: reading frame
// headers, following the frames of a byte stream, taking the one frame a
// device usually sends without the WebSocket layer, unmasking it, and
// framing the server's own data messages. Pure functions on bytes, so that
// every rule is tested and fuzzed without a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumatrace::server::streaming {

// The largest header a frame can have: two bytes, an eight-byte extended
// length and a four-byte masking key.
inline constexpr size_t kMaxFrameHeader = 14;

// A WebSocket frame header's size in bytes (2 to 14), told by its second
// byte: the extended length and the masking key follow the first two.
inline size_t FrameHeaderSize(unsigned char second) {
  const unsigned len7 = second & 0x7f;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

// The payload length a whole frame header gives.
inline uint64_t FramePayloadLength(const unsigned char* header) {
  uint64_t len = header[1] & 0x7f;
  if (len >= 126) {
    const size_t bytes = len == 126 ? 2 : 8;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | header[2 + i];
  }
  return len;
}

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
      if (have_ == 2) need_ = FrameHeaderSize(header_[1]);
      if (have_ < 2 || have_ < need_) continue;
      opcodeFin_ = header_[0];
      have_ = 0;
      need_ = 2;
      payloadLeft_ = FramePayloadLength(header_);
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

  unsigned char header_[kMaxFrameHeader] = {};
  size_t have_ = 0;
  size_t need_ = 2;
  uint64_t payloadLeft_ = 0;
  unsigned char opcodeFin_ = 0;
  bool lastEndedMessage_ = true;
  uint64_t messages_ = 0;
};

// The one frame a device usually sends, at the start of `bytes`: a whole
// masked binary frame that is a whole message (FIN, no extension bits), its
// length in the shortest form, at most `maxPayload` long. Sets where its
// payload starts and how long it is; anything else (a control frame, a
// fragment, text, a frame cut short, a length a WebSocket reader would
// refuse) is false and is left to the WebSocket layer.
inline bool WholeBinaryFrameAt(const unsigned char* bytes, size_t n, uint64_t maxPayload,
                               size_t& payloadAt, uint64_t& payloadLen) {
  if (n < 2 || bytes[0] != 0x82 || (bytes[1] & 0x80) == 0) return false;
  const size_t at = FrameHeaderSize(bytes[1]);
  if (n < at) return false;
  const unsigned len7 = bytes[1] & 0x7f;
  const uint64_t len = FramePayloadLength(bytes);
  if ((len7 == 126 && len < 126) || (len7 == 127 && (len <= 0xffff || (len >> 63) != 0))) {
    return false;
  }
  if (len > maxPayload || n - at < len) return false;
  payloadAt = at;
  payloadLen = len;
  return true;
}

// Unmasks `len` payload bytes into `out` with the four-byte key that
// precedes them in a masked frame. `out` may be `payload` itself.
void Unmask(const unsigned char* key, const unsigned char* payload, size_t len, unsigned char* out);

// Appends one unmasked frame holding the whole message `payload` (FIN set,
// binary or text): a server's frames are not masked, so a message is its
// header and its payload.
void AppendDataFrame(std::string& out, bool binary, std::string_view payload);

}  // namespace lumatrace::server::streaming
