// Our Prometheus registry against prometheus-cpp core, doing the same work
// in one binary: a labelled counter increment on an existing series (1 and 4
// threads at once), the first update of a new series, a summary observation
// and the text exposition of 1,000 series. Heap allocations per operation
// come from the replaced global operator new ("allocs_per_op").
//
// Rows named Ours_* and Cpp_* go through the same adapter interface that
// every call site uses (`Inc(Labels)` with the label values as views), so
// they compare what a message would pay with either registry behind the
// collector. The Cpp adapter below is the thinnest one that keeps our
// behaviour: the series cap (SeriesCap, as the StatsD collector uses it),
// then the label map prometheus-cpp selects a series by, then Family::Add.
// The CppLib_* rows take parts of that path away to show where its time
// goes: a label map built once outside the loop, and a series handle held
// by the caller (the floor, which the adapter cannot reach without keeping
// its own index from label values to series).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/series_cap.h"

namespace {

namespace adapter = lumatrace::metrics::adapter;
namespace ours = lumatrace::metrics::adapter::prometheus;
namespace cpp = ::prometheus;

void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(lumatrace::bench::ThreadAllocations() - before),
                         benchmark::Counter::kAvgIterations);
}

cpp::Labels toMap(adapter::Labels labels) {
  cpp::Labels map;
  for (const adapter::Label& label : labels) {
    map.emplace(std::string(label.name), std::string(label.value));
  }
  return map;
}

// The collector's counter and timer on prometheus-cpp core.
class CppCounter final : public adapter::Counter {
 public:
  CppCounter(cpp::Family<cpp::Counter>& family, size_t max_series)
      : family_(family), cap_(max_series, {}, [] {}) {}
  void Add(int64_t value, adapter::Labels labels) override {
    if (value > 0) series(labels).Increment(static_cast<double>(value));
  }
  void Inc(adapter::Labels labels) override { series(labels).Increment(); }

 private:
  cpp::Counter& series(adapter::Labels labels) {
    std::vector<adapter::Label> scratch;
    return family_.Add(toMap(cap_.Admit(labels, scratch)));
  }
  cpp::Family<cpp::Counter>& family_;
  adapter::SeriesCap cap_;
};

class CppTimer final : public adapter::Timer {
 public:
  CppTimer(cpp::Family<cpp::Summary>& family, size_t max_series)
      : family_(family), cap_(max_series, {}, [] {}) {}
  void Observe(int64_t value, adapter::Labels labels) override {
    std::vector<adapter::Label> scratch;
    family_.Add(toMap(cap_.Admit(labels, scratch)), cpp::Summary::Quantiles{})
        .Observe(static_cast<double>(value));
  }

 private:
  cpp::Family<cpp::Summary>& family_;
  adapter::SeriesCap cap_;
};

// One of each, shared by all benchmark threads, as the process-wide
// registry is shared by all I/O threads.
struct Ours {
  ours::Registry registry;
  ours::Collector collector{registry};
  std::shared_ptr<adapter::Counter> records =
      collector.RegisterCounter({"bench_records_total", "Records.", {"record_type"}});
  std::shared_ptr<adapter::Counter> dispatched = collector.RegisterCounter(
      {"bench_dispatched_total", "Dispatched.", {"record_type", "dispatcher"}});
  std::shared_ptr<adapter::Timer> latency =
      collector.RegisterTimer({"bench_latency_ms", "Latency.", {"record_type"}});
};

struct Cpp {
  cpp::Registry registry;
  cpp::Family<cpp::Counter>& records_family =
      cpp::BuildCounter().Name("bench_records_total").Help("Records.").Register(registry);
  cpp::Family<cpp::Counter>& dispatched_family =
      cpp::BuildCounter().Name("bench_dispatched_total").Help("Dispatched.").Register(registry);
  cpp::Family<cpp::Summary>& latency_family =
      cpp::BuildSummary().Name("bench_latency_ms").Help("Latency.").Register(registry);
  CppCounter records{records_family, adapter::kDefaultMaxSeriesPerMetric};
  CppCounter dispatched{dispatched_family, adapter::kDefaultMaxSeriesPerMetric};
  CppTimer latency{latency_family, adapter::kDefaultMaxSeriesPerMetric};
};

