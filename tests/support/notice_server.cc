/*
 * Runs a small HTTP or HTTPS server on one background thread that drives an io_context. An accept
 * loop starts one coroutine per connection, which reads a single request, records it in the shared
 * State, wakes waiting callers and then acts as the current mode says. Test threads reach the same
 * State through SetMode, WaitFor and the getters, under its mutex. Coroutines hold State by
 * shared_ptr, so it lives as long as they do.
 */
#include "notice_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace lumatrace::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct NoticeServer::State {
  mutable std::mutex mu;
  std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  size_t connections = 0;
  Mode mode = Mode::kAnswer;
  unsigned status = 201;
  std::chrono::milliseconds delay{0};
};

namespace {

template <typename Stream>
asio::awaitable<void> serve(Stream stream, std::shared_ptr<NoticeServer::State> state) {
  try {
    // Only a TLS stream has a handshake; if constexpr keeps this call from being compiled for a
    // plain socket.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    }
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(stream, buffer, req, asio::use_awaitable);

    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[bhttp::field::authorization]);
    r.content_type = std::string(req[bhttp::field::content_type]);
    r.body = req.body();
    boost::system::error_code ec;
    // The error_code overload reports bad JSON through ec instead of throwing, so a request with
    // an empty or non-JSON body is still recorded and answered.
    r.json = boost::json::parse(r.body, ec);
    if (ec) r.json = nullptr;

    NoticeServer::Mode mode;
    unsigned status;
    std::chrono::milliseconds delay;
    {
      // The request is recorded and the settings are copied under one lock, released before the
      // next co_await; a later SetMode does not change how this request is answered.
      std::lock_guard lock(state->mu);
      state->requests.push_back(std::move(r));
      mode = state->mode;
      status = state->status;
      delay = state->delay;
    }
    state->arrived.notify_all();

    auto ex = co_await asio::this_coro::executor;
    if (mode == NoticeServer::Mode::kHold) {
      // Keeps the connection open until the server is torn down.
      asio::steady_timer forever(ex, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return;
    }
    if (mode == NoticeServer::Mode::kDelay) {
      asio::steady_timer wait(ex, delay);
      co_await wait.async_wait(asio::use_awaitable);
    }
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = R"({"id":"1","url":"http://example.invalid/1"})";
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::use_awaitable);
  } catch (const std::exception&) {
    // A client that gives up mid-request is part of what the tests do.
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                                 std::shared_ptr<NoticeServer::State> state) {
  while (true) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    {
      std::lock_guard lock(state->mu);
      // Counted at accept, before any TLS handshake or request, so this can exceed the number of
      // recorded requests.
      ++state->connections;
    }
    auto ex = s.get_executor();
    if (tls) {
      asio::co_spawn(ex, serve(asio::ssl::stream<tcp::socket>(std::move(s), *tls), state),
                     asio::detached);
    } else {
      asio::co_spawn(ex, serve(std::move(s), state), asio::detached);
    }
  }
}

}  // namespace

NoticeServer::NoticeServer(std::shared_ptr<asio::ssl::context> tls)
    : tls_(std::move(tls)),
      acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      state_(std::make_shared<State>()) {
  asio::co_spawn(ioc_, acceptLoop(acceptor_, tls_, state_), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

NoticeServer::~NoticeServer() {
  // The accept loop keeps work pending, so run() would not return by itself and joining first
  // would block. Held and delayed connections are not waited for.
  ioc_.stop();
  thread_.join();
}

void NoticeServer::SetMode(Mode mode, unsigned status, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->mode = mode;
  state_->status = status;
  state_->delay = delay;
}

std::string NoticeServer::URL() const {
  // The acceptor was bound to port 0, so the port the system chose is read back from it.
  return std::string(tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::vector<RecordedRequest> NoticeServer::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  // The predicate is checked before sleeping, so earlier requests count; on timeout the result may
  // hold fewer than n.
  state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
  return state_->requests;
}

std::vector<RecordedRequest> NoticeServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t NoticeServer::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

}  // namespace lumatrace::testing
