// Per-message envelope work of the read loop: verifying and reading a
// received envelope, re-encoding it with the delivery time stamped, and
// writing the acknowledgement and error replies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"

namespace {

using namespace lumatrace::messages;

// A "V" message of the usual size: 332 payload bytes in a UUID-keyed envelope.
std::string TypicalEnvelope() {
  return zelvar::FlatbuffersStreamToBytes(
      "vehicle_device.00LSAMPLE0BENCH01", "V", "5b0b1b7e-2f6c-4c3a-9d1e-3f0a8c6b2d41",
      std::string(332, '\x2a'), 1700000000, "0c8d6a52-8f7e-4b1d-a2c3-7e9f1d5b4a60",
      "vehicle_device", "00LSAMPLE0BENCH01", 0);
}

void BM_StreamMessageFromBytes(benchmark::State& state) {
  const std::string bytes = TypicalEnvelope();
  for (auto _ : state) {
    auto message = StreamMessageFromBytes(bytes);
    benchmark::DoNotOptimize(message);
  }
  state.counters["envelope_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_StreamMessageFromBytes);

void BM_ReencodeWithDeliveryTime(benchmark::State& state) {
  const std::string bytes = TypicalEnvelope();
  for (auto _ : state) {
    auto message = StreamMessageFromBytes(bytes);
    message.value.SetDeliveredAt(std::chrono::system_clock::now());
    message.value.fsm.reset();
    std::string raw = message.value.ToBytes();
    benchmark::DoNotOptimize(raw);
  }
}
BENCHMARK(BM_ReencodeWithDeliveryTime);

void BM_AckToBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::string ack = StreamAckMessage{"5b0b1b7e-2f6c-4c3a-9d1e-3f0a8c6b2d41", "V", ""}.ToBytes();
    benchmark::DoNotOptimize(ack);
  }
}
BENCHMARK(BM_AckToBytes);

void BM_ErrorReplyToBytes(benchmark::State& state) {
  for (auto _ : state) {
    StreamMessage reply;
    reply.TXID = "5b0b1b7e-2f6c-4c3a-9d1e-3f0a8c6b2d41";
    reply.Payload = "incorrect message format";
    std::string bytes = reply.ToBytes();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ErrorReplyToBytes);

}  // namespace

BENCHMARK_MAIN();
