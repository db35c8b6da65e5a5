// Acknowledgement routing: records whose delivery a back-end confirmed come
// in on one channel from every connection, and each is answered on the
// connection that sent it, if that connection still lives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "server/streaming/socket_registry.h"
#include "telemetry/producer.h"

namespace lumatrace::server::streaming {

// Which record types are acknowledged only once a back-end has confirmed
// them, and which back-end that is. The one place that decides it: the read
// loop leaves those records unanswered, the acknowledgement task answers them.
class ReliableAcks {
 public:
  ReliableAcks() = default;
  explicit ReliableAcks(std::map<std::string, std::string> sourceByType)
      : sources_(sourceByType.begin(), sourceByType.end()) {}

  bool Deferred(std::string_view txType) const { return sources_.contains(txType); }
  // The confirming back-end; empty for a type that is acknowledged at once.
  std::string SourceOf(std::string_view txType) const {
    auto it = sources_.find(txType);
    return it == sources_.end() ? std::string() : it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> sources_;
};

// The acknowledgement task. It is shared by every connection and every
// confirming back-end, which waits for it to take each record: it must
// never wait on one connection. A record is answered only on the connection
// that made it (the same socket id and the same connection generation).
class AckRouter {
 public:
  AckRouter(std::shared_ptr<telemetry::AckChannel> channel,
            std::shared_ptr<SocketRegistry> registry, ReliableAcks reliable,
            metrics::MetricCollector* collector);

  // Runs until the channel closes.
  boost::asio::awaitable<void> Run() const;

 private:
  void route(const std::shared_ptr<const telemetry::Record>& record) const;

  std::shared_ptr<telemetry::AckChannel> channel_;
  std::shared_ptr<SocketRegistry> registry_;
  ReliableAcks reliable_;
};

}  // namespace lumatrace::server::streaming
