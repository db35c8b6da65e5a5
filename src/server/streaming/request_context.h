// What a connection is known by, taken from its upgrade request once: its
// socket id (a UUID the device may choose), the device's identity from its
// verified client certificate, and the request fields of its log lines.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "logger/logger.h"
#include "server/http/http.h"
#include "telemetry/record.h"

namespace lumatrace::server::streaming {

// Per-connection context of the WebSocket endpoint: the upgraded request.
// Keyed like a context map would be, so other fields can join it.
enum class contextKeyType : int { request = 1 };
struct RequestContext {
  http::Request* request = nullptr;  // under contextKeyType::request
};

// The connection's request information and UUID; see the "X-TXID" rule.
std::pair<logger::LogInfo, boost::uuids::uuid> buildRequestContext(const RequestContext& context);

// A UUID in any of its accepted text forms (canonical, braced, "urn:uuid:"
// prefixed, 32 bare hex digits); none otherwise.
std::optional<boost::uuids::uuid> ParseUUID(std::string_view text);
boost::uuids::uuid NewRandomUUID();

Result<http::X509Ptr> extractCertFromHeaders(const http::Request& request);
Result<std::shared_ptr<telemetry::RequestIdentity>> extractIdentityFromConnection(
    const http::Request& request);

// The first value of a request header; empty when there is none.
std::string HeaderValue(const http::Request& r, std::string_view name);
// ASCII text compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace lumatrace::server::streaming
