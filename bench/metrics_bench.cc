// Cost of a metric update on the per-message path: a labelled Prometheus
// counter increment on an existing series, and a StatsD counter increment.
// Heap allocations are counted with a replaced global operator new and
// reported per operation ("allocs_per_op").

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "alloc_count.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/statsd/statsd.h"

namespace {

using namespace lumatrace::metrics::adapter;

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(lumatrace::bench::ThreadAllocations() - before),
                         benchmark::Counter::kAvgIterations);
}

prometheus::Registry& benchRegistry() {
  static prometheus::Registry registry;
  return registry;
}

std::shared_ptr<Counter> prometheusCounter() {
  static prometheus::Collector collector(benchRegistry());
  static auto counter =
      collector.RegisterCounter({"bench_records_total", "Records.", {"record_type"}});
  return counter;
}

// All threads update the same series: the contended case.
void BM_PrometheusCounterIncSameSeries(benchmark::State& state) {
  auto counter = prometheusCounter();
  const std::string type = "V";
  counter->Inc({{"record_type", type}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter->Inc({{"record_type", type}});
  reportAllocations(state, before);
}
BENCHMARK(BM_PrometheusCounterIncSameSeries)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Each thread updates a series of its own among many existing ones.
void BM_PrometheusCounterIncOwnSeries(benchmark::State& state) {
  auto counter = prometheusCounter();
  const std::string type = "type_" + std::to_string(state.thread_index());
  for (int i = 0; i < 100; ++i) counter->Inc({{"record_type", "other_" + std::to_string(i)}});
  counter->Inc({{"record_type", type}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter->Inc({{"record_type", type}});
  reportAllocations(state, before);
}
BENCHMARK(BM_PrometheusCounterIncOwnSeries)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Two labels given in the other order than registered.
void BM_PrometheusCounterIncTwoLabelsReordered(benchmark::State& state) {
  static prometheus::Collector collector(benchRegistry());
  static auto counter =
      collector.RegisterCounter({"bench_pairs_total", "Pairs.", {"record_type", "vin"}});
  const std::string type = "alerts";
  const std::string vin = "00LSAMPLE0CAR0000";
  counter->Inc({{"vin", vin}, {"record_type", type}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter->Inc({{"vin", vin}, {"record_type", type}});
  reportAllocations(state, before);
}
BENCHMARK(BM_PrometheusCounterIncTwoLabelsReordered);

// A UDP socket on loopback that nobody reads: sends succeed and the kernel
// drops what does not fit its buffer, which is all the client needs.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Sink() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

void BM_StatsdCounterInc(benchmark::State& state) {
  static Sink sink;
  static statsd::Collector collector([] {
    statsd::ClientOptions options;
    options.address = sink.address();
    options.prefix = "lumatrace.";
    options.flush_period = std::chrono::milliseconds(100);
    options.error_log = [](std::string_view) {};
    return options;
  }());
  static auto counter = collector.RegisterCounter({"records", "", {"record_type"}});
  const std::string type = "V";
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter->Inc({{"record_type", type}});
  reportAllocations(state, before);
}
BENCHMARK(BM_StatsdCounterInc)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
