// A request router with exact paths and one catch-all, behaving like a
// standard library multiplexer: a path that is not in clean form (doubled
// slashes, "." or ".." elements) is redirected to its clean form first.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/http/http.h"

namespace lumatrace::server::http {

// The clean form of a URL path: rooted, no empty, "." or ".." elements, and
// a trailing slash kept when the original had one.
std::string CleanPath(std::string_view path);

class Router {
 public:
  // "/" is the catch-all; any other pattern matches only that exact path.
  void Handle(std::string pattern, Handler handler);

  // The router as a handler.
  Handler AsHandler() const;

  boost::asio::awaitable<void> Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  Handler fallback_;
};

}  // namespace lumatrace::server::http
