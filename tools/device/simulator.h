// The simulated device: one connection, records sent in turn at a chosen
// rate, every reply printed as one line.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "device/client.h"
#include "device/messages.h"

namespace lumatrace::clients::device {

struct SimulatorOptions {
  ClientOptions client;
  std::string vin;
  std::string deviceType = "vehicle_device";
  std::vector<RecordDescription> records;  // sent in turn; at least one
  int64_t count = 1;
  double rate = 0;  // messages per second; 0: the next as soon as the reply came
  std::chrono::milliseconds replyTimeout{5000};
  // Prefix of the txids, followed by "-<n>"; "<vin>-<unix seconds>" when empty.
  std::string txidPrefix;
};

struct SimulatorReport {
  int64_t sent = 0;
  int64_t acks = 0;
  int64_t errorReplies = 0;
};

// One line per reply on `out`:
//   ack txid=<txid> topic=<topic>
//   error txid=<txid> text="<error text>"
// An error ends the run early (connect, send, or no reply in time); the
// report says how far it got.
Result<SimulatorReport> RunSimulator(const SimulatorOptions& options, std::ostream& out);

// The line printed for one received frame.
std::string DescribeReply(const Frame& frame);

}  // namespace lumatrace::clients::device
