// A socket manager on a WebSocket that never connected, for the tests of
// what a manager guarantees without a device.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "server/streaming/socket.h"

namespace lumatrace::server::streaming_test {

inline std::shared_ptr<streaming::SocketManager> detachedManager(
    boost::asio::io_context& io, boost::asio::ssl::context& tls, const std::string& id,
    std::chrono::nanoseconds writeWait = streaming::kWriteWait) {
  auto options = std::make_shared<streaming::SocketOptions>();
  options->writeWait = writeWait;
  auto identity = std::make_shared<telemetry::RequestIdentity>();
  identity->DeviceID = "VIN1";
  auto logger = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  auto m = streaming::NewSocketManager(streaming::RequestContext{}, identity, nullptr,
                                       std::make_unique<streaming::WebSocket>(io, tls), options,
                                       logger.value);
  m->assignSocketID(id);
  return m;
}

}  // namespace lumatrace::server::streaming_test
