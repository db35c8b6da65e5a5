// The requests of every listener come from anyone who can reach its port.
// The header reader must take any bytes, cut anywhere, under the listeners'
// own limits: never throw (an exception here ends an I/O thread), never
// accept a header longer than its allowance, and never hold more of one
// than that while it waits for the rest.
//
// Input: one byte choosing the listener's limit, two bytes of a run length
// and one of its position and letter, then the request. The run, spliced
// into the request, lets a short input reach header lines of every length
// around the limits; the request's own bytes also choose where it is cut.
#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "server/http/request_reader.h"
#include "server/http/server.h"

namespace http = lumatrace::server::http;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t limits[] = {http::kOperatorHeaderLimit, http::kDeviceHeaderLimit,
                             http::kMaxHeaderLimit, 256};
  const uint32_t limit = limits[data[0] % 4];
  const size_t run = (size_t{data[1]} << 8 | data[2]) + (data[0] & 0x80 ? 0x10000 : 0);
  const char letter = "aZ0 \t:\r\n,;"[data[3] % 10];
  std::string request(reinterpret_cast<const char*>(data + 4), size - 4);
  const size_t at = request.empty() ? 0 : data[3] % (request.size() + 1);
  request.insert(at, run, letter);

  http::RequestParser parser;
  parser.body_limit(64 * 1024);
  http::HeaderReader header(limit);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec = bhttp::error::need_more;
  size_t fed = 0;
  // Pieces of 1 to 4096 bytes, their sizes taken from the input itself.
  for (size_t i = 0; fed < request.size() && ec == bhttp::error::need_more; ++i) {
    const size_t piece =
        1 + (static_cast<unsigned char>(request[i % request.size()]) * 17 + i) % 4096;
    const size_t n = std::min(piece, request.size() - fed);
    auto space = buffer.prepare(n);
    std::memcpy(space.data(), request.data() + fed, n);
    buffer.commit(n);
    fed += n;
    ec = header.Put(parser, buffer);
    // Waiting for the rest of a header never holds more than its allowance.
    if (ec == bhttp::error::need_more && buffer.size() >= limit) __builtin_trap();
  }
  if (ec) return 0;
  if (!parser.is_header_done()) __builtin_trap();

  // What an accepted header holds fits the allowance, and copies into the
  // handler's request as the server copies it.
  size_t held = parser.get().method_string().size() + parser.get().target().size();
  bhttp::fields copy;
  for (const auto& f : parser.get().base()) {
    held += f.name_string().size() + f.value().size();
    copy.insert(f.name_string(), f.value());
  }
  if (held > limit) __builtin_trap();

  // The body, as the library's read loop feeds it.
  while (!parser.is_done() && buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return 0;
    if (used == 0) break;
  }
  if (parser.is_done() && parser.get().body().size() > 64 * 1024) __builtin_trap();
  return 0;
}
