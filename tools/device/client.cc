#include "device/client.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <exception>
#include <type_traits>

#include "device/transport.h"

namespace lumatrace::clients::device {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDefaultUserAgent = "lumatrace-device/0.1";
// Replies of plain requests are small (status pages, refusals); anything
// larger is not something a test needs to read whole.
constexpr size_t kMaxHttpBody = 1 << 20;

using TlsStream = TLSClientStream;
using WsStream = websocket::stream<TlsStream>;

template <typename T>
T failure(std::string message) {
  if constexpr (std::is_same_v<T, Error>) {
    return Error(std::move(message));
  } else {
    T t{};
    t.err = Error(std::move(message));
    return t;
  }
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

void addHeaders(http::fields& fields, const ClientOptions& options, std::string_view host) {
  fields.set(http::field::host, host);
  fields.set(http::field::user_agent, kDefaultUserAgent);
  for (const auto& [name, value] : options.headers) fields.set(name, value);
}

HttpResponse toResponse(const http::response<http::string_body>& res) {
  HttpResponse out;
  out.status = res.result_int();
  out.body = res.body();
  for (const auto& f : res) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return out;
}

std::string hostHeader(const ClientOptions& options) {
  return fmt::format("{}:{}", options.host, options.port);
}

}  // namespace

UpgradeDeclined::UpgradeDeclined(unsigned status, std::string body)
    : ErrorDetail(fmt::format("websocket upgrade declined: {} {}", status, body)),
      Status(status),
      Body(std::move(body)) {}

ReceiveTimeout::ReceiveTimeout() : ErrorDetail("no message received within the timeout") {}

ConnectionClosed::ConnectionClosed(std::string reason, uint16_t closeCode)
    : ErrorDetail(fmt::format("connection closed: {}", reason)),
      Reason(std::move(reason)),
      CloseCode(closeCode) {}

std::string HttpResponse::Header(std::string_view name) const {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

Result<std::shared_ptr<ssl::context>> MakeTLSContext(const ClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (!options.groups.empty() &&
      SSL_CTX_set1_groups_list(ctx->native_handle(), options.groups.c_str()) != 1) {
    return {nullptr, SSLError(fmt::format("key-exchange groups \"{}\"", options.groups))};
  }
  if (!options.certFile.empty()) {
    ctx->use_certificate_chain_file(options.certFile, ec);
    if (ec)
      return {nullptr,
              Error::Format("loading client certificate {}: {}", options.certFile, ec.message())};
  }
  if (!options.chainFile.empty()) {
    BIO* bio = BIO_new_file(options.chainFile.c_str(), "r");
    if (bio == nullptr) return {nullptr, Error::Format("opening chain file {}", options.chainFile)};
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add_extra_chain_cert(ctx->native_handle(), cert) != 1) {
        X509_free(cert);
        BIO_free(bio);
        return {nullptr, SSLError("adding chain certificate")};
      }
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  if (!options.keyFile.empty()) {
    ctx->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec)
      return {nullptr, Error::Format("loading client key {}: {}", options.keyFile, ec.message())};
  }
  if (!options.caFile.empty()) {
    ctx->load_verify_file(options.caFile, ec);
    if (ec) return {nullptr, Error::Format("loading CA file {}: {}", options.caFile, ec.message())};
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return {std::move(ctx), {}};
}

struct Connection::Impl {
  Impl(asio::any_io_executor executor, std::shared_ptr<ssl::context> ctx, ClientOptions opts)
      : tls(std::move(ctx)), ws(executor, *tls), notify(executor), options(std::move(opts)) {}

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WsStream ws;
  asio::steady_timer notify;  // cancelled whenever a frame arrives or the reader ends
  ClientOptions options;
  HttpResponse upgrade;
  std::deque<Frame> frames;
  bool open = false;
  std::string closeReason;
  uint16_t closeCode = 0;

  void abort() {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

namespace {

asio::awaitable<void> readLoop(std::shared_ptr<Connection::Impl> impl) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await impl->ws.async_read(buffer, kTuple);
    if (ec) {
      impl->open = false;
      if (ec == websocket::error::closed) {
        impl->closeCode = static_cast<uint16_t>(impl->ws.reason().code);
        impl->closeReason =
            std::string(impl->ws.reason().reason.data(), impl->ws.reason().reason.size());
        if (impl->closeReason.empty()) impl->closeReason = "close frame received";
      } else {
        impl->closeReason = ec.message();
      }
      impl->abort();
      impl->notify.cancel();
      co_return;
    }
    impl->frames.push_back(Frame{impl->ws.got_binary(), beast::buffers_to_string(buffer.data())});
    impl->notify.cancel();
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
                                                std::shared_ptr<ssl::context> tls) {
  auto impl = std::make_shared<Impl>(executor, std::move(tls), std::move(options));
  const ClientOptions& opts = impl->options;
  if (Error err = co_await ConnectTLS(impl->ws.next_layer(), opts))
    co_return ConnResult{nullptr, err};

  const std::string host = hostHeader(opts);
  impl->ws.set_option(websocket::stream_base::decorator(
      [&opts, host](websocket::request_type& req) { addHeaders(req, opts, host); }));
  impl->ws.read_message_max(opts.maxMessageBytes);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts.handshakeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  impl->ws.set_option(timeouts);

  websocket::response_type res;
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(opts.handshakeTimeout);
  auto [ec] = co_await impl->ws.async_handshake(res, host, opts.path, kTuple);
  lowest.expires_never();
  impl->upgrade = toResponse(res);
  if (ec == websocket::error::upgrade_declined) {
    impl->abort();
    co_return ConnResult{nullptr,
                         Error(std::make_shared<UpgradeDeclined>(res.result_int(), res.body()))};
  }
  if (ec) {
    impl->abort();
    co_return ConnResult{nullptr, TransportError("websocket handshake", ec)};
  }
  impl->open = true;
  if (opts.readReplies) asio::co_spawn(executor, readLoop(impl), asio::detached);
  co_return ConnResult{std::shared_ptr<Connection>(new Connection(impl)), {}};
}

asio::awaitable<Error> Connection::SendBinary(std::string_view message) {
  if (!impl_->open)
    co_return Error(std::make_shared<ConnectionClosed>(impl_->closeReason, impl_->closeCode));
  impl_->ws.binary(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(message), kTuple);
  if (ec) co_return TransportError("write", ec);
  co_return Error{};
}

asio::awaitable<Error> Connection::SendText(std::string_view message) {
  if (!impl_->open)
    co_return Error(std::make_shared<ConnectionClosed>(impl_->closeReason, impl_->closeCode));
  impl_->ws.text(true);
  auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(message), kTuple);
  if (ec) co_return TransportError("write", ec);
  co_return Error{};
}

asio::awaitable<Result<Frame>> Connection::Receive(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<Frame> out;
  for (;;) {
    if (!impl->frames.empty()) {
      out.value = std::move(impl->frames.front());
      impl->frames.pop_front();
      break;
    }
    if (!impl->open) {
      out.err = Error(std::make_shared<ConnectionClosed>(impl->closeReason, impl->closeCode));
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      out.err = Error(std::make_shared<ReceiveTimeout>());
      break;
    }
    impl->notify.expires_at(deadline);
    co_await impl->notify.async_wait(kTuple);
  }
  co_return out;
}

asio::awaitable<Error> Connection::Close(std::chrono::milliseconds timeout) {
  auto impl = impl_;
  if (!impl->open) co_return Error{};
  auto& lowest = beast::get_lowest_layer(impl->ws);
  lowest.expires_after(timeout);
  auto [ec] = co_await impl->ws.async_close(websocket::close_code::normal, kTuple);
  // The reader sees the server's close frame; wait for it so that the
  // caller knows the connection has ended when Close returns.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl->open && std::chrono::steady_clock::now() < deadline) {
    impl->notify.expires_at(deadline);
    co_await impl->notify.async_wait(kTuple);
  }
  impl->abort();
  if (ec && ec != websocket::error::closed) co_return TransportError("close", ec);
  co_return Error{};
}

void Connection::Abort() { impl_->abort(); }

void Connection::Reset() {
  auto& socket = beast::get_lowest_layer(impl_->ws).socket();
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::linger(true, 0), ec);
  impl_->abort();
}

bool Connection::IsOpen() const { return impl_->open; }

const HttpResponse& Connection::UpgradeResponse() const { return impl_->upgrade; }

asio::awaitable<Result<HttpResponse>> HttpsRequest(asio::any_io_executor executor,
                                                   ClientOptions options,
                                                   std::shared_ptr<ssl::context> tls,
                                                   std::string method, std::string target) {
  TlsStream stream(executor, *tls);
  if (Error err = co_await ConnectTLS(stream, options)) co_return Result<HttpResponse>{{}, err};

  http::request<http::empty_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  addHeaders(req, options, hostHeader(options));
  req.set(http::field::connection, "close");

  auto& lowest = beast::get_lowest_layer(stream);
  lowest.expires_after(options.handshakeTimeout);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) co_return Result<HttpResponse>{{}, TransportError("write request", wec)};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxHttpBody);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) co_return Result<HttpResponse>{{}, TransportError("read response", rec)};
  HttpResponse out = toResponse(parser.get());

  lowest.expires_after(std::chrono::milliseconds(500));
  co_await stream.async_shutdown(kTuple);
  co_return Result<HttpResponse>{std::move(out), {}};
}

