#include "server/http/router.h"

#include <boost/beast/http/field.hpp>
#include <vector>

namespace lumatrace::server::http {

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
    std::string location = clean;
    if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
    w.Header().set(boost::beast::http::field::location, location);
    if (r.Method == "GET" || r.Method == "HEAD") {
      w.Header().set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (r.Method == "GET") w.Write("<a href=\"" + location + "\">Moved Permanently</a>.\n\n");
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
