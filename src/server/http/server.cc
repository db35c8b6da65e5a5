#include "server/http/server.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <exception>

#include "common/runtime.h"
#include "common/trace.h"
#include "logger/logger.h"
#include "server/http/fault_trace.h"
#include "server/http/request_reader.h"

namespace lumatrace::server::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What every connection of one listener shares.
struct Listener {
  Handler handler;
  RequestLimits limits;
};

class BufferedWriter final : public ResponseWriter {
 public:
  bhttp::fields& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {data.size(), {}};
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  bhttp::fields& header() { return header_; }
  std::string& body() { return body_; }

 private:
  bhttp::fields header_;
  int status_ = 0;
  std::string body_;
};

// Closes a TLS connection that has not been taken over by a WebSocket
// upgrade in time: the TLS handshake, the request and the upgrade together
// get one deadline, so that a peer that connects and stalls anywhere on the
// way holds a socket for a bounded time only. The one timer is given back
// as soon as the connection is taken over.
class HandshakeDeadline {
 public:
  // None when `after` is not positive.
  static std::shared_ptr<HandshakeDeadline> Arm(tcp::socket& socket,
                                                std::chrono::nanoseconds after) {
    if (after <= std::chrono::nanoseconds::zero()) return nullptr;
    auto d = std::make_shared<HandshakeDeadline>(socket);
    d->timer_.expires_after(after);
    // The wait holds the deadline until it ends, by expiry or by Disarm.
    d->timer_.async_wait([d](boost::system::error_code ec) {
      if (ec || d->socket_ == nullptr) return;
      d->expired_ = true;
      boost::system::error_code ignored;
      d->socket_->close(ignored);
    });
    return d;
  }

  explicit HandshakeDeadline(tcp::socket& socket)
      : timer_(socket.get_executor()), socket_(&socket) {}

  // The socket moved (into the TLS stream).
  void Watch(tcp::socket& socket) { socket_ = &socket; }
  void Disarm() {
    socket_ = nullptr;
    timer_.cancel();
  }
  bool Expired() const { return expired_; }

 private:
  asio::steady_timer timer_;
  tcp::socket* socket_;
  bool expired_ = false;
};

template <class Stream>
class Connection final : public StreamConn<Stream> {
 public:
  Connection(std::unique_ptr<Stream> s, std::shared_ptr<HandshakeDeadline> d)
      : stream(std::move(s)), deadline(std::move(d)) {}
  ~Connection() override {
    if (deadline) deadline->Disarm();
  }
  const BeastRequest& Raw() const override { return request; }
  void ReleaseRaw() override { request = BeastRequest(); }
  void ReleaseRequest() override {
    if (handed == nullptr) return;
    *handed = Request();
    handed->Connection = this;
  }
  std::string TakeReadAhead() override {
    std::string bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    buffer.shrink_to_fit();
    return bytes;
  }
  std::unique_ptr<Stream> TakeStream() override {
    if (hijacked) return nullptr;
    hijacked = true;
    // Taken over: from here on the new protocol's own deadlines apply.
    if (deadline) deadline->Disarm();
    deadline.reset();
    return std::move(stream);
  }

  std::unique_ptr<Stream> stream;
  std::shared_ptr<HandshakeDeadline> deadline;
  BeastRequest request;
  // The request the handler was given.
  Request* handed = nullptr;
  // What was read from the stream and not parsed yet: the next request, or
  // for an upgrade the first bytes of the new protocol.
  beast::flat_buffer buffer;
  bool hijacked = false;
};

PlainStream& lowest(PlainStream& s) { return s; }
PlainStream& lowest(TLSStream& s) { return s.next_layer(); }

