#include "device/mqtt.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "device/transport.h"

namespace lumatrace::clients::device::mqtt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A broker that we only publish to sends CONNACK, PUBACK and PINGRESP, none
// larger than a few bytes; anything near this bound is not a broker talking
// to us.
constexpr size_t kMaxIncomingPacket = 64 * 1024;

uint8_t firstByte(PacketType type, uint8_t flags) {
  return static_cast<uint8_t>((static_cast<uint8_t>(type) << 4) | (flags & 0x0F));
}

void appendU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// A length-prefixed string: two bytes of length, then the bytes.
bool appendString(std::string& out, std::string_view s) {
  if (s.size() > 0xFFFF) return false;
  appendU16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
  return true;
}

}  // namespace

bool AppendRemainingLength(std::string& out, size_t length) {
  if (length > kMaxRemainingLength) return false;
  do {
    uint8_t digit = length % 128;
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(static_cast<char>(digit));
  } while (length > 0);
  return true;
}

std::string EncodeConnect(std::string_view clientId, uint16_t keepAliveSeconds) {
  std::string body;
  appendString(body, "MQTT");
  body.push_back(4);     // protocol level of 3.1.1
  body.push_back(0x02);  // clean session; no will, user name or password
  appendU16(body, keepAliveSeconds);
  // Client identifiers this tool makes are short; a longer one is cut at the
  // field's limit rather than making a packet the broker cannot parse.
  appendString(body, clientId.substr(0, 0xFFFF));
  std::string out;
  out.push_back(static_cast<char>(firstByte(PacketType::kConnect, 0)));
  AppendRemainingLength(out, body.size());
  out += body;
  return out;
}

Error EncodePublish(std::string& out, std::string_view topic, uint16_t packetId,
                    std::string_view payload) {
  out.clear();
  if (packetId == 0) return Error("mqtt: packet identifier 0 is not allowed at QoS 1");
  if (topic.empty() || topic.size() > 0xFFFF) {
    return Error::Format("mqtt: topic of {} bytes cannot be published", topic.size());
  }
  const size_t remaining = 2 + topic.size() + 2 + payload.size();
  out.reserve(1 + 4 + remaining);
  out.push_back(static_cast<char>(firstByte(PacketType::kPublish, 0x02)));  // QoS 1
  if (!AppendRemainingLength(out, remaining)) {
    out.clear();
    return Error::Format("mqtt: a publish of {} bytes exceeds the packet limit", remaining);
  }
  appendString(out, topic);
  appendU16(out, packetId);
  out.append(payload);
  return {};
}

std::string EncodeDisconnect() {
  return std::string{static_cast<char>(firstByte(PacketType::kDisconnect, 0)), '\0'};
}

std::string EncodePingreq() {
  return std::string{static_cast<char>(firstByte(PacketType::kPingreq, 0)), '\0'};
}

Result<std::optional<Packet>> PacketReader::Next() {
  using Out = Result<std::optional<Packet>>;
  if (failed_) return Out{std::nullopt, failed_};
  const size_t avail = buffer_.size() - start_;
  if (avail < 2) return Out{std::nullopt, {}};
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
  size_t length = 0;
  size_t multiplier = 1;
  size_t used = 1;
  for (;;) {
    if (used >= avail) return Out{std::nullopt, {}};
    if (used > 4) {
      failed_ = Error("mqtt: remaining length longer than four bytes");
      return Out{std::nullopt, failed_};
    }
    const uint8_t digit = p[used++];
    length += (digit & 0x7F) * multiplier;
    multiplier *= 128;
    if ((digit & 0x80) == 0) break;
  }
  if (length > max_) {
    failed_ = Error::Format("mqtt: a packet of {} bytes exceeds the bound of {}", length, max_);
    return Out{std::nullopt, failed_};
  }
  if (avail - used < length) return Out{std::nullopt, {}};
  Packet packet;
  packet.type = static_cast<PacketType>(p[0] >> 4);
  packet.flags = p[0] & 0x0F;
  packet.body.assign(reinterpret_cast<const char*>(p + used), length);
  start_ += used + length;
  // Drop what was consumed once it is most of the buffer, so the buffer
  // neither grows without bound nor moves bytes on every packet.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return Out{std::move(packet), {}};
}

Result<uint8_t> ConnackCode(const Packet& packet) {
  if (packet.type != PacketType::kConnack || packet.flags != 0 || packet.body.size() != 2) {
    return {0, Error("mqtt: malformed CONNACK")};
  }
  return {static_cast<uint8_t>(packet.body[1]), {}};
}

Result<uint16_t> PubackId(const Packet& packet) {
  if (packet.type != PacketType::kPuback || packet.flags != 0 || packet.body.size() != 2) {
    return {0, Error("mqtt: malformed PUBACK")};
  }
  const auto* b = reinterpret_cast<const uint8_t*>(packet.body.data());
  return {static_cast<uint16_t>((b[0] << 8) | b[1]), {}};
}

std::string ConnackReason(uint8_t code) {
  switch (code) {
    case 0:
      return "accepted";
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not authorized";
    default:
      return "return code " + std::to_string(code);
  }
}

ConnectRefused::ConnectRefused(uint8_t code)
    : ErrorDetail("mqtt: connection refused: " + ConnackReason(code)), Code(code) {}

