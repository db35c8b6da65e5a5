// The back-end ("producer") contract and the types every back-end and the
// record pipeline share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace lumatrace::telemetry {

class Record;
class Producer;

// Names a back-end: "logger", "kinesis", "pubsub", "redis", "mqtt".
using Dispatcher = std::string;

// Record type -> the producers that receive it, in configured order.
using DispatchRules = std::unordered_map<std::string, std::vector<std::shared_ptr<Producer>>>;

// Carries records whose delivery a back-end confirmed, to the one
// acknowledgement task. Created with capacity 0: every hand-over waits until
// the acknowledgement task takes the record.
using AckChannel = boost::asio::experimental::concurrent_channel<void(
    boost::system::error_code, std::shared_ptr<const Record>)>;

class Producer {
 public:
  virtual ~Producer() = default;

  // Delivers what the back-end still buffers and releases its client,
  // finishing by `deadline` at the latest (what is undelivered then is
  // reported, not waited for). Called once, from the stop path, when the
  // connections have ended.
  virtual boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline) = 0;

  // Delivers one record. Completes when the producer has handled it; never
  // fails towards the caller (failures are reported and counted by the
  // producer). Called concurrently from many connections, each awaiting it on
  // its own executor; a producer whose client has threads of its own
  // completes the awaitable by posting back to that executor, so no I/O
  // thread is ever blocked.
  virtual boost::asio::awaitable<void> Produce(std::shared_ptr<const Record> record) = 0;
};

}  // namespace lumatrace::telemetry