SyncClient::SyncClient() = default;

SyncClient::~SyncClient() {
  if (conn_) {
    conn_->Abort();
    conn_.reset();
  }
  // Let the background reader see the closed socket and end before the
  // io_context goes away.
  ioc_.restart();
  ioc_.run_for(std::chrono::seconds(1));
}

template <typename T>
T SyncClient::run(asio::awaitable<T> op, std::chrono::milliseconds bound) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(ioc_, std::move(op), [result](std::exception_ptr e, T value) {
    if (e) {
      *result = failure<T>(exceptionText(e));
    } else {
      *result = std::move(value);
    }
  });
  auto limit = std::chrono::steady_clock::now() + bound;
  bool aborted = false;
  while (!result->has_value()) {
    if (ioc_.stopped()) ioc_.restart();
    if (ioc_.run_one_until(limit) > 0) continue;
    if (result->has_value()) break;
    // Out of work before the bound: nothing is left that could finish it.
    if (ioc_.stopped() && std::chrono::steady_clock::now() < limit) break;
    if (std::chrono::steady_clock::now() < limit) continue;
    if (aborted) break;
    // Closing the socket completes every pending operation with an error,
    // so the operation ends promptly; give it a moment to do so.
    aborted = true;
    if (conn_) conn_->Abort();
    limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
  if (!result->has_value()) return failure<T>("operation did not finish within its bound");
  return std::move(**result);
}

