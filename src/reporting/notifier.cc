/*
 * Delivers error notices over HTTP or HTTPS from one background thread. Construction parses the
 * host, prepares TLS when needed and starts the thread, which runs an io_context. Sending admits a
 * notice against the in-flight bound, encodes it on the caller's thread and spawns a coroutine
 * that resolves, connects, posts and reads the answer. The completion handler then records the
 * outcome and frees the slot. One mutex guards the counters and the closed flag; closing refuses
 * new notices first, then waits, then joins the thread.
 */
#include "reporting/notifier.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>

namespace lumatrace::reporting {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kNotifierName = "lumatrace-airbrake";
constexpr std::string_view kNotifierVersion = "0.1.0";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits the configured host into what a delivery needs, or returns an error naming the faulty
// part. For scheme https, the rest "h:8443/base/" and project 7, the host is "h", the port "8443"
// and the target "/base/api/v3/projects/7/notices"; trailing slashes of the path are dropped so
// that the target has no double slash.
Result<Notifier::Endpoint> parseHost(std::string_view host, int64_t projectID) {
  Notifier::Endpoint ep;
  const std::string scheme_end = "://";
  const size_t pos = host.find(scheme_end);
  if (pos == std::string_view::npos) {
    return {{},
            Error::Format("airbrake host {:?}: want an http:// or https:// address",
                          std::string(host))};
  }
  const std::string scheme = lower(host.substr(0, pos));
  if (scheme == "https") {
    ep.tls = true;
  } else if (scheme != "http") {
    return {
        {},
        Error::Format("airbrake host {:?}: unsupported scheme {:?}", std::string(host), scheme)};
  }
  std::string_view rest = host.substr(pos + scheme_end.size());
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);

  std::string_view hostpart = authority;
  std::string_view port;
  // An IPv6 literal contains colons itself, so it must be in brackets, and a port is looked for
  // only after the closing one. The brackets are not kept in the host, because the resolver takes
  // the bare address.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return {{}, Error::Format("airbrake host {:?}: malformed address", std::string(host))};
    }
    hostpart = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return {{}, Error::Format("airbrake host {:?}: malformed address", std::string(host))};
      }
      port = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostpart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (hostpart.empty()) {
    return {{}, Error::Format("airbrake host {:?}: no host name", std::string(host))};
  }
  // An empty port passes this check and gets the scheme's default below.
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return {{}, Error::Format("airbrake host {:?}: invalid port", std::string(host))};
  }
  ep.host = std::string(hostpart);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  ep.target = fmt::format("{}/api/v3/projects/{}/notices", path, projectID);
  return {std::move(ep), {}};
}

// Puts back the brackets that parseHost removed from an IPv6 literal, and leaves out the scheme's
// default port: with TLS, host "h" gives "h" for port 443 and "h:8443" for port 8443.
std::string hostHeader(const Notifier::Endpoint& ep) {
  const bool v6 = ep.host.find(':') != std::string::npos;
  const std::string h = v6 ? "[" + ep.host + "]" : ep.host;
  const bool default_port = ep.port == (ep.tls ? "443" : "80");
  return default_port ? h : h + ":" + ep.port;
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Sends the request and reads the answer on a connected stream, plain or TLS; get_lowest_layer
// reaches the TCP stream that holds the timer in both cases. Network errors, a timeout and an
// answer above the body limit leave as exceptions. Any status outside 200 to 299 returns false,
// redirects included, since they are not followed.
template <typename Stream>
asio::awaitable<bool> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                               std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The service answers with a small JSON document; anything larger is not
  // an answer we need to read whole.
  parser.body_limit(64 * 1024);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  const unsigned status = parser.get().result_int();
  co_return status >= 200 && status < 300;
}

// What one delivery needs, held by value so that the coroutine does not read the notifier's
// fields. The shared pointer keeps the TLS context alive as long as the delivery.
struct Delivery {
  Notifier::Endpoint endpoint;
  std::shared_ptr<asio::ssl::context> tls;
  std::string server_name;
  std::string key;
  std::chrono::milliseconds timeout;
  std::string body;
};

asio::awaitable<bool> deliver(Delivery d) {
  auto ex = co_await asio::this_coro::executor;
  // One absolute deadline covers all the steps, so time spent in one is no longer available to the
  // next.
  const auto deadline = std::chrono::steady_clock::now() + d.timeout;

  bhttp::request<bhttp::string_body> req{bhttp::verb::post, d.endpoint.target, 11};
  req.set(bhttp::field::host, hostHeader(d.endpoint));
  req.set(bhttp::field::user_agent, fmt::format("{}/{}", kNotifierName, kNotifierVersion));
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::authorization, "Bearer " + d.key);
  req.set(bhttp::field::connection, "close");
  req.body() = std::move(d.body);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();

  tcp::resolver resolver(ex);
  // The resolver has no deadline of its own; a timer cancels it.
  asio::steady_timer guard(ex, deadline);
  // Cancelling the timer also runs this handler, but with an error code; only a real expiry may
  // cancel the resolver.
  guard.async_wait([&resolver](const boost::system::error_code& ec) {
    if (!ec) resolver.cancel();
  });
  auto endpoints =
      co_await resolver.async_resolve(d.endpoint.host, d.endpoint.port, asio::use_awaitable);
  guard.cancel();

  if (!d.endpoint.tls) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await exchange(stream, req, deadline);
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, *d.tls);
  // The server name extension carries DNS names only, so it is left out for an IP literal.
  if (!isIPLiteral(d.server_name) &&
      !SSL_set_tlsext_host_name(stream.native_handle(), d.server_name.c_str())) {
    co_return false;
  }
  stream.set_verify_mode(asio::ssl::verify_peer);
  // The certificate must match server_name, which the TLS settings can make different from the
  // host connected to.
  stream.set_verify_callback(asio::ssl::host_name_verification(d.server_name));
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  beast::get_lowest_layer(stream).expires_at(deadline);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await exchange(stream, req, deadline);
}