Ours& ourFixture() {
  static Ours* fixture = new Ours();
  return *fixture;
}
Cpp& cppFixture() {
  static Cpp* fixture = new Cpp();
  return *fixture;
}

// A record type as it arrives: a view into the decoded message.
const std::string kRecordType = "V";
const std::string kDispatcher = "kinesis";

// --- increment on an existing series ---------------------------------------
// All threads hit one series, as every connection does for its record type.

void IncExisting(benchmark::State& state, adapter::Counter& counter) {
  counter.Inc({{"record_type", kRecordType}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter.Inc({{"record_type", kRecordType}});
  reportAllocations(state, before);
}

void BM_Ours_IncExisting(benchmark::State& state) { IncExisting(state, *ourFixture().records); }
void BM_Cpp_IncExisting(benchmark::State& state) { IncExisting(state, cppFixture().records); }
BENCHMARK(BM_Ours_IncExisting)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Cpp_IncExisting)->Threads(1)->Threads(4)->UseRealTime();

// The streaming server's counter: two labels per update.
void IncExistingTwoLabels(benchmark::State& state, adapter::Counter& counter) {
  counter.Inc({{"record_type", kRecordType}, {"dispatcher", kDispatcher}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter.Inc({{"record_type", kRecordType}, {"dispatcher", kDispatcher}});
  reportAllocations(state, before);
}

void BM_Ours_IncExistingTwoLabels(benchmark::State& state) {
  IncExistingTwoLabels(state, *ourFixture().dispatched);
}
void BM_Cpp_IncExistingTwoLabels(benchmark::State& state) {
  IncExistingTwoLabels(state, cppFixture().dispatched);
}
BENCHMARK(BM_Ours_IncExistingTwoLabels)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Cpp_IncExistingTwoLabels)->Threads(1)->Threads(4)->UseRealTime();

// prometheus-cpp with the label map already built: Family::Add alone.
void BM_CppLib_FamilyAddPrebuiltMap(benchmark::State& state) {
  cpp::Family<cpp::Counter>& family = cppFixture().records_family;
  const cpp::Labels labels{{"record_type", kRecordType}};
  family.Add(labels).Increment();
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) family.Add(labels).Increment();
  reportAllocations(state, before);
}
BENCHMARK(BM_CppLib_FamilyAddPrebuiltMap)->Threads(1)->Threads(4)->UseRealTime();

// prometheus-cpp with the series handle held: the increment alone.
void BM_CppLib_HandleHeld(benchmark::State& state) {
  cpp::Counter& series = cppFixture().records_family.Add({{"record_type", kRecordType}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) series.Increment();
  reportAllocations(state, before);
}
BENCHMARK(BM_CppLib_HandleHeld)->Threads(1)->Threads(4)->UseRealTime();

// --- first update of a new series --------------------------------------------
// Every iteration uses a label value not seen before. Each repetition starts
// from an empty registry with a cap far above the iteration count, so that
// every update creates a series rather than folding.

constexpr int64_t kNewSeries = 50'000;
constexpr size_t kRoomyCap = 1 << 20;

// Writes "vin_<n>" into `buf` and returns a view of it: the label value
// costs no allocation of its own.
std::string_view nthValue(char (&buf)[32], uint64_t n) {
  buf[0] = 'v', buf[1] = 'i', buf[2] = 'n', buf[3] = '_';
  auto end = std::to_chars(buf + 4, buf + sizeof(buf), n).ptr;
  return {buf, static_cast<size_t>(end - buf)};
}

void BM_Ours_NewSeries(benchmark::State& state) {
  ours::Registry registry;
  lumatrace::metrics::CollectorSettings settings;
  settings.MaxSeriesPerMetric = kRoomyCap;
  ours::Collector collector(registry, settings);
  auto counter = collector.RegisterCounter({"bench_new_total", "New.", {"vin"}});
  char buf[32];
  uint64_t n = 0;
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter->Inc({{"vin", nthValue(buf, n++)}});
  reportAllocations(state, before);
}
void BM_Cpp_NewSeries(benchmark::State& state) {
  cpp::Registry registry;
  auto& family = cpp::BuildCounter().Name("bench_new_total").Help("New.").Register(registry);
  CppCounter counter(family, kRoomyCap);
  char buf[32];
  uint64_t n = 0;
  // SeriesCap allocates its table on the first labelled update; keep that
  // out of the figure, as ours allocates its index at registration.
  counter.Inc({{"vin", "warm"}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) counter.Inc({{"vin", nthValue(buf, n++)}});
  reportAllocations(state, before);
}
BENCHMARK(BM_Ours_NewSeries)->Iterations(kNewSeries);
BENCHMARK(BM_Cpp_NewSeries)->Iterations(kNewSeries);

// --- summary observation on an existing series -------------------------------

void Observe(benchmark::State& state, adapter::Timer& timer) {
  int64_t value = 0;
  timer.Observe(value, {{"record_type", kRecordType}});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) timer.Observe(++value & 1023, {{"record_type", kRecordType}});
  reportAllocations(state, before);
}

void BM_Ours_SummaryObserve(benchmark::State& state) { Observe(state, *ourFixture().latency); }
void BM_Cpp_SummaryObserve(benchmark::State& state) { Observe(state, cppFixture().latency); }
BENCHMARK(BM_Ours_SummaryObserve)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Cpp_SummaryObserve)->Threads(1)->Threads(4)->UseRealTime();

// prometheus-cpp with the summary handle held.
void BM_CppLib_SummaryHandleHeld(benchmark::State& state) {
  cpp::Summary& series =
      cppFixture().latency_family.Add({{"record_type", kRecordType}}, cpp::Summary::Quantiles{});
  double value = 0;
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) series.Observe(value += 1);
  reportAllocations(state, before);
}
BENCHMARK(BM_CppLib_SummaryHandleHeld)->Threads(1)->Threads(4)->UseRealTime();

