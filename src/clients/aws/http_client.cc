/*
 * Sends HTTP/1.1 requests to one endpoint over TCP or TLS and keeps connections open for reuse.
 * Send takes an idle connection or makes one with connect, runs a single exchange on it and gives
 * it back if the peer allows. Idle connections are kept either in a pool of the caller's own
 * context, used without a lock, or in a shared list under mu_. A connection must go back to the
 * side it was made for, since its socket is bound to that executor.
 */
#include "clients/aws/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <optional>

namespace lumatrace::clients::aws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Operations with this token return their error code in a tuple instead of throwing, so the code
// has to be checked after each co_await.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
}  // namespace

// connect fills exactly one of plain and secure, and the other members rely on that.
struct HttpClient::Connection {
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Kept with the connection because a read may take in more bytes than one response; a buffer per
  // request would lose them.
  beast::flat_buffer buffer;

  // Deadlines and socket options belong to the TCP layer, also when TLS runs on top of it.
  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*secure); }
};

// The idle connections of one caller context, made on it and used on it only.
struct HttpClient::IdlePool {
  std::vector<std::unique_ptr<Connection>> idle;
};

std::string Endpoint::URL() const { return std::string(tls ? "https://" : "http://") + hostHeader; }

Result<Endpoint> ParseEndpoint(std::string_view url) {
  Endpoint ep;
  std::string_view rest = url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    ep.tls = false;
    rest.remove_prefix(7);
  } else if (rest.find("://") != std::string_view::npos) {
    return {{}, Error::Format("endpoint {:?}: only http:// and https:// are supported", url)};
  }
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return {{}, Error::Format("endpoint {:?} has no host", url)};
  std::string_view host = rest;
  std::string_view port;
  if (rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return {{}, Error::Format("endpoint {:?}: bad host", url)};
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return {{}, Error::Format("endpoint {:?}: bad host", url)};
      port = rest.substr(close + 2);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return {{}, Error::Format("endpoint {:?} has no host", url)};
  // An empty port, as in "host:", is accepted and gets the scheme's default below.
  if (!port.empty()) {
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) {
        return {{}, Error::Format("endpoint {:?}: bad port", url)};
      }
    }
  }
  ep.host = std::string(host);
  const char* defaultPort = ep.tls ? "443" : "80";
  ep.port = port.empty() ? defaultPort : std::string(port);
  std::string hostPart =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  // The default port is left out of the header: https with port 443 gives just the host, with 8443
  // it gives "host:8443".
  ep.hostHeader = ep.port == defaultPort ? hostPart : hostPart + ":" + ep.port;
  return {std::move(ep), {}};
}

// The first match wins. A missing header and an empty one both give an empty string.
std::string HttpResponse::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

HttpClient::HttpClient(asio::any_io_executor executor, Endpoint endpoint,
                       std::shared_ptr<asio::ssl::context> tls, HttpClientOptions options)
    : executor_(std::move(executor)),
      endpoint_(std::move(endpoint)),
      tls_(std::move(tls)),
      options_(options) {
  // Without a context from the caller, an https endpoint gets one that uses the system's default
  // certificate paths. A context passed in is used with its own settings.
  if (endpoint_.tls && !tls_) {
    tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_->set_default_verify_paths();
  }
  // With no contexts configured local_ stays null, and every request uses the shared list.
  if (options_.contexts > 0) {
    local_ = std::make_unique<ContextLocal<IdlePool>>(
        options_.contexts, [](asio::io_context&) { return std::make_shared<IdlePool>(); });
  }
}

HttpClient::~HttpClient() = default;

void HttpClient::CloseIdle() {
  // Each context drops its own, on its thread.
  if (local_) local_->ForEach([](IdlePool& pool) { pool.idle.clear(); });
  // The shared connections are swapped out under the lock and destroyed after it is released.
  // Connections in use are not touched and may still be given back later.
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }
}

