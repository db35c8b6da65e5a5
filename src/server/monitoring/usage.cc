#include "server/monitoring/usage.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "metrics/registered.h"

namespace lumatrace::server::monitoring {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct UsageMetrics {
  std::shared_ptr<metrics::adapter::Gauge> tasks;
  std::shared_ptr<metrics::adapter::Gauge> memoryAllocated;
  std::shared_ptr<metrics::adapter::Gauge> memoryHeap;
  std::shared_ptr<metrics::adapter::Gauge> memoryStack;
  std::shared_ptr<metrics::adapter::Gauge> gcTotalPause;
  std::shared_ptr<metrics::adapter::Gauge> gcPausePerSecond;
  std::shared_ptr<metrics::adapter::Gauge> gcPerSecond;
};

void registerUsageMetrics(metrics::MetricCollector& c, UsageMetrics& m) {
  m.tasks =
      c.RegisterGauge({"num_tasks",
                       "The number of active concurrent tasks: connection coroutines plus threads.",
                       {}});
  m.memoryAllocated = c.RegisterGauge(
      {"memory_allocated_bytes", "The number of bytes the process has allocated on the heap.", {}});
  m.memoryHeap = c.RegisterGauge(
      {"memory_heap", "The number of bytes of heap space the process has allocated.", {}});
  m.memoryStack = c.RegisterGauge(
      {"memory_stack", "The number of bytes of stack space the process has allocated.", {}});
  m.gcTotalPause = c.RegisterGauge(
      {"gc_total_pause", "The number of ms paused in total for garbage collection.", {}});
  m.gcPausePerSecond = c.RegisterGauge(
      {"gc_pause_per_second", "The number of ms paused per second for garbage collection.", {}});
  m.gcPerSecond = c.RegisterGauge(
      {"gc_per_second", "The number of times the garbage collector runs per second.", {}});
}

metrics::Registered<UsageMetrics>& usageMetrics() {
  static metrics::Registered<UsageMetrics> metrics(registerUsageMetrics);
  return metrics;
}

// A "Name:   value kB" line of /proc/self/status, as a number; -1 when absent.
int64_t statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::strtoll(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

}  // namespace

int64_t ProcessThreads() { return std::max<int64_t>(statusField("Threads"), 0); }

namespace {

// One of tcmalloc's numeric properties, when tcmalloc is the allocator. It
// is looked up at run time so that the package links with or without it
// (sanitizer builds have their own allocator instead).
bool tcmallocProperty(const char* name, size_t& value) {
  using GetProperty = int (*)(const char*, size_t*);
  static auto* getProperty =
      reinterpret_cast<GetProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  return getProperty != nullptr && getProperty(name, &value) != 0;
}

}  // namespace

int64_t AllocatedHeapBytes() {
  if (size_t value = 0; tcmallocProperty("generic.current_allocated_bytes", value)) {
    return static_cast<int64_t>(value);
  }
  // A sanitizer's allocator keeps its own count; the C library's figures
  // would then read zero.
  using SanitizerCount = size_t (*)();
  static auto* sanitizerCount = reinterpret_cast<SanitizerCount>(
      ::dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes"));
  if (sanitizerCount != nullptr) return static_cast<int64_t>(sanitizerCount());
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

int64_t ReleaseFreeHeap(int64_t keep, int64_t most) {
  using ReleaseToSystem = void (*)(size_t);
  static auto* release =
      reinterpret_cast<ReleaseToSystem>(::dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseToSystem"));
  size_t free = 0;
  if (release == nullptr || !tcmallocProperty("tcmalloc.pageheap_free_bytes", free)) return 0;
  const int64_t excess = static_cast<int64_t>(free) - keep;
  if (excess <= 0) return 0;
  // In steps of a MiB: each step holds the allocator's page lock, which the
  // I/O threads need too, only for the pages it gives back.
  const int64_t target = std::min(excess, most);
  for (int64_t done = 0; done < target; done += kFreeHeapReleaseStep) {
    release(static_cast<size_t>(std::min(kFreeHeapReleaseStep, target - done)));
  }
  return target;
}

asio::awaitable<void> ReleaseFreeHeapPeriodically(std::chrono::milliseconds period, int64_t keep) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ReleaseFreeHeap(keep, kFreeHeapReleasePerPeriod);
  }
}

int64_t StackBytesInUse() {
  // The main thread's stack grows on demand and the kernel reports what it
  // holds. The other threads' stacks are fixed mappings made when the thread
  // starts, so each counts with the size it was given.
  int64_t mainStack = std::max<int64_t>(statusField("VmStk"), 0) * 1024;
  int64_t others = std::max<int64_t>(ProcessThreads() - 1, 0);
  size_t threadStack = 0;
  pthread_attr_t attr;
  if (::pthread_getattr_default_np(&attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &threadStack);
    ::pthread_attr_destroy(&attr);
  }
  return mainStack + others * static_cast<int64_t>(threadStack);
}

UsageSample SampleProcess(int64_t coroutineTasks) {
  UsageSample s;
  s.tasks = coroutineTasks + ProcessThreads();
  s.heapBytes = AllocatedHeapBytes();
  s.stackBytes = StackBytesInUse();
  // No garbage collector: no pauses and no collections, ever.
  return s;
}

UsageReporter::UsageReporter(metrics::MetricCollector& collector, Clock::time_point start)
    : last_(start) {
  usageMetrics().Ensure(&collector);
}

void UsageReporter::Report(const UsageSample& sample, Clock::time_point now) {
  const UsageMetrics& m = usageMetrics().Get();
  m.tasks->Set(sample.tasks, {});
  m.memoryAllocated->Set(sample.heapBytes, {});
  m.memoryHeap->Set(sample.heapBytes, {});
  m.memoryStack->Set(sample.stackBytes, {});
  m.gcTotalPause->Set(static_cast<int64_t>(sample.pauseTotalNs / 1000000), {});

  const auto elapsed = static_cast<uint64_t>(std::chrono::duration<double>(now - last_).count());
  last_ = now;
  // A report less than a second after the previous one has no rate; it is
  // skipped rather than divided by zero.
  if (lastPauseNs_ != 0 && elapsed > 0) {
    m.gcPausePerSecond->Set(
        static_cast<int64_t>((sample.pauseTotalNs - lastPauseNs_) / 1000000 / elapsed), {});
  }
  lastPauseNs_ = sample.pauseTotalNs;
  if (lastNumGC_ != 0 && elapsed > 0) {
    m.gcPerSecond->Set(static_cast<int64_t>(static_cast<double>(sample.numGC - lastNumGC_) /
                                            static_cast<double>(elapsed)),
                       {});
  }
  lastNumGC_ = sample.numGC;
}

asio::awaitable<void> ReportServerUsage(std::shared_ptr<metrics::MetricCollector> collector,
                                        UsageReportOptions options) {
  UsageReporter reporter(*collector, Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    // Reports keep to the period from the start, whatever a report costs.
    next += options.period;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    reporter.Report(SampleProcess(options.coroutineTasks ? options.coroutineTasks() : 0),
                    Clock::now());
    if (options.onTick) options.onTick();
  }
}

}  // namespace lumatrace::server::monitoring
