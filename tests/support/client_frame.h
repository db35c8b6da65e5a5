// Frames as a device writes them, for the tests of the layers that read them.
#pragma once

#include <array>
#include <string>

namespace lumatrace::testing {

// A client frame masked with `mask`; the zero key leaves the payload as
// written on the wire, which lets a test find it there. `first` is the FIN
// bit and opcode byte.
inline std::string clientFrame(const std::string& payload, unsigned char first = 0x82,
                               const std::array<unsigned char, 4>& mask = {}) {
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
  f.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
  }
  return f;
}

}  // namespace lumatrace::testing
