/*
 * Applies a four-byte mask to payload bytes, and writes a message as one final, unmasked frame at
 * the end of a string.
 */
#include "server/streaming/framing.h"

namespace lumatrace::server::streaming {

void Unmask(const unsigned char* key, const unsigned char* payload, size_t len,
            unsigned char* out) {
  // Each byte is read before the same index is written, so in-place use works.
  for (size_t i = 0; i < len; ++i) out[i] = payload[i] ^ key[i & 3];
}

void AppendDataFrame(std::string& out, bool binary, std::string_view payload) {
  unsigned char header[10];
  size_t n = 0;
  header[n++] = static_cast<unsigned char>(0x80 | (binary ? 0x2 : 0x1));
  const uint64_t len = payload.size();
  // The shortest length form is chosen: 300 becomes 126, 0x01, 0x2c.
  if (len < 126) {
    header[n++] = static_cast<unsigned char>(len);
  } else if (len <= 0xffff) {
    header[n++] = 126;
    header[n++] = static_cast<unsigned char>(len >> 8);
    header[n++] = static_cast<unsigned char>(len);
  } else {
    header[n++] = 127;
    for (int shift = 56; shift >= 0; shift -= 8) {
      header[n++] = static_cast<unsigned char>(len >> shift);
    }
  }
  out.append(reinterpret_cast<const char*>(header), n);
  out.append(payload);
}

}  // namespace lumatrace::server::streaming