// Takes the most recently returned connection, which the peer is least likely to have closed.
// Whether it still works is not checked here; Send handles that by trying again.
std::unique_ptr<HttpClient::Connection> HttpClient::takeIdle(IdlePool* here) {
  if (here) {
    if (here->idle.empty()) return nullptr;
    auto conn = std::move(here->idle.back());
    here->idle.pop_back();
    return conn;
  }
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

// A connection beyond maxIdle is closed by its destructor. With maxIdle 0, as the credential
// fetches use, none is kept.
void HttpClient::giveBack(IdlePool* here, std::unique_ptr<Connection> conn) {
  if (here) {
    if (here->idle.size() < options_.maxIdle) here->idle.push_back(std::move(conn));
    return;
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < options_.maxIdle) idle_.push_back(std::move(conn));
}

asio::awaitable<Result<std::unique_ptr<HttpClient::Connection>>> HttpClient::connect(
    asio::any_io_executor executor) {
  using namespace asio::experimental::awaitable_operators;
  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, options_.timeout);
  // The resolver has no deadline of its own, so it races a timer and the loser is cancelled. Index
  // 1 means the timer ended first.
  auto resolved = co_await (resolver.async_resolve(endpoint_.host, endpoint_.port, kTuple) ||
                            timer.async_wait(kTuple));
  if (resolved.index() == 1) {
    co_return Result<std::unique_ptr<Connection>>{
        nullptr, Error::Format("resolving {}: timed out", endpoint_.host)};
  }
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) {
    co_return Result<std::unique_ptr<Connection>>{
        nullptr, Error::Format("resolving {}: {}", endpoint_.host, rec.message())};
  }

  auto conn = std::make_unique<Connection>();
  if (endpoint_.tls) {
    conn->secure.emplace(executor, *tls_);
  } else {
    conn->plain.emplace(executor);
  }
  auto& lowest = conn->lowest();
  // Set once for both the connect and the TLS handshake. Name lookup before it and the exchange
  // after it have their own limits, so a new connection may take up to three timeouts in all.
  lowest.expires_after(options_.timeout);
  auto [cec, ep] = co_await lowest.async_connect(results, kTuple);
  if (cec) {
    co_return Result<std::unique_ptr<Connection>>{
        nullptr, Error::Format("connecting to {}: {}", endpoint_.hostHeader, cec.message())};
  }
  lowest.socket().set_option(tcp::no_delay(true));
  if (endpoint_.tls) {
    // The server name must be set before the handshake, as it is sent in the first message and
    // lets the server choose its certificate.
    if (!SSL_set_tlsext_host_name(conn->secure->native_handle(), endpoint_.host.c_str())) {
      co_return Result<std::unique_ptr<Connection>>{
          nullptr, Error::Format("TLS to {}: cannot set the server name", endpoint_.hostHeader)};
    }
    // verify_peer checks the certificate chain and the callback below also checks that it was
    // issued for this host. Both must be in place before the handshake.
    conn->secure->set_verify_mode(asio::ssl::verify_peer);
    conn->secure->set_verify_callback(asio::ssl::host_name_verification(endpoint_.host));
    auto [hec] = co_await conn->secure->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      co_return Result<std::unique_ptr<Connection>>{
          nullptr, Error::Format("TLS handshake with {}: {}", endpoint_.hostHeader, hec.message())};
    }
  }
  co_return Result<std::unique_ptr<Connection>>{std::move(conn), {}};
}

