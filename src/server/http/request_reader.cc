#include "server/http/request_reader.h"

namespace lumatrace::server::http {

namespace bhttp = boost::beast::http;

boost::system::error_code HeaderReader::Put(RequestParser& parser,
                                            boost::beast::flat_buffer& buffer) {
  if (parser.is_header_done()) return {};
  parser.header_limit(limit_ - taken_);
  boost::system::error_code ec;
  const size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  taken_ += static_cast<uint32_t>(used);
  if (ec && ec != bhttp::error::need_more) return ec;
  if (parser.is_header_done()) {
    if (taken_ > limit_) return bhttp::error::header_limit;
    return {};
  }
  // Unfinished: everything read so far is header. The parser may not say
  // so itself: with no end of the header in sight it keeps asking for more.
  if (taken_ + buffer.size() >= limit_) return bhttp::error::header_limit;
  return bhttp::error::need_more;
}

}  // namespace lumatrace::server::http
