// The load generator: many device connections, each keeping a window of
// messages in flight (or sending on an open-loop schedule), measured by the
// time from send to acknowledgement.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/client.h"
#include "device/messages.h"

namespace lumatrace::clients::device {

// What the connections speak: the vehicle protocol (stream envelopes over a
// WebSocket, answered with acknowledgements) or MQTT 3.1.1, publishing each
// record's payload at QoS 1 and counting the broker's PUBACK as the
// acknowledgement, for comparing the server with a broker.
enum class LoadProtocol { kWebSocket, kMqtt };

struct LoadOptions {
  ClientOptions client;
  LoadProtocol protocol = LoadProtocol::kWebSocket;
  // MQTT: records are published to "<prefix>/<vin>/<record type>".
  std::string mqttTopicPrefix = "vehicles";
  std::string vin;
  std::string deviceType = "vehicle_device";
  std::vector<RecordDescription> records;  // sent in turn; at least one

  int64_t connections = 10;
  int64_t window = 1;  // closed loop: unanswered messages per connection
  std::chrono::seconds duration{10};
  // Messages per connection; unbounded within the duration when unset.
  std::optional<int64_t> countPerConnection;
  // Open loop: total messages per second over all connections, sent on
  // schedule whatever the replies; 0 means closed loop.
  double targetRate = 0;
  int64_t threads = 1;
  double connectRate = 500;  // new connections per second
  // Hold the connections open without sending until the duration ends, for
  // measuring what an idle connection costs the server.
  bool idle = false;
  // Set: the figures count only messages due after every connection should
  // be open (the connect span at connectRate) plus this long, so that the
  // handshakes of the start and what they delay stay out of them; the
  // earlier messages are sent and answered all the same. Sending then goes
  // on for `duration` after that point. Unset: everything counts.
  std::optional<std::chrono::seconds> warmup;
  // How long to wait for outstanding replies after sending stops.
  std::chrono::milliseconds drainTimeout{5000};
};

// What the connections of a run counted; each I/O thread keeps its own and
// the report adds them up.
struct LoadCounts {
  int64_t established = 0;
  int64_t failed = 0;
  std::string firstError;
  int64_t sent = 0;
  int64_t acks = 0;
  int64_t errorReplies = 0;
  int64_t skipped = 0;  // open loop: sends dropped at the in-flight cap

  void Add(const LoadCounts& other) {
    established += other.established;
    failed += other.failed;
    if (firstError.empty()) firstError = other.firstError;
    sent += other.sent;
    acks += other.acks;
    errorReplies += other.errorReplies;
    skipped += other.skipped;
  }
};

struct LoadReport : LoadCounts {
  double seconds = 0;  // first send to last acknowledgement
  double acksPerSecond = 0;
  double p50Ms = 0, p99Ms = 0, p999Ms = 0, maxMs = 0;
};

// Runs to completion on threads of its own; returns when every connection
// has finished or the duration plus the drain and connect time has passed.
Result<LoadReport> RunLoad(const LoadOptions& options);

// A host is loopback when it is "localhost" or a loopback address literal.
// Names are not resolved, so a name that happens to point at loopback still
// counts as remote.
bool IsLoopbackHost(const std::string& host);

}  // namespace lumatrace::clients::device