void closeStream(PlainStream& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// Closes a connection whose request was refused unread: the peer may still
// be sending it, and closing with its bytes unread would reset the
// connection and could destroy the refusal before the peer reads it. So our
// side is shut first and what still comes is read and dropped, for a
// moment and a bounded amount only.
asio::awaitable<void> closeAfterRefusal(PlainStream& s) {
  constexpr auto kLinger = std::chrono::milliseconds(500);
  constexpr size_t kLingerBytes = 256 * 1024;
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  auto timer = std::make_shared<asio::steady_timer>(s.get_executor(), kLinger);
  // The wait may have ended already when the reads do; `done` keeps its
  // handler off the socket then.
  auto done = std::make_shared<bool>(false);
  timer->async_wait([&s, timer, done](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec && !*done) s.close(ignored);
  });
  char sink[16384];
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    dropped += n;
  }
  *done = true;
  timer->cancel();
  closeStream(s);
}

// System error texts read "bind: address already in use" in our messages.
std::string systemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// The answer to a request that could not be read: too large a header or
// body, or not HTTP at all.
bhttp::status refusalStatus(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return bhttp::status::request_header_fields_too_large;
  if (ec == bhttp::error::body_limit) return bhttp::status::payload_too_large;
  return bhttp::status::bad_request;
}

void logFault(const std::string& remote, const std::exception_ptr& fault) {
  logger::textlog::Print(fmt::format("http: panic serving {}: {}", remote, DescribeFault(fault)));
}

// The completion of a connection's task. A fault that escapes it (while
// reading, parsing or answering a request, in the accept hook or the TLS
// handshake) ends that connection alone: the task's frame, and the socket
// with it, is gone by the time this runs.
auto connectionEnded(std::string remote) {
  return [remote = std::move(remote)](std::exception_ptr fault) {
    if (fault) logFault(remote, fault);
  };
}

Request toRequest(const BeastRequest& raw, const std::string& remote,
                  const std::optional<TLSState>& tls) {
  Request r;
  r.Method = std::string(raw.method_string());
  r.Target = std::string(raw.target());
  r.Version = raw.version();
  ParseTarget(r.Target, r.Path, r.RawQuery);
  for (const auto& f : raw.base()) r.Header.insert(f.name_string(), f.value());
  r.Body = raw.body();
  r.RemoteAddr = remote;
  r.TLS = tls;
  return r;
}

template <class Stream>
asio::awaitable<void> serveConnection(std::shared_ptr<const Listener> listener,
                                      std::unique_ptr<Stream> stream, std::string remote,
                                      std::optional<TLSState> tls,
                                      std::shared_ptr<HandshakeDeadline> deadline = nullptr) {
  Connection<Stream> conn(std::move(stream), std::move(deadline));
  beast::flat_buffer& buffer = conn.buffer;
  const Handler& handler = listener->handler;
  for (;;) {
    // The parser lives only while reading, and an emptied read buffer is
    // given back: a connection taken over by a handler keeps neither.
    auto parser = std::make_unique<RequestParser>();
    parser->body_limit(listener->limits.body);
    auto ec = co_await ReadRequest(*conn.stream, buffer, *parser, listener->limits.header);
    if (ec) {
      if (isParseError(ec)) {
        logger::textlog::Print(fmt::format("http: bad request from {}: {}", remote, ec.message()));
        const bhttp::status status = refusalStatus(ec);
        bhttp::response<bhttp::string_body> res{status, 11};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::connection, "close");
        res.body() = fmt::format("{} {}", static_cast<int>(status), bhttp::obsolete_reason(status));
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(*conn.stream, res, kTuple);
        if (!wec) {
          co_await closeAfterRefusal(lowest(*conn.stream));
          co_return;
        }
      }
      closeStream(lowest(*conn.stream));
      co_return;
    }
    conn.request = parser->release();
    parser.reset();
    if (buffer.size() == 0) buffer.shrink_to_fit();
    const bool keepAlive = conn.request.keep_alive();
    Request request = toRequest(conn.request, remote, tls);
    request.Connection = &conn;
    conn.handed = &request;

    BufferedWriter w;
    std::exception_ptr fault;
    // A fault in a handler ends this connection only; the rest of the server
    // keeps serving.
    try {
      co_await handler(w, request);
    } catch (...) {
      fault = std::current_exception();
    }
    conn.handed = nullptr;
    if (fault) {
      logFault(remote, fault);
      if (!conn.hijacked) closeStream(lowest(*conn.stream));
      co_return;
    }
    if (conn.hijacked) co_return;

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(w.status()),
                                            conn.request.version()};
    for (const auto& f : w.header()) res.insert(f.name_string(), f.value());
    if (!w.body().empty() && res.find(bhttp::field::content_type) == res.end()) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    const bool head = conn.request.method() == bhttp::verb::head;
    const size_t bodySize = w.body().size();
    if (!head) res.body() = std::move(w.body());
    res.prepare_payload();
    // A HEAD answer announces the length the GET answer would carry.
    if (head && bodySize > 0) res.content_length(bodySize);
    res.keep_alive(keepAlive);
    auto [wec, wn] = co_await bhttp::async_write(*conn.stream, res, kTuple);
    if (wec || !keepAlive) {
      closeStream(lowest(*conn.stream));
      co_return;
    }
  }
}

