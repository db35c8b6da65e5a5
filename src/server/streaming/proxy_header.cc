#include "server/streaming/proxy_header.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumatrace::server::streaming {
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Result<proxy::Header> failed(Error err) { return {proxy::Header{}, std::move(err)}; }

Error readError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return Error("PROXY header: EOF");
  return Error::Format("PROXY header: {}", ec.message());
}

asio::awaitable<std::optional<std::string>> clientAddress(std::shared_ptr<logger::Logger> logger,
                                                          Clock::duration limit,
                                                          tcp::socket& socket, std::string peer) {
  auto header = co_await ReadProxyHeader(socket, limit);
  if (header.err.Is(ErrClosedBeforeProxyHeader)) {
    logger->Log(logger::DEBUG, "proxy_header_error",
                {{"error", header.err.message()}, {"remote_ip", peer}});
    co_return std::nullopt;
  }
  if (header.err) {
    logger->ErrorLog("proxy_header_error", header.err, {{"remote_ip", peer}});
    co_return std::nullopt;
  }
  if (!header.value.source) co_return peer;
  co_return proxy::Format(*header.value.source);
}

}  // namespace

const Error ErrClosedBeforeProxyHeader("PROXY header: EOF before any byte");

asio::awaitable<Result<proxy::Header>> ReadProxyHeader(tcp::socket& socket, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), limit);
  // Bytes are peeked at first: the client's handshake may follow the header
  // in the same segment and must stay on the socket. Once the parser has
  // seen them, bytes that are only a prefix of a header are taken off, so
  // that the next peek waits for new bytes (or the peer's end) instead of
  // returning the same ones.
  std::array<char, proxy::kMaxHeaderBytes> buf;
  size_t taken = 0;
  for (;;) {
    auto peeked =
        co_await (socket.async_receive(asio::buffer(buf.data() + taken, buf.size() - taken),
                                       tcp::socket::message_peek, kTuple) ||
                  timer.async_wait(kTuple));
    if (peeked.index() == 1) co_return failed(Error("PROXY header: timed out"));
    auto [ec, n] = std::get<0>(peeked);
    if (ec == asio::error::eof && taken == 0) co_return failed(ErrClosedBeforeProxyHeader);
    if (ec) co_return failed(readError(ec));

    auto parsed = proxy::Parse(std::string_view(buf.data(), taken + n));
    if (parsed.status == proxy::Status::kInvalid) co_return failed(Error(parsed.error));
    // Complete: the rest of the header; otherwise all that was peeked. Either
    // way the bytes are there already and the read does not wait.
    const size_t take = parsed.status == proxy::Status::kComplete ? parsed.consumed - taken : n;
    auto [rec, got] =
        co_await asio::async_read(socket, asio::buffer(buf.data() + taken, take), kTuple);
    if (rec) co_return failed(readError(rec));
    taken += take;
    if (parsed.status == proxy::Status::kComplete) {
      co_return Result<proxy::Header>{std::move(parsed.header), {}};
    }
  }
}

http::AcceptHook ProxyProtocolHook(std::shared_ptr<logger::Logger> logger, Clock::duration limit) {
  if (!logger) logger = logger::Logger::Discard();
  return [logger = std::move(logger), limit](tcp::socket& socket, std::string peer) {
    return clientAddress(logger, limit, socket, std::move(peer));
  };
}

}  // namespace lumatrace::server::streaming
