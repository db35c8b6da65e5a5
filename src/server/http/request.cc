/*
 * Splits request targets, looks up query parameters and writes plain-text error answers.
 * ParseTarget separates path from query and decodes only the path; QueryValue later decodes the
 * raw query pair by pair. Both split on separators before decoding, so an escaped '?' or '&' stays
 * part of the text it is in.
 */
#include <boost/beast/http/status.hpp>

#include "server/http/http.h"

namespace lumatrace::server::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape is kept as it is rather than
// refusing the request, so a path with a stray '%' still routes.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie within `s`: "%4" at the end stays as it is, "%41" becomes A. The result
    // is not scanned again, so "%2541" gives "%41".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::QueryValue(std::string_view name) const {
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = unescape(pair.substr(0, eq), true);
    if (key != name) continue;
    // For "a=1&a=2" the first match, 1, is returned. A name without '=' gives an empty string,
    // unlike the nullopt for a missing one.
    return eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

void ParseTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Absolute-form targets ("http://host/p") carry the path after the authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) == scheme) {
      // The search starts past the scheme so that its own slashes are not taken for the path.
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      break;
    }
  }
  size_t q = target.find('?');
  // '+' stands for a space only in a query, so a path keeps it.
  path = unescape(target.substr(0, q), false);
  rawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (s == "<unknown-status>") return {};
  return s;
}

void ErrorResponse(ResponseWriter& w, std::string_view text, int status) {
  w.Header().set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  // Stops browsers from guessing another type, such as HTML, from the text.
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace lumatrace::server::http