Error SyncClient::Connect(const ClientOptions& options) {
  options_ = options;
  auto tls = MakeTLSContext(options);
  if (!tls.ok()) return tls.err;
  if (conn_) {
    conn_->Abort();
    conn_.reset();
  }
  auto bound = options.connectTimeout + 2 * options.handshakeTimeout + std::chrono::seconds(1);
  auto res = run(Connection::Connect(ioc_.get_executor(), options, tls.value), bound);
  if (!res.ok()) return res.err;
  conn_ = std::move(res.value);
  return {};
}

Error SyncClient::SendBinary(std::string_view message) {
  if (!conn_) return Error("not connected");
  return run(conn_->SendBinary(message), options_.handshakeTimeout + std::chrono::seconds(5));
}

Error SyncClient::SendText(std::string_view message) {
  if (!conn_) return Error("not connected");
  return run(conn_->SendText(message), options_.handshakeTimeout + std::chrono::seconds(5));
}

Result<Frame> SyncClient::Receive(std::chrono::milliseconds timeout) {
  if (!conn_) return {{}, Error("not connected")};
  return run(conn_->Receive(timeout), timeout + std::chrono::seconds(1));
}

Error SyncClient::Close() {
  if (!conn_) return {};
  Error err = run(conn_->Close(), std::chrono::seconds(5));
  return err;
}

void SyncClient::Reset() {
  if (conn_) conn_->Reset();
}

bool SyncClient::IsOpen() const { return conn_ && conn_->IsOpen(); }

const HttpResponse& SyncClient::UpgradeResponse() const {
  static const HttpResponse empty;
  return conn_ ? conn_->UpgradeResponse() : empty;
}

Result<HttpResponse> SyncClient::Request(const ClientOptions& options, std::string_view method,
                                         std::string_view target) {
  auto tls = MakeTLSContext(options);
  if (!tls.ok()) return {{}, tls.err};
  SyncClient client;
  auto bound = options.connectTimeout + 2 * options.handshakeTimeout + std::chrono::seconds(2);
  return client.run(HttpsRequest(client.ioc_.get_executor(), options, tls.value,
                                 std::string(method), std::string(target)),
                    bound);
}

}  // namespace lumatrace::clients::device
