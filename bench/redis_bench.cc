// The Redis back-end's costs: the codec's encode of a PUBLISH of a 600-byte
// payload plus the parse of its reply, and one pipelined client connection
// publishing to a local redis-server (REDIS_BENCH_ADDR, e.g.
// 127.0.0.1:6379; the benchmark is skipped without it).
//
// Heap allocations are counted with a replaced global operator new and
// reported per operation ("allocs_per_op").

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "alloc_count.h"
#include "datastore/redis/client.h"
#include "datastore/redis/resp.h"

namespace {

namespace redis = lumatrace::datastore::redis;
namespace asio = boost::asio;

void BM_CodecPublishRoundTrip(benchmark::State& state) {
  const std::string payload(600, 'p');
  const std::string channel = "tel_V_{00LSAMPLE1CAR0001}";
  const std::string reply = ":3\r\n";
  std::string out;
  redis::Parser parser;
  redis::Reply r;
  // Steady state: the buffers have grown once.
  redis::AppendCommand(out, {"PUBLISH", channel, payload});
  uint64_t before = lumatrace::bench::ThreadAllocations();
  for (auto _ : state) {
    out.clear();
    redis::AppendCommand(out, {"PUBLISH", channel, payload});
    size_t consumed = 0;
    auto status = parser.Parse(reply, r, consumed);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(lumatrace::bench::ThreadAllocations() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_CodecPublishRoundTrip);

// `inflight` publishers share one connection; each awaits its reply before
// sending the next, as the producer does per record. With `here` 1 the
// publishers run on a one-thread context, as the server's I/O threads do, and
// the connection is driven on it; with 0 on a context Asio may run from
// several threads, so every command is handed to the client's own thread and
// its reply posted back: the peer figure in the same run.
void BM_PipelinedPublish(benchmark::State& state) {
  const char* addr = std::getenv("REDIS_BENCH_ADDR");
  if (!addr) {
    state.SkipWithError("REDIS_BENCH_ADDR is not set");
    return;
  }
  redis::ClientOptions options;
  options.Addrs = {addr};
  options.PoolSize = 1;
  auto client = redis::Client::Create(options, nullptr);
  if (!client.ok()) {
    state.SkipWithError(client.err.message().c_str());
    return;
  }
  const std::string payload(600, 'p');
  const int inflight = static_cast<int>(state.range(0));
  const bool here = state.range(1) != 0;
  auto io = here ? std::make_unique<asio::io_context>(1) : std::make_unique<asio::io_context>();
  constexpr int kPerRound = 20000;
  int64_t failed = 0;
  for (auto _ : state) {
    std::atomic<int> left{kPerRound};
    int running = inflight;
    for (int i = 0; i < inflight; ++i) {
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            while (left.fetch_sub(1) > 0) {
              std::vector<std::string_view> args(3);
              args[0] = "PUBLISH";
              args[1] = "tel_V_{00LSAMPLE1CAR0001}";
              args[2] = payload;
              auto r =
                  co_await client.value->ExecuteViews(std::move(args), std::chrono::seconds(5));
              if (!r.ok()) ++failed;
            }
            // The connection's reader keeps the context busy: stop it.
            if (--running == 0) io->stop();
          },
          asio::detached);
    }
    io->restart();
    io->run();
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
  state.counters["failed"] = static_cast<double>(failed);
  // The connections of `io` are closed with it, before the client.
  io.reset();
}
BENCHMARK(BM_PipelinedPublish)
    ->ArgNames({"inflight", "here"})
    ->ArgsProduct({{1, 16, 64, 256}, {1, 0}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