// One fresh summary without objectives (how every timer is registered)
// taking N observations: the cost per observation and the heap it keeps,
// for N of 1,000, 10,000 and 100,000. A figure that grows with N is an
// update whose cost depends on how much traffic came before it.
template <class Observe>
void summaryFresh(benchmark::State& state, Observe&& observe) {
  size_t heap_before = mallinfo2().uordblks;
  uint64_t before = lumatrace::bench::ThreadAllocations();
  int64_t value = 0;
  for (auto _ : state) observe(++value & 1023);
  reportAllocations(state, before);
  state.counters["heap_bytes_per_op"] = benchmark::Counter(
      static_cast<double>(mallinfo2().uordblks - heap_before), benchmark::Counter::kAvgIterations);
}

void BM_Ours_SummaryFresh(benchmark::State& state) {
  ours::Registry registry;
  ours::Collector collector(registry);
  auto timer = collector.RegisterTimer({"bench_fresh_ms", "Fresh.", {}});
  timer->Observe(0, {});
  summaryFresh(state, [&](int64_t v) { timer->Observe(v, {}); });
}
void BM_CppLib_SummaryFresh(benchmark::State& state) {
  cpp::Summary summary{cpp::Summary::Quantiles{}};
  summary.Observe(0);
  summaryFresh(state, [&](int64_t v) { summary.Observe(static_cast<double>(v)); });
}
[[maybe_unused]] const bool kSummaryFreshRegistered = [] {
  for (int64_t n : {1'000, 10'000, 100'000}) {
    const std::string suffix = "/observations:" + std::to_string(n);
    benchmark::RegisterBenchmark(("BM_Ours_SummaryFresh" + suffix).c_str(), BM_Ours_SummaryFresh)
        ->Iterations(n);
    benchmark::RegisterBenchmark(("BM_CppLib_SummaryFresh" + suffix).c_str(),
                                 BM_CppLib_SummaryFresh)
        ->Iterations(n);
  }
  return true;
}();

// --- text exposition of 1,000 series -----------------------------------------
// Ten counter families of 100 series each, two labels per series (a record
// type and a dispatcher), as the server's own families look.

constexpr int kFamilies = 10;
constexpr int kSeriesPerFamily = 100;

template <class Update>
void fillThousand(Update&& update) {
  for (int f = 0; f < kFamilies; ++f) {
    for (int s = 0; s < kSeriesPerFamily; ++s) {
      update(f, "type_" + std::to_string(s), "dispatcher_" + std::to_string(s % 5),
             int64_t{s} * 37 + f);
    }
  }
}

void BM_Ours_Expose1000(benchmark::State& state) {
  ours::Registry registry;
  ours::Collector collector(registry);
  std::vector<std::shared_ptr<adapter::Counter>> counters;
  for (int f = 0; f < kFamilies; ++f) {
    counters.push_back(collector.RegisterCounter({"bench_family_" + std::to_string(f) + "_total",
                                                  "A family.",
                                                  {"record_type", "dispatcher"}}));
  }
  fillThousand([&](int f, const std::string& type, const std::string& dispatcher, int64_t v) {
    counters[f]->Add(v, {{"record_type", type}, {"dispatcher", dispatcher}});
  });
  size_t bytes = 0;
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) {
    std::string body = registry.Expose();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportAllocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}
void BM_Cpp_Expose1000(benchmark::State& state) {
  cpp::Registry registry;
  std::vector<cpp::Family<cpp::Counter>*> families;
  for (int f = 0; f < kFamilies; ++f) {
    families.push_back(&cpp::BuildCounter()
                            .Name("bench_family_" + std::to_string(f) + "_total")
                            .Help("A family.")
                            .Register(registry));
  }
  fillThousand([&](int f, const std::string& type, const std::string& dispatcher, int64_t v) {
    families[f]
        ->Add({{"record_type", type}, {"dispatcher", dispatcher}})
        .Increment(static_cast<double>(v));
  });
  const cpp::TextSerializer serializer;
  size_t bytes = 0;
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) {
    std::ostringstream out;
    serializer.Serialize(out, registry.Collect());
    std::string body = std::move(out).str();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  reportAllocations(state, before);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Ours_Expose1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cpp_Expose1000)->Unit(benchmark::kMicrosecond);

// The same awkward metrics in both registries, for `promtool check metrics`:
// a help text with a backslash and a newline, and label values with quotes,
// a backslash, a newline and a byte that is not UTF-8 (as a device may send).
// promtool stops at the first fault, so prometheus-cpp's exposition is
// written twice: once with the awkward help text only and once with the
// awkward label values only.
void writeExpositions(const std::string& dir) {
  const std::string plain_help = "Records.";
  const std::string awkward_help = "Records, counted per \\ type\nand dispatcher.";
  const std::vector<std::string> plain_values = {"V", "T"};
  const std::vector<std::string> awkward_values = {"V", "say \"hi\"", "a\\b", "two\nlines",
                                                   "bad\xff"
                                                   "byte"};

  ours::Registry registry;
  ours::Collector collector(registry);
  auto counter = collector.RegisterCounter({"bench_records_total", awkward_help, {"record_type"}});
  auto timer = collector.RegisterTimer({"bench_handling_seconds", "Handling.", {"record_type"}});
  for (const std::string& value : awkward_values) {
    counter->Add(3, {{"record_type", value}});
    timer->Observe(40, {{"record_type", value}});
  }
  std::ofstream(dir + "/ours.txt") << registry.Expose();

  auto writeCpp = [&](const std::string& file, const std::string& help,
                      const std::vector<std::string>& values) {
    cpp::Registry cpp_registry;
    auto& cpp_counter =
        cpp::BuildCounter().Name("bench_records_total").Help(help).Register(cpp_registry);
    auto& cpp_timer =
        cpp::BuildSummary().Name("bench_handling_seconds").Help("Handling.").Register(cpp_registry);
    for (const std::string& value : values) {
      cpp_counter.Add({{"record_type", value}}).Increment(3);
      cpp_timer.Add({{"record_type", value}}, cpp::Summary::Quantiles{}).Observe(40);
    }
    std::ofstream out(dir + "/" + file);
    cpp::TextSerializer().Serialize(out, cpp_registry.Collect());
  };
  writeCpp("prometheus-cpp-help.txt", awkward_help, plain_values);
  writeCpp("prometheus-cpp-labels.txt", plain_help, awkward_values);
}

}  // namespace

// With --write-expositions=DIR, writes the expositions above into DIR and
// runs no benchmark.
int main(int argc, char** argv) {
  constexpr std::string_view kWrite = "--write-expositions=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kWrite)) {
      writeExpositions(std::string(arg.substr(kWrite.size())));
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