namespace {

struct Exchange {
  Error err;
  // Whether the peer may have seen the request: a reused connection that
  // failed before any response byte is worth one fresh attempt.
  bool anyResponse = false;
  // False by default, so only an exchange that read a full response can offer its connection for
  // reuse.
  bool keepAlive = false;
  HttpResponse response;
};

// A template, so that plain and TLS streams share the code. The arguments are references and must
// outlive the coroutine; Send awaits it at once.
template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, beast::tcp_stream& lowest,
                                   beast::flat_buffer& buffer,
                                   const bhttp::request<bhttp::string_body>& req,
                                   const HttpClientOptions& options, const Endpoint& ep) {
  Exchange out;
  // Covers the write and the read together. A reused connection still has the deadline of its
  // previous request, so it must be renewed before any I/O.
  lowest.expires_after(options.timeout);
  auto [wec, written] = co_await bhttp::async_write(stream, req, kTuple);
  // anyResponse stays false here, so Send may repeat the request if the connection was a reused
  // one.
  if (wec) {
    out.err = Error::Format("sending to {}: {}", ep.hostHeader, wec.message());
    co_return out;
  }
  bhttp::response_parser<bhttp::string_body> parser;
  // Reading stops with an error once the body passes this limit, so the peer can't make the string
  // grow without bound.
  parser.body_limit(options.maxBody);
  parser.header_limit(64 * 1024);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  out.anyResponse = read > 0 || parser.got_some();
  if (rec) {
    if (rec == bhttp::error::body_limit) {
      out.err =
          Error::Format("response from {} is larger than {} bytes", ep.hostHeader, options.maxBody);
    } else {
      out.err = Error::Format("reading from {}: {}", ep.hostHeader, rec.message());
    }
    co_return out;
  }
  auto& res = parser.get();
  out.response.status = static_cast<int>(res.result_int());
  // Repeated headers stay separate entries, in the order received.
  for (const auto& field : res) {
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.keepAlive = res.keep_alive();
  out.response.body = std::move(res.body());
  co_return out;
}

}  // namespace

asio::awaitable<Result<HttpResponse>> HttpClient::Send(HttpRequest request) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(request.method);
  req.target(request.target);
  req.version(11);
  req.set(bhttp::field::host, endpoint_.hostHeader);
  // set replaces a field of the same name, so a caller's header can override Host, and of two
  // equal names the last one stays.
  for (auto& [name, value] : request.headers) req.set(name, value);
  req.body() = std::move(request.body);
  // Computes Content-Length from the body, so it must come after the body is set.
  req.prepare_payload();
  req.keep_alive(true);

  auto caller = co_await asio::this_coro::executor;
  // Whether the caller's context has a pool of its own is settled once: its
  // connections are made on it and go back to it, the others are the
  // client's executor's. The pool itself is looked up again after every
  // suspension rather than kept across one.
  const bool local = local_ && local_->Get(caller) != nullptr;
  auto here = [&]() -> IdlePool* { return local ? local_->Get(caller) : nullptr; };
  // The second round doesn't look for an idle connection, so a run of stale ones can't use up the
  // attempts. req is left intact by the exchange and can be sent again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> conn = attempt == 0 ? takeIdle(here()) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      auto made = co_await connect(local ? caller : executor_);
      if (!made.ok()) co_return Result<HttpResponse>{{}, made.err};
      conn = std::move(made.value);
    }
    // Not a conditional expression: the compiler destroys a co_await's
    // result twice inside one.
    Exchange ex;
    if (conn->secure) {
      ex = co_await exchange(*conn->secure, conn->lowest(), conn->buffer, req, options_, endpoint_);
    } else {
      ex = co_await exchange(*conn->plain, conn->lowest(), conn->buffer, req, options_, endpoint_);
    }
    if (ex.err) {
      // A kept connection the peer has closed meanwhile: try once on a new one.
      if (reused && !ex.anyResponse) continue;
      co_return Result<HttpResponse>{{}, ex.err};
    }
    // A connection goes back where it was made: one of the caller's context
    // to its pool (the pool is this context's, as the connection is).
    if (ex.keepAlive) {
      if (!local) {
        giveBack(nullptr, std::move(conn));
      } else if (IdlePool* pool = here()) {
        giveBack(pool, std::move(conn));
      }
    }
    co_return Result<HttpResponse>{std::move(ex.response), {}};
  }
  // The loop returns before this point, since the second round never has a reused connection and
  // so can't continue; the coroutine still needs a final value.
  co_return Result<HttpResponse>{{}, Error("unreachable")};
}

}  // namespace lumatrace::clients::aws
