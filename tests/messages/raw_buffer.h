// Reads envelope buffers byte by byte, without the FlatBuffers library, so
// that the tests check the layout the writers produce rather than what the
// library's accessors make of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lumatrace::messages::testing {

template <typename T>
T ReadLE(std::string_view buf, size_t pos) {
  if (pos > buf.size() || buf.size() - pos < sizeof(T)) throw std::out_of_range("read past end");
  T value;
  std::memcpy(&value, buf.data() + pos, sizeof(T));
  return value;
}

struct RawTable {
  std::string_view buf;
  size_t pos = 0;

  size_t vtable() const { return pos - static_cast<size_t>(ReadLE<int32_t>(buf, pos)); }

  // The field's offset inside the table; 0 when the slot is absent.
  uint16_t FieldOffset(int slot) const {
    const size_t vt = vtable();
    const auto vtsize = ReadLE<uint16_t>(buf, vt);
    const size_t entry = 4 + 2 * static_cast<size_t>(slot);
    return entry < vtsize ? ReadLE<uint16_t>(buf, vt + entry) : 0;
  }
  bool Has(int slot) const { return FieldOffset(slot) != 0; }

  // Absolute position of the object an offset field points at.
  size_t Target(int slot) const {
    const size_t field = pos + FieldOffset(slot);
    return field + ReadLE<uint32_t>(buf, field);
  }

  // A byte vector field; nullopt when absent.
  std::optional<std::string> Bytes(int slot) const {
    if (!Has(slot)) return std::nullopt;
    const size_t vec = Target(slot);
    const auto len = ReadLE<uint32_t>(buf, vec);
    if (vec + 4 + len > buf.size()) throw std::out_of_range("vector past end");
    return std::string(buf.substr(vec + 4, len));
  }

  // The byte right after a byte vector's data: the string-style terminator.
  std::optional<uint8_t> ByteAfter(int slot) const {
    const size_t vec = Target(slot);
    const size_t after = vec + 4 + ReadLE<uint32_t>(buf, vec);
    if (after >= buf.size()) return std::nullopt;
    return static_cast<uint8_t>(buf[after]);
  }

  template <typename T>
  std::optional<T> Scalar(int slot) const {
    if (!Has(slot)) return std::nullopt;
    return ReadLE<T>(buf, pos + FieldOffset(slot));
  }
};

inline RawTable Root(std::string_view buf) { return {buf, ReadLE<uint32_t>(buf, 0)}; }

// Envelope slots.
inline constexpr int kTxid = 0, kTopic = 1, kMessageType = 2, kMessage = 3, kMessageId = 4;
// Stream slots.
inline constexpr int kCreatedAt = 0, kSenderId = 1, kPayload = 2, kDeviceType = 3, kDeviceId = 4,
                     kDeliveredAt = 5;

inline RawTable Member(const RawTable& envelope) {
  return {envelope.buf, envelope.Target(kMessage)};
}

}  // namespace lumatrace::messages::testing
