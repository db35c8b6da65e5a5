// A StatsD client over UDP. Callers only append text lines to a buffer under
// a short lock; a background thread of the client sends full buffers as
// datagrams, flushes the partial one every flush period, connects (and
// reconnects) to the server and reports its own trouble on standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/adapter/adapter.h"

namespace lumatrace::metrics::adapter::statsd {

struct ClientOptions {
  std::string address;  // host:port
  std::string prefix;   // put in front of every metric name as it is
  // How often a partly filled buffer is sent; 100 ms when zero or less.
  std::chrono::milliseconds flush_period{100};
  // The largest datagram sent: lines are grouped up to this many bytes, which
  // keeps a datagram within one Ethernet frame.
  size_t max_packet_size = 1432;
  // Full buffers waiting for the sender. When the sender falls behind, a
  // datagram is dropped and counted rather than letting callers wait.
  size_t send_queue_capacity = 10;
  // Sent buffers kept for reuse, so that steady traffic does not allocate.
  size_t buffer_pool_capacity = 20;
  // How often lost datagrams are reported (only when there were some).
  std::chrono::milliseconds lost_report_interval{std::chrono::minutes(1)};
  // How long to wait after a failed connection attempt before the next.
  std::chrono::milliseconds retry_timeout{std::chrono::seconds(5)};
  // Receives each "[STATSD] ..." line, without its newline. By default the
  // line goes to standard error behind a "year/month/day hh:mm:ss " prefix.
  // Called from the client's thread.
  std::function<void(std::string_view)> error_log;
};

class Client {
 public:
  // Starts the background thread. Does not contact the server: the address
  // is resolved when the first datagram is ready.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "name:value|c"; nothing for 0.
  void Incr(std::string_view name, int64_t value, Labels labels);
  // "name:value|g"; a negative value is sent after a line setting 0, since
  // a signed value on its own would be read as a change.
  void Gauge(std::string_view name, int64_t value, Labels labels);
  // "name:+value|g" or "name:-value|g".
  void GaugeDelta(std::string_view name, bool negative, uint64_t magnitude, Labels labels);
  // "name:value|ms".
  void Timing(std::string_view name, int64_t value, Labels labels);

  // Sends what is buffered, stops the background thread and waits for it.
  // Later updates are ignored. Safe to call more than once.
  void Close();

  std::chrono::milliseconds flush_period() const { return options_.flush_period; }
  // Datagrams dropped because the send queue was full, since the start.
  uint64_t lost_packets() const;

 private:
  enum class Style { kPlain, kSigned, kZeroFirst };

  void append(std::string_view name, Labels labels, std::string_view type, bool negative,
              uint64_t magnitude, Style style);
  void appendLine(std::string_view name, Labels labels, std::string_view value,
                  std::string_view type);
  // Queues the first `length` bytes of the buffer as one datagram and keeps
  // the rest as the start of the next one. False when the queue was full and
  // the datagram was dropped.
  bool flushLocked(size_t length);
  void run();
  void sendDatagram(const std::string& datagram);
  bool connectToServer();
  void logError(std::string_view line) const;

  ClientOptions options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::string buf_;
  // Swapped whole with the sender's batch, so that neither reallocates.
  std::vector<std::string> queue_;
  std::vector<std::string> pool_;
  uint64_t lost_period_ = 0;
  uint64_t lost_overall_ = 0;
  bool closing_ = false;

  // Used by the background thread only.
  int fd_ = -1;
  std::chrono::steady_clock::time_point next_connect_{};

  std::once_flag close_once_;
  std::thread thread_;
};

}  // namespace lumatrace::metrics::adapter::statsd