TLSState tlsStateOf(SSL* ssl) {
  TLSState state;
  state.Resumed = SSL_session_reused(ssl) == 1;
  if (SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK) {
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* x = sk_X509_value(chain, i);
        X509_up_ref(x);
        state.VerifiedChain.emplace_back(x, X509Deleter{});
      }
    }
  }
  return state;
}

// The certificates a peer sends besides its own serve only to build the
// verified chain. Once that is built and copied into the TLS state, the
// session's parsed copies would stay for as long as the connection lasts:
// a device that sends its whole chain leaves two certificates, about
// 9 KiB, on every idle connection. Sessions are never resumed (no cache,
// no tickets), so nothing reads them again. Only our references go: the
// stack stays the session's, and a sent certificate that the verified chain
// uses lives on through the chain's own reference. The peer's certificate
// itself is kept by the session apart from this stack (server side).
void releasePeerChain(SSL* ssl) {
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(ssl);
  if (sent == nullptr) return;
  while (sk_X509_num(sent) > 0) X509_free(sk_X509_pop(sent));
}

std::string handshakeReason(const boost::system::error_code& ec, const HandshakeDeadline* d) {
  if (d != nullptr && d->Expired()) return "handshake deadline exceeded";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  return ec.message();
}

void logHandshakeError(const std::string& remote, const boost::system::error_code& ec,
                       const HandshakeDeadline* d) {
  logger::textlog::Print(
      fmt::format("http: TLS handshake error from {}: {}", remote, handshakeReason(ec, d)));
}

// Waits until the peer's first TLS record is here whole, without taking it.
// Until then a connection holds only its socket: the SSL object and its
// record and handshake buffers come with a complete ClientHello, so a peer
// that sends part of one and stalls costs what a silent one does. Bytes that
// are not a handshake record, or a record longer than TLS allows, are left
// for OpenSSL to refuse as usual.
asio::awaitable<boost::system::error_code> firstRecord(tcp::socket& socket) {
  constexpr size_t kRecordHeader = 5;
  constexpr size_t kLongestRecord = 16384 + 2048;
  unsigned char head[kRecordHeader];
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return boost::system::error_code();  // the handshake reports the EOF
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return boost::system::error_code(errno, boost::system::system_category());
      }
    } else if (static_cast<size_t>(n) == kRecordHeader) {
      const size_t length = (size_t{head[3]} << 8) | head[4];
      if (head[0] != 0x16 || length > kLongestRecord) co_return boost::system::error_code();
      int queued = 0;
      if (::ioctl(socket.native_handle(), FIONREAD, &queued) != 0 ||
          static_cast<size_t>(queued) >= kRecordHeader + length) {
        co_return boost::system::error_code();
      }
    }
    // Asio's reactor is edge-triggered: this wait ends when more bytes come.
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (ec) co_return ec;
  }
}

