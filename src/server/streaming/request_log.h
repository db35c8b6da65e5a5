// The request log of the mutual-TLS listener: one line when a request
// ends (a WebSocket's after days), with its fields and duration.
#pragma once

#include <memory>

#include "logger/logger.h"
#include "server/http/http.h"

namespace lumatrace::server::streaming {

http::Handler serveHTTPWithLogs(http::Handler handler, std::shared_ptr<logger::Logger> logger);

}  // namespace lumatrace::server::streaming
