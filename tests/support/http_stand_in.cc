#include "http_stand_in.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace lumatrace::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Compares exactly, so lowerName must be lower-case, as serve stores the names. The first match
// wins, and a missing header looks the same as an empty one.
std::string StandInRequest::Header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return {};
}

struct HttpStandIn::State {
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<StandInRequest> requests;
  std::vector<std::thread> workers;
};

namespace {

void serve(std::shared_ptr<HttpStandIn::State> state, tcp::socket socket) {
  // Short receive timeouts so that a kept connection notices the stop.
  struct timeval tv {
    0, 100 * 1000
  };
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Kept across requests: a read may take in bytes of the next request, which the next parser then
  // needs.
  beast::flat_buffer buffer;
  while (!state->stopping) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(8 << 20);
    beast::error_code ec;
    bhttp::read(socket, buffer, parser, ec);
    if (ec == beast::error::timeout || ec == asio::error::would_block ||
        ec == asio::error::try_again) {
      if (parser.got_some()) return;
      continue;
    }
    if (ec) return;
    auto& req = parser.get();
    StandInRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    for (const auto& f : req) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      in.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    in.body = req.body();
    {
      // The request is recorded before the handler runs, and the lock ends first, so a handler may
      // call Requests or Count without deadlock. Handlers of different connections can run at the
      // same time.
      std::lock_guard lock(state->mu);
      state->requests.push_back(in);
    }
    StandInResponse out = state->handler(in);
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(out.status), 11};
    res.set(bhttp::field::content_type, out.contentType);
    res.body() = std::move(out.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    bhttp::write(socket, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

HttpStandIn::HttpStandIn(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  acceptor_ = std::thread([state = state_] {
    while (!state->stopping) {
      beast::error_code ec;
      tcp::socket socket(state->ioc);
      state->acceptor.accept(socket, ec);
      if (ec || state->stopping) break;
      std::lock_guard lock(state->mu);
      state->workers.emplace_back(serve, state, std::move(socket));
    }
  });
}

HttpStandIn::~HttpStandIn() {
  state_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  {
    beast::error_code ec;
    tcp::socket wake(state_->ioc);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // No worker can be added once this thread has ended, so the swap below gets them all.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mu);
    workers.swap(state_->workers);
  }
  // Joined without the mutex, which a worker still needs to record a request.
  for (auto& w : workers) w.join();
}

std::vector<StandInRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t HttpStandIn::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

size_t HttpStandIn::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->workers.size();
}

}  // namespace lumatrace::testing
