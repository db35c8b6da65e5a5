// The few MQTT 3.1.1 packets a device needs to publish at QoS 1 (CONNECT,
// CONNACK, PUBLISH, PUBACK, DISCONNECT), and a mutual-TLS MQTT connection
// made of them, for comparing the server with a broker under the same load.
//
// The codec is separate from the connection so that it can be checked byte
// for byte; the parser is bounds-checked and turns malformed bytes from the
// peer into an error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "device/client.h"

namespace lumatrace::clients::device::mqtt {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The largest length the four bytes of the remaining-length field can hold.
constexpr size_t kMaxRemainingLength = 268'435'455;

// Appends the variable-length remaining-length field; false (nothing
// appended) when `length` exceeds kMaxRemainingLength.
bool AppendRemainingLength(std::string& out, size_t length);

// CONNECT of protocol level 4 with a clean session and no will, user name or
// password. A keep-alive of 0 lets the broker keep a silent client forever.
std::string EncodeConnect(std::string_view clientId, uint16_t keepAliveSeconds);
// PUBLISH at QoS 1, not retained, not a duplicate. `packetId` must not be 0.
// Appends to `out` (cleared first), so that a caller can reuse one buffer.
Error EncodePublish(std::string& out, std::string_view topic, uint16_t packetId,
                    std::string_view payload);
std::string EncodeDisconnect();
std::string EncodePingreq();

struct Packet {
  PacketType type{};
  uint8_t flags = 0;  // the low four bits of the first byte
  std::string body;   // the bytes after the remaining-length field
};

// Splits a received byte stream into packets.
class PacketReader {
 public:
  explicit PacketReader(size_t maxPacketBytes) : max_(maxPacketBytes) {}
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole packet; none while more bytes are needed; an error for a
  // malformed remaining length or a packet above the bound. After an error
  // the stream cannot be resynchronised and the reader stays failed.
  Result<std::optional<Packet>> Next();
  size_t Buffered() const { return buffer_.size() - start_; }

 private:
  size_t max_;
  std::string buffer_;
  size_t start_ = 0;
  Error failed_;
};

// The return code of a CONNACK: 0 accepted, else the broker's refusal.
Result<uint8_t> ConnackCode(const Packet& packet);
// The packet identifier a PUBACK confirms.
Result<uint16_t> PubackId(const Packet& packet);
// Text of a CONNACK refusal code ("not authorized", ...).
std::string ConnackReason(uint8_t code);

// The broker refused the connection; carries its CONNACK return code.
class ConnectRefused : public ErrorDetail {
 public:
  explicit ConnectRefused(uint8_t code);
  uint8_t Code;
};

// One MQTT connection over mutual TLS. All calls, and its destruction, run
// on the executor it was created with; at most one Publish may be
// outstanding at a time. A background task reads what the broker sends and
// queues the packet identifiers of its PUBACKs, so a ReceiveAck that times
// out loses nothing.
class Connection {
 public:
  ~Connection();

  // TCP connect, TLS handshake (client certificate presented, broker
  // verified), CONNECT and its CONNACK, all within the options' timeouts.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Connect(
      boost::asio::any_io_executor executor, ClientOptions options,
      std::shared_ptr<boost::asio::ssl::context> tls, std::string clientId,
      uint16_t keepAliveSeconds = 0);

  boost::asio::awaitable<Error> Publish(std::string_view topic, uint16_t packetId,
                                        std::string_view payload);

  // The identifier of the next PUBACK, ReceiveTimeout, or ConnectionClosed
  // once the connection has ended and every queued PUBACK was taken.
  boost::asio::awaitable<Result<uint16_t>> ReceiveAck(std::chrono::milliseconds timeout);

  // DISCONNECT, then the TLS close, bounded by `timeout`.
  boost::asio::awaitable<Error> Close(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  void Abort();
  bool IsOpen() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumatrace::clients::device::mqtt