struct Connection::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<ssl::context> ctx)
      : tls(std::move(ctx)), stream(executor, *tls), notify(executor), reader(kMaxIncomingPacket) {}

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  TLSClientStream stream;
  asio::steady_timer notify;  // cancelled whenever a PUBACK arrives or the reader ends
  PacketReader reader;
  std::deque<uint16_t> acks;
  std::string publishBuffer;  // reused by every Publish
  bool open = false;
  std::string closeReason;

  void abort() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  void end(std::string reason) {
    if (closeReason.empty()) closeReason = std::move(reason);
    open = false;
    abort();
    notify.cancel();
  }
};

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<Connection::Impl> impl) {
  std::array<char, 4096> chunk;
  for (;;) {
    auto [ec, n] = co_await impl->stream.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) {
      impl->end(ec == asio::error::eof || ec == ssl::error::stream_truncated
                    ? "closed by the broker"
                    : ec.message());
      co_return;
    }
    impl->reader.Append(std::string_view(chunk.data(), n));
    bool got = false;
    for (;;) {
      auto next = impl->reader.Next();
      if (next.err) {
        impl->end(next.err.message());
        co_return;
      }
      if (!next.value) break;
      const Packet& packet = *next.value;
      if (packet.type == PacketType::kPuback) {
        auto id = PubackId(packet);
        if (id.err) {
          impl->end(id.err.message());
          co_return;
        }
        impl->acks.push_back(id.value);
        got = true;
      }
      // PINGRESP needs nothing; nothing else is expected of a broker we
      // only publish to, and it is ignored.
    }
    if (got) impl->notify.cancel();
  }
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  if (impl_) impl_->abort();
}

using ConnResult = Result<std::shared_ptr<Connection>>;

asio::awaitable<ConnResult> Connection::Connect(asio::any_io_executor executor,
                                                ClientOptions options,
                                                std::shared_ptr<ssl::context> tls,
                                                std::string clientId, uint16_t keepAliveSeconds) {
  auto impl = std::make_shared<Impl>(executor, std::move(tls));
  if (Error err = co_await ConnectTLS(impl->stream, options)) co_return ConnResult{nullptr, err};

  auto& lowest = beast::get_lowest_layer(impl->stream);
  lowest.expires_after(options.handshakeTimeout);
  const std::string connect = EncodeConnect(clientId, keepAliveSeconds);
  auto [wec, wn] = co_await asio::async_write(impl->stream, asio::buffer(connect), kTuple);
  if (wec) {
    impl->abort();
    co_return ConnResult{nullptr, TransportError("mqtt connect", wec)};
  }
  // The CONNACK comes first; the broker sends nothing else before it.
  std::array<char, 512> chunk;
  std::optional<Packet> first;
  while (!first) {
    auto [rec, n] = co_await impl->stream.async_read_some(asio::buffer(chunk), kTuple);
    if (rec) {
      impl->abort();
      co_return ConnResult{nullptr, TransportError("mqtt connack", rec)};
    }
    impl->reader.Append(std::string_view(chunk.data(), n));
    auto next = impl->reader.Next();
    if (next.err) {
      impl->abort();
      co_return ConnResult{nullptr, next.err};
    }
    first = std::move(next.value);
  }
  lowest.expires_never();
  auto code = ConnackCode(*first);
  if (code.err) {
    impl->abort();
    co_return ConnResult{nullptr, code.err};
  }
  if (code.value != 0) {
    impl->abort();
    co_return ConnResult{nullptr, Error(std::make_shared<ConnectRefused>(code.value))};
  }
  impl->open = true;
  asio::co_spawn(executor, readLoop(impl), asio::detached);
  co_return ConnResult{std::shared_ptr<Connection>(new Connection(impl)), {}};
}

asio::awaitable<Error> Connection::Publish(std::string_view topic, uint16_t packetId,
                                           std::string_view payload) {
  auto impl = impl_;
  if (!impl->open) co_return Error(std::make_shared<ConnectionClosed>(impl->closeReason, 0));
  if (Error err = EncodePublish(impl->publishBuffer, topic, packetId, payload)) co_return err;
  auto [ec, n] =
      co_await asio::async_write(impl->stream, asio::buffer(impl->publishBuffer), kTuple);
  if (ec) co_return TransportError("mqtt publish", ec);
  co_return Error{};
}

asio::awaitable<Result<uint16_t>> Connection::ReceiveAck(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!impl->acks.empty()) {
      const uint16_t id = impl->acks.front();
      impl->acks.pop_front();
      co_return Result<uint16_t>{id, {}};
    }
    if (!impl->open) {
      co_return Result<uint16_t>{0,
                                 Error(std::make_shared<ConnectionClosed>(impl->closeReason, 0))};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return Result<uint16_t>{0, Error(std::make_shared<ReceiveTimeout>())};
    }
    impl->notify.expires_at(deadline);
    co_await impl->notify.async_wait(kTuple);
  }
}

asio::awaitable<Error> Connection::Close(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl->open) co_return Error{};
  auto& lowest = beast::get_lowest_layer(impl->stream);
  lowest.expires_after(timeout);
  const std::string disconnect = EncodeDisconnect();
  auto [ec, n] = co_await asio::async_write(impl->stream, asio::buffer(disconnect), kTuple);
  // The broker closes the network connection on DISCONNECT; our side need
  // not wait for its close_notify.
  impl->end("disconnected");
  if (ec) co_return TransportError("mqtt disconnect", ec);
  co_return Error{};
}

void Connection::Abort() { impl_->abort(); }

bool Connection::IsOpen() const { return impl_->open; }

}  // namespace lumatrace::clients::device::mqtt
