// Frames as a device writes them, for the tests of the layers that read them.
#pragma once

#include <string>

namespace lumatrace::server::streaming {

// A client frame, masked with a zero key (the payload stays as written).
// `first` is the FIN bit and opcode byte.
inline std::string clientFrame(const std::string& payload, unsigned char first = 0x82) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  return f + std::string(4, '\0') + payload;
}

}  // namespace lumatrace::server::streaming
