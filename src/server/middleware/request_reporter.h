// The HTTP half of error reporting: failed requests and 5xx answers of
// wrapped handlers become notices carrying the request. Everything else a
// reporter does comes from reporting::Reporter, so one object serves both the
// HTTP listeners and the layers below them.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/source_location.h"
#include "reporting/notice.h"
#include "reporting/reporter.h"
#include "server/http/http.h"
#include "server/middleware/wrapped_response_writer.h"

namespace lumatrace::server::middleware {

class RequestReporter : public reporting::Reporter {
 public:
  using reporting::Reporter::Reporter;

  // A failed request; the notice carries the request and the caller's frame.
  void ReportError(const http::Request& request, const Error& err,
                   SourceLocation where = SourceLocation::current()) const;

  // Calls `next` with a recording writer and reports a 5xx answer with its
  // body, status, duration and headers. The answer itself is unchanged.
  http::Handler WithReporting(http::Handler next) const;

  // Message = the response body; Params "status_code", "duration_ms" and
  // every response header with the list of its values.
  reporting::Notice httpAirbrakeMessage(const http::Request& request, WrappedResponseWriter& w,
                                        SourceLocation where = SourceLocation::current()) const;
};

// The request details of a notice: method, the URL rebuilt from the Host
// header and the target (https when the request came over TLS), User-Agent
// and the peer address.
reporting::NoticeRequest RequestDetails(const http::Request& request);

}  // namespace lumatrace::server::middleware