asio::awaitable<void> serveTLS(std::shared_ptr<const Listener> listener,
                               std::shared_ptr<asio::ssl::context> ctx, tcp::socket socket,
                               std::string remote, std::chrono::nanoseconds handshakeTimeout) {
  auto deadline = HandshakeDeadline::Arm(socket, handshakeTimeout);
  if (auto ec = co_await firstRecord(socket)) {
    logHandshakeError(remote, ec, deadline.get());
    if (deadline) deadline->Disarm();
    closeStream(socket);
    co_return;
  }
  auto stream = std::make_unique<TLSStream>(std::move(socket), *ctx);
  if (deadline) deadline->Watch(stream->next_layer());
  std::optional<trace::Span> handshake(std::in_place, "handshake", remote);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kTuple);
  handshake.reset();
  if (ec) {
    logHandshakeError(remote, ec, deadline.get());
    if (deadline) deadline->Disarm();
    closeStream(stream->next_layer());
    co_return;
  }
  std::optional<TLSState> state = tlsStateOf(stream->native_handle());
  releasePeerChain(stream->native_handle());
  co_await serveConnection(std::move(listener), std::move(stream), std::move(remote),
                           std::move(state), std::move(deadline));
}

asio::awaitable<void> servePlain(std::shared_ptr<const Listener> listener, tcp::socket socket,
                                 std::string remote) {
  co_await serveConnection(std::move(listener), std::make_unique<PlainStream>(std::move(socket)),
                           std::move(remote), std::nullopt);
}

// The accept hook's step, then the connection as usual, with the client
// address the hook gave.
asio::awaitable<void> serveAccepted(std::shared_ptr<const Listener> listener,
                                    std::shared_ptr<asio::ssl::context> tls,
                                    std::shared_ptr<const AcceptHook> hook, tcp::socket socket,
                                    std::string remote, std::chrono::nanoseconds handshakeTimeout) {
  if (hook) {
    std::optional<std::string> client = co_await (*hook)(socket, remote);
    if (!client) {
      closeStream(socket);
      co_return;
    }
    remote = std::move(*client);
  }
  if (tls) {
    co_await serveTLS(std::move(listener), std::move(tls), std::move(socket), std::move(remote),
                      handshakeTimeout);
  } else {
    co_await servePlain(std::move(listener), std::move(socket), std::move(remote));
  }
}

// Accept failures that pass (descriptor or buffer exhaustion, a peer gone
// before we took it) are retried with back-off instead of ending the server.
bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::interrupted || ec == asio::error::try_again;
}

}  // namespace

Result<tcp::endpoint> ResolveListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return {{}, Error::Format("listen tcp {}: address {}: missing port in address", addr, addr)};
  }
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(portText, &used);
    if (used != portText.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return {{}, Error::Format("listen tcp {}: address {}: invalid port", addr, portText)};
  }
  if (host.empty()) return {tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port)), {}};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return {tcp::endpoint(ip, static_cast<uint16_t>(port)), {}};
  // A host name is resolved once, at start-up, before anything serves.
  asio::io_context ctx;
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, portText, ec);
  if (ec || results.empty()) {
    return {{}, Error::Format("listen tcp {}: lookup {}: {}", addr, host, ec.message())};
  }
  return {results.begin()->endpoint(), {}};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Error PrepareServerContext(asio::ssl::context& ctx, const std::string& certFile,
                           const std::string& keyFile) {
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return Error::Format("tls: loading server certificate {}: {}", certFile, ec.message());
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Error::Format("tls: loading server key {}: {}", keyFile, ec.message());
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_check_private_key(native) != 1) {
    return Error("tls: private key does not match public key");
  }
  // A resumed session carries no verified chain of its own; with resumption
  // off, every connection proves its certificate afresh.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 0);
  // Idle connections are the common case: let OpenSSL free its record
  // buffers while nothing is in flight.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.0 and 1.1 are deprecated (RFC 8996); the distribution's own
  // configuration refuses them too, but the listener must not depend on it.
  const long min = SSL_CTX_get_min_proto_version(native);
  if (min == 0 || min < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2 only with ephemeral ECDH and AEAD, for ECDSA and RSA keys alike:
  // no RSA key exchange (no forward secrecy) and no CBC suites. This list
  // governs TLS 1.2 only; TLS 1.3 keeps OpenSSL's own suites, all AEAD.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    ERR_clear_error();
    return Error("tls: no TLS 1.2 cipher suite available");
  }
  return {};
}

