// Cost of one JSON log line of ten fields (strings, numbers, a nested map)
// written to /dev/null: the per-line price every logging call site pays.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logger/format.h"
#include "logger/logger.h"

namespace {

using namespace lumatrace::logger;

LogInfo tenFields(int64_t seq) {
  return LogInfo{
      {"vin", "00LSAMPLE0CAR0316"},
      {"txid", "b4c1e4f2-6d0a-4c57-9a8f-0b1f5d2a9e41"},
      {"record_type", "V"},
      {"socket_id", "c0ffee00-1234-4abc-8def-000000000042"},
      {"seq", seq},
      {"bytes", 1432},
      {"latency_ms", 12.75},
      {"reliable_ack", true},
      {"network_interface", "wifi"},
      {"device",
       LogObject{{"client_version", "2024.8.1"}, {"type", "vehicle_device"}, {"uptime_s", 86400}}},
  };
}

class JSONToDevNull {
 public:
  JSONToDevNull() : fd_(open("/dev/null", O_WRONLY)) {
    sink::SetOutputFd(fd_);
    logger_ = Logger::NewStructuredLogger("lumatrace", {}, nullptr).value;
    logger_->SetJSONFormatter(true);
  }
  ~JSONToDevNull() {
    sink::SetOutputFd(STDERR_FILENO);
    close(fd_);
  }
  const Logger& logger() const { return *logger_; }

 private:
  int fd_;
  std::shared_ptr<Logger> logger_;
};

// Lines are written by the sink's writer thread; should it fall behind, the
// share of lines dropped shows how much of the figure is the drop path.
void countDropped(benchmark::State& state, uint64_t dropped_before) {
  state.counters["dropped_share"] = static_cast<double>(sink::DroppedLines() - dropped_before) /
                                    static_cast<double>(state.iterations());
}

void BM_JSONLinePrebuiltFields(benchmark::State& state) {
  JSONToDevNull out;
  const LogInfo info = tenFields(42);
  const uint64_t dropped_before = sink::DroppedLines();
  for (auto _ : state) out.logger().ActivityLog("record_dispatched", info);
  countDropped(state, dropped_before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONLinePrebuiltFields);

void BM_JSONLineBuildingFields(benchmark::State& state) {
  JSONToDevNull out;
  int64_t seq = 0;
  const uint64_t dropped_before = sink::DroppedLines();
  for (auto _ : state) out.logger().ActivityLog("record_dispatched", tenFields(seq++));
  countDropped(state, dropped_before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONLineBuildingFields);

// Lines into a pipe that is read 4 KiB every 100 us (about 40 MB/s, less
// than the lines' rate): the cost on the logging thread when the output
// cannot keep up. The writer thread falls behind, the queue fills and
// ordinary lines are dropped; the share dropped is reported.
class JSONToSlowPipe {
 public:
  JSONToSlowPipe() {
    if (pipe(fds_) != 0) std::abort();
    reader_ = std::thread([this] {
      char buf[4096];
      while (read(fds_[0], buf, sizeof buf) > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    sink::SetOutputFd(fds_[1]);
    logger_ = Logger::NewStructuredLogger("lumatrace", {}, nullptr).value;
    logger_->SetJSONFormatter(true);
  }
  ~JSONToSlowPipe() {
    sink::SetOutputFd(STDERR_FILENO);  // waits for the queue to drain
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
  }
  const Logger& logger() const { return *logger_; }

 private:
  int fds_[2];
  std::thread reader_;
  std::shared_ptr<Logger> logger_;
};

void BM_JSONLineToSlowOutput(benchmark::State& state) {
  JSONToSlowPipe out;
  const LogInfo info = tenFields(42);
  const uint64_t dropped_before = sink::DroppedLines();
  for (auto _ : state) out.logger().ActivityLog("record_dispatched", info);
  state.counters["dropped_share"] = static_cast<double>(sink::DroppedLines() - dropped_before) /
                                    static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONLineToSlowOutput)->Iterations(200000);

// The formatting share of a line: merging the fields and building the JSON
// text, with no clock read, lock or write.
void BM_JSONFormatOnly(benchmark::State& state) {
  const LogInfo base{{"context", "lumatrace"}};
  const LogInfo info = tenFields(42);
  const LogValue activity(true);
  const format::LocalTime time = format::ToLocal(std::chrono::system_clock::now());
  std::vector<format::Field> fields;
  format::Buffer out;
  for (auto _ : state) {
    out.clear();
    format::MergeFields(base, info, "activity", &activity, fields);
    const format::Line line{Level::kInfo, "record_dispatched", time, 0, &fields};
    benchmark::DoNotOptimize(format::AppendLine(format::Layout::kJSON, line, out));
  }
  state.counters["line_bytes"] = static_cast<double>(out.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JSONFormatOnly);

// The floor under every line: one write(2) of a line of the same size to
// /dev/null, without any formatting or locking.
void BM_BareWriteOfSameSize(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY);
  const std::string line(430, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(write(fd, line.data(), line.size()));
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteOfSameSize);

// A debug line at the default info level: only the level comparison.
void BM_FilteredDebugLine(benchmark::State& state) {
  JSONToDevNull out;
  const LogInfo info = tenFields(42);
  for (auto _ : state) out.logger().Log(DEBUG, "record_trace", info);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredDebugLine);

}  // namespace

BENCHMARK_MAIN();