std::string localHostname() {
  char buf[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut
  // short. A failure gives an empty hostname in the context.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

}  // namespace

Result<std::shared_ptr<Notifier>> Notifier::New(NotifierOptions options) {
  // The options are read here before they are moved into the notifier below.
  auto ep = parseHost(options.Host, options.ProjectID);
  if (ep.err) return {nullptr, ep.err};
  return {std::shared_ptr<Notifier>(new Notifier(std::move(options), std::move(ep.value))), {}};
}

Notifier::Notifier(NotifierOptions options, Endpoint endpoint)
    : options_(std::move(options)),
      endpoint_(std::move(endpoint)),
      work_(asio::make_work_guard(ioc_)) {
  context_ = NoticeContext{std::string(kNotifierName), std::string(kNotifierVersion),
                           options_.Environment, localHostname()};
  if (endpoint_.tls) {
    // A supplied context is used as it stands; the protocol minimum and the default roots apply
    // only to the one created here.
    if (options_.HTTPClient.TLS && options_.HTTPClient.TLS->context) {
      tls_ = options_.HTTPClient.TLS->context;
    } else {
      tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
      tls_->set_default_verify_paths();
    }
  }
  // Started last, once the context and TLS settings are in place. The work guard keeps run() from
  // returning while there is nothing to deliver.
  thread_ = std::thread([this] { ioc_.run(); });
}

// With a zero timeout this does not wait for deliveries: those still in flight are abandoned.
// After an earlier Close it does nothing.
Notifier::~Notifier() { Close(std::chrono::milliseconds(0)); }

// Takes a slot on success, which finished() must give back exactly once. With a bound of 64 and 64
// in flight, an ordinary notice is dropped while a critical one makes it 65. Once closed, both
// kinds are refused.
bool Notifier::admit(bool critical) {
  std::lock_guard lock(mu_);
  if (closed_ || (!critical && in_flight_ >= options_.MaxInFlight)) {
    ++stats_.Dropped;
    return false;
  }
  ++in_flight_;
  return true;
}

void Notifier::finished(bool ok) {
  std::lock_guard lock(mu_);
  --in_flight_;
  ++(ok ? stats_.Sent : stats_.Failed);
  if (in_flight_ == 0) idle_.notify_all();
}

bool Notifier::SendNoticeAsync(Notice notice) {
  // The severity text alone decides this, so a notice passed in directly as "critical" also gets
  // past the bound.
  const bool critical = notice.Severity == "critical";
  // Comes before the encoding, so a dropped notice costs little.
  if (!admit(critical)) return false;
  Delivery d;
  d.endpoint = endpoint_;
  d.tls = tls_;
  d.server_name = options_.HTTPClient.TLS && !options_.HTTPClient.TLS->server_name.empty()
                      ? options_.HTTPClient.TLS->server_name
                      : endpoint_.host;
  d.key = options_.ProjectKey;
  d.timeout = options_.HTTPClient.Timeout;
  d.body = EncodeNotice(notice, context_);
  // The handler runs on the notifier's thread, and an exception from the delivery counts as a
  // failure. Capturing `this` relies on the destructor joining that thread before the members go
  // away.
  asio::co_spawn(ioc_, deliver(std::move(d)),
                 [this](std::exception_ptr e, bool ok) { finished(!e && ok); });
  return true;
}

bool Notifier::NotifyCritical(const Error& err, SourceLocation where) {
  Notice n = NewNotice("error", err.message(), std::nullopt, where);
  n.Severity = "critical";
  return SendNoticeAsync(std::move(n));
}

Error Notifier::Close(std::chrono::milliseconds timeout) {
  size_t abandoned = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    // Set before the wait, so no new notice is admitted and the count can only fall. The wait
    // releases the mutex, which finished() needs in order to lower it.
    closed_ = true;
    idle_.wait_for(lock, timeout, [this] { return in_flight_ == 0; });
    abandoned = in_flight_;
  }
  // Without the guard, run() returns once no work is left. Deliveries still outstanding count as
  // work, so they need the stop() below, or the join would last until they end.
  work_.reset();
  if (abandoned > 0) ioc_.stop();
  if (thread_.joinable()) thread_.join();
  if (abandoned > 0) {
    return Error::Format("airbrake: close timed out after {} ms with {} notices in flight",
                         timeout.count(), abandoned);
  }
  return {};
}

NotifierStats Notifier::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace lumatrace::reporting