Server::Server(std::string addr, Handler handler, IoPool* pool,
               std::optional<asio::any_io_executor> acceptExecutor)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      pool_(pool),
      executor_(acceptExecutor ? *acceptExecutor : runtime::MainContext().get_executor()) {}

Server::~Server() = default;

Error Server::Listen() {
  auto resolved = ResolveListenAddress(addr_);
  if (!resolved.ok()) return resolved.err;
  tcp::endpoint ep = resolved.value;
  boost::system::error_code ec;
  acceptor_ = std::make_unique<tcp::acceptor>(executor_);
  acceptor_->open(ep.protocol(), ec);
  if (ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    // No IPv6 on this machine: every-interface listening falls back to v4.
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor_->open(ep.protocol(), ec);
  }
  if (ec) return Error::Format("listen tcp {}: socket: {}", addr_, systemText(ec));
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    acceptor_->set_option(asio::ip::v6_only(false), ec);
  }
  acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_->bind(ep, ec);
  if (ec) {
    acceptor_.reset();
    return Error::Format("listen tcp {}: bind: {}", addr_, systemText(ec));
  }
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.reset();
    return Error::Format("listen tcp {}: listen: {}", addr_, systemText(ec));
  }
  return {};
}

uint16_t Server::Port() const {
  if (!acceptor_) return 0;
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

asio::awaitable<Error> Server::ListenAndServe() { co_return co_await acceptLoop(nullptr); }

asio::awaitable<Error> Server::ListenAndServeTLS(const std::string& certFile,
                                                 const std::string& keyFile,
                                                 const TLSServerSettings& settings) {
  if (!acceptor_) {
    if (Error e = Listen()) co_return e;
  }
  if (!settings.context) co_return Error("tls: listener has no TLS settings");
  if (Error e = PrepareServerContext(*settings.context, certFile, keyFile)) co_return e;
  co_return co_await acceptLoop(settings.context);
}

asio::awaitable<Error> Server::ServeTLS(std::shared_ptr<asio::ssl::context> ctx) {
  co_return co_await acceptLoop(std::move(ctx));
}

asio::awaitable<Error> Server::Serve() { co_return co_await acceptLoop(nullptr); }

void Server::SetRequestLimits(RequestLimits limits) {
  limits.header = std::min(limits.header, kMaxHeaderLimit);
  limits_ = limits;
}

void Server::SetAcceptHook(AcceptHook hook) {
  acceptHook_ = hook ? std::make_shared<const AcceptHook>(std::move(hook)) : nullptr;
}

void Server::Close() {
  asio::post(executor_, [this] {
    boost::system::error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
  });
}

asio::awaitable<Error> Server::acceptLoop(std::shared_ptr<asio::ssl::context> tls) {
  if (!acceptor_) {
    if (Error e = Listen()) co_return e;
  }
  auto listener = std::make_shared<const Listener>(Listener{handler_, limits_});
  IoPool& pool = pool_ ? *pool_ : IoPool::Default();
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(executor_);
  for (;;) {
    asio::io_context& ctx = pool.Next();
    auto [ec, socket] = co_await acceptor_->async_accept(ctx, kTuple);
    if (ec) {
      if (isTemporary(ec)) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logger::textlog::Print(
            fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
        timer.expires_after(backoff);
        co_await timer.async_wait(kTuple);
        continue;
      }
      co_return Error::Format("accept tcp {}: {}", addr_, systemText(ec));
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    auto remoteEp = socket.remote_endpoint(opt);
    if (opt) continue;
    std::string remote = FormatEndpoint(remoteEp);
    auto ended = connectionEnded(remote);
    if (acceptHook_) {
      asio::co_spawn(ctx,
                     serveAccepted(listener, tls, acceptHook_, std::move(socket), std::move(remote),
                                   handshakeTimeout_),
                     std::move(ended));
    } else if (tls) {
      asio::co_spawn(
          ctx, serveTLS(listener, tls, std::move(socket), std::move(remote), handshakeTimeout_),
          std::move(ended));
    } else {
      asio::co_spawn(ctx, servePlain(listener, std::move(socket), std::move(remote)),
                     std::move(ended));
    }
  }
}

}  // namespace lumatrace::server::http
