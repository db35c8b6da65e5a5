// The periodic process usage report: task count, allocator and stack figures
// and the garbage-collection gauges, set on the collector once a period.
//
// The process has no garbage collector, so the collection figures it reads
// are zero for its whole life. The gauges exist all the same, because the
// dashboards built on them expect the names; by the report's own rule the two
// per-second rates are never set while no collection has happened.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "metrics/metrics.h"

namespace lumatrace::server::monitoring {

inline constexpr std::chrono::milliseconds kDefaultUsageReportPeriod{60000};

// What one report reads from the process.
struct UsageSample {
  int64_t tasks = 0;          // concurrent tasks: connection coroutines plus threads
  int64_t heapBytes = 0;      // bytes of allocated heap objects
  int64_t stackBytes = 0;     // bytes of stack in use
  uint64_t pauseTotalNs = 0;  // total collection pause since start
  uint64_t numGC = 0;         // collections since start
};

// Threads of the process, from /proc/self/status; 0 when unreadable.
int64_t ProcessThreads();

// Bytes the allocator holds for live objects: tcmalloc's own figure when it
// is the process allocator, a sanitizer's when one runs, else what the C
// library's allocator reports.
int64_t AllocatedHeapBytes();

// Stack in use: the main thread's stack plus the stacks of the other threads.
int64_t StackBytesInUse();

// A sample of this process; `coroutineTasks` is added to the threads.
UsageSample SampleProcess(int64_t coroutineTasks);

// Sets the seven usage gauges from successive samples. Kept apart from the
// loop so that the rate rules can be followed sample by sample.
class UsageReporter {
 public:
  explicit UsageReporter(metrics::MetricCollector& collector,
                         std::chrono::steady_clock::time_point start);
  void Report(const UsageSample& sample, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point last_;
  uint64_t lastPauseNs_ = 0;
  uint64_t lastNumGC_ = 0;
};

struct UsageReportOptions {
  std::chrono::milliseconds period = kDefaultUsageReportPeriod;
  // Live coroutines the caller can count (the connections' tasks).
  std::function<int64_t()> coroutineTasks;
  // Called after each report: the application gauges.
  std::function<void()> onTick;
};

// Free memory the allocator may keep for reuse. Beyond it, free pages are
// given back to the system: after a burst of connections, the handshakes'
// transient buffers (some 30 KiB each while in flight) leave whole pages
// free that tcmalloc, with nothing freed afterwards, would otherwise hold
// for as long as the process lives, about 10 KiB per idle connection.
inline constexpr int64_t kKeepFreeHeapBytes = 8 << 20;
inline constexpr std::chrono::milliseconds kFreeHeapCheckPeriod{1000};
// At most this much is given back per period, a MiB at a time: giving back
// hundreds of MiB in one call held the allocator's lock long enough to stall
// every I/O thread for 150 ms.
inline constexpr int64_t kFreeHeapReleasePerPeriod = 16 << 20;
inline constexpr int64_t kFreeHeapReleaseStep = 1 << 20;

// Gives free pages back to the system when the allocator holds more than
// `keep` bytes of them, about `most` bytes at most (tcmalloc gives back
// whole free spans); returns how many it asked to give back (0 when within
// the allowance or the allocator is not tcmalloc).
int64_t ReleaseFreeHeap(int64_t keep, int64_t most);

// ReleaseFreeHeap(keep, kFreeHeapReleasePerPeriod) once a period, for as
// long as the executor runs.
boost::asio::awaitable<void> ReleaseFreeHeapPeriodically(std::chrono::milliseconds period,
                                                         int64_t keep);

// Registers the gauges and reports once a period, the first time one period
// after the start, for as long as the executor runs.
boost::asio::awaitable<void> ReportServerUsage(std::shared_ptr<metrics::MetricCollector> collector,
                                               UsageReportOptions options);

}  // namespace lumatrace::server::monitoring
