// Every message of every device goes through our own frame reading before
// the WebSocket layer sees it. The frame check, the unmasking and the
// tracker must take any bytes without reading past them, agree with each
// other on where a frame ends, and not depend on how the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/streaming/framing.h"

namespace streaming = lumatrace::server::streaming;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the message limit and how the stream is cut.
  const uint64_t maxPayload = uint64_t{1} << (data[0] % 24);
  const size_t cut = 1 + data[1] % 32;
  const unsigned char* bytes = data + 2;
  const size_t n = size - 2;

  streaming::FrameTracker whole;
  whole.Feed(bytes, n);
  streaming::FrameTracker pieces;
  for (size_t at = 0; at < n; at += cut) pieces.Feed(bytes + at, n - at < cut ? n - at : cut);
  if (whole.Messages() != pieces.Messages() || whole.AtMessageEnd() != pieces.AtMessageEnd()) {
    __builtin_trap();
  }

  size_t at = 0;
  uint64_t len = 0;
  if (!streaming::WholeBinaryFrameAt(bytes, n, maxPayload, at, len)) return 0;
  if (at != streaming::FrameHeaderSize(bytes[1]) || at > n || len > n - at || len > maxPayload) {
    __builtin_trap();
  }
  // The frame taken is one whole message to the tracker as well.
  streaming::FrameTracker one;
  one.Feed(bytes, at + len);
  if (one.Messages() != 1 || !one.AtMessageEnd()) __builtin_trap();

  // Masking is its own inverse, and the server's frame of the message reads
  // back as the same message.
  std::string payload(len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(payload.data());
  streaming::Unmask(bytes + at - 4, bytes + at, len, out);
  std::string again(payload);
  auto* back = reinterpret_cast<unsigned char*>(again.data());
  streaming::Unmask(bytes + at - 4, back, len, back);
  if (std::string_view(again) != std::string_view(reinterpret_cast<const char*>(bytes + at), len)) {
    __builtin_trap();
  }
  std::string frame;
  streaming::AppendDataFrame(frame, true, payload);
  const auto* f = reinterpret_cast<const unsigned char*>(frame.data());
  const size_t header = streaming::FrameHeaderSize(f[1]);
  if (streaming::FramePayloadLength(f) != len || frame.size() != header + len ||
      frame.compare(header, len, payload) != 0) {
    __builtin_trap();
  }
  streaming::FrameTracker served;
  served.Feed(f, frame.size());
  if (served.Messages() != 1 || !served.AtMessageEnd()) __builtin_trap();
  return 0;
}
