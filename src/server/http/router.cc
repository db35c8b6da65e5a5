#include "server/http/router.h"

#include <boost/beast/http/field.hpp>
#include <vector>

namespace lumatrace::server::http {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreservedOrSubDelim(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The cleaned path is decoded, so it can hold any byte the client escaped:
// CR/LF, controls, quotes, '%', '?', '#'. Re-encoding everything but the
// path characters keeps the header value printable ASCII and makes the
// Location decode back to exactly the path it names.
std::string encodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c == '/' || isUnreservedOrSubDelim(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// The query is repeated as sent, escapes and all; only bytes that could
// never stand in a URL (and would end the href or the header) are encoded.
std::string encodeQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (unsigned char c : query) {
    if (c == '/' || c == '?' || c == '%' || isUnreservedOrSubDelim(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// The encoded location is free of quotes and brackets, but a query's '&'
// still needs its entity to stand in an attribute.
std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  if (out.empty()) return "/";
  // Like the standard multiplexer: a trailing slash (or a final "." / "..",
  // which name a directory) survives cleaning.
  bool dirLike = path.back() == '/' || path.ends_with("/.") || path.ends_with("/..");
  if (dirLike) out.push_back('/');
  return out;
}

void Router::Handle(std::string pattern, Handler handler) {
  if (pattern == "/") {
    fallback_ = std::move(handler);
  } else {
    exact_[std::move(pattern)] = std::move(handler);
  }
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { return Serve(w, r); };
}

boost::asio::awaitable<void> Router::Serve(ResponseWriter& w, const Request& r) const {
  std::string clean = CleanPath(r.Path);
  if (clean != r.Path && r.Method != "CONNECT") {
    std::string location = encodePath(clean);
    if (!r.RawQuery.empty()) {
      location.push_back('?');
      location += encodeQuery(r.RawQuery);
    }
    w.Header().set(boost::beast::http::field::location, location);
    if (r.Method == "GET" || r.Method == "HEAD") {
      w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (r.Method == "GET") {
        std::string body = "<a href=\"";
        body += escapeHtml(location);
        body += "\">Moved Permanently</a>.\n\n";
        w.Write(body);
      }
    } else {
      w.WriteHeader(301);
    }
    co_return;
  }
  if (auto it = exact_.find(r.Path); it != exact_.end()) {
    co_await it->second(w, r);
    co_return;
  }
  if (fallback_) {
    co_await fallback_(w, r);
    co_return;
  }
  ErrorResponse(w, "404 page not found", 404);
}

}  // namespace lumatrace::server::http
