// Reading one HTTP request off a connection, its header held to one
// allowance in all. The parser's own limit bounds only what it has not
// parsed yet: the fields it has taken are forgotten, and its read loop gives
// it a fresh allowance after every read. A header sent in many small lines
// would pass any limit, and one long line sent in pieces would be buffered
// without end; a field that reaches 64 KiB makes the parser throw. So the
// header is fed to the parser here, against what is left of the allowance,
// and only the body is read by the library's loop.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>

namespace lumatrace::server::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The header half, without I/O: what a connection has read goes in, and it
// says whether the header is done, needs more bytes, or is refused.
class HeaderReader {
 public:
  explicit HeaderReader(uint32_t limit) : limit_(limit) {}

  // Parses what `buffer` holds and takes the parsed bytes off it. Success:
  // the header is done (what follows it stays in `buffer`); need_more: read
  // more and call again; any other error refuses the request
  // (header_limit when it is over the allowance).
  boost::system::error_code Put(RequestParser& parser, boost::beast::flat_buffer& buffer);

 private:
  uint32_t limit_;
  uint32_t taken_ = 0;
};

// Reads one request: the header through a HeaderReader, then the body (the
// parser's body limit applies). end_of_stream when the peer closed before a
// byte of it.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> ReadRequest(Stream& stream,
                                                              boost::beast::flat_buffer& buffer,
                                                              RequestParser& parser,
                                                              uint32_t headerLimit) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  constexpr size_t kReadSize = 16 * 1024;
  HeaderReader header(headerLimit);
  for (;;) {
    if (buffer.size() > 0) {
      boost::system::error_code ec = header.Put(parser, buffer);
      if (!ec) break;
      if (ec != bhttp::error::need_more) co_return ec;
    }
    // As the library's own loop reads: small for a small buffer, so that a
    // connection waiting for its request holds little.
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(boost::beast::read_size(buffer, kReadSize)), kTuple);
    buffer.commit(n);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return parser.got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
  if (parser.is_done()) co_return boost::system::error_code();
  auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
  co_return ec;
}

}  // namespace lumatrace::server::http
