// Cost of turning one received vehicle-data message into a record, and of its
// JSON form, next to the protobuf library's own parse, serialise and JSON
// printer for the same payload. Heap allocations are counted with a replaced
// global operator new and reported per iteration ("allocs").
#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "logger/logger.h"
#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_data.pb.h"
#include "telemetry/json.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace {

// One process-wide count: the replaced operators below add to it, and each benchmark reads it just
// before its loop and again in reportAllocations. Allocations on other threads count too, while
// direct calls to malloc do not. Relaxed order is enough because only the total matters and no
// other data is published through it.
std::atomic<uint64_t> gAllocations{0};

void* countedAlloc(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for exhaustion here, whereas operator new must
  // return a non-null pointer even for size zero; hence the request for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* countedAlignedAlloc(std::size_t size, std::align_val_t align) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc requires in C11: 100
  // bytes at alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replacements hold for the whole program, not just this source. The new and delete forms
// belong together: every block comes from malloc or aligned_alloc, so it has to go back through
// free.
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlignedAlloc(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Memory from aligned_alloc is released by plain free, so the aligned forms need no separate path
// and can ignore the alignment.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace lt = lumatrace::telemetry;
namespace vd = ::telemetry::vehicle_data;

constexpr char kDeviceID[] = "00LSAMPLE0CAR0001";
// The text before the dot equals the device type given to the envelopes in sample(), and the rest
// repeats kDeviceID; change them together.
constexpr char kSenderID[] = "vehicle_device.00LSAMPLE0CAR0001";

// A typical vehicle-data message: 20 signals of the common kinds, one of them
// a location text and one a number in scientific notation, as vehicles send.
vd::Payload samplePayload() {
  vd::Payload p;
  p.set_vin(kDeviceID);
  p.mutable_created_at()->set_seconds(1700000000);
  // With the seconds above this makes 1700000000.123, that is 2023-11-14T22:13:20.123Z, so the
  // timestamp has a fractional part to handle.
  p.mutable_created_at()->set_nanos(123000000);
  // Appends one datum and hands back its value for the caller to fill. The pointer belongs to p,
  // so it must not be deleted or outlive p.
  auto add = [&](vd::Field key) {
    vd::Datum* d = p.add_data();
    d->set_key(key);
    return d->mutable_value();
  };
  add(vd::VehicleSpeed)->set_string_value("65.5");
  add(vd::Odometer)->set_string_value("12345.678");
  add(vd::Soc)->set_string_value("78.91234");
  add(vd::PackVoltage)->set_string_value("398.7");
  add(vd::PackCurrent)->set_string_value("-12.3");
  add(vd::Location)->set_string_value("(40.512345 N, 101.234567 W)");
  add(vd::Gear)->set_shift_state_value(vd::ShiftStateD);
  add(vd::DetailedChargeState)->set_detailed_charge_state_value(vd::DetailedChargeStateCharging);
  add(vd::BatteryLevel)->set_double_value(77.5);
  add(vd::EstBatteryRange)->set_double_value(231.04);
  add(vd::InsideTemp)->set_double_value(21.5);
  add(vd::OutsideTemp)->set_float_value(9.25f);
  add(vd::VehicleName)->set_string_value("Road Runner");
  add(vd::Locked)->set_boolean_value(true);
  add(vd::DoorState)->mutable_door_value()->set_trunkrear(true);
  add(vd::TpmsPressureFl)->set_string_value("2.875");
  add(vd::TpmsPressureFr)->set_string_value("2.9");
  add(vd::Version)->set_string_value("2024.8.7 a1b2c3d4e5f6");
  add(vd::LateralAcceleration)->set_string_value("1.2345e-2");
  add(vd::GpsHeading)->set_int_value(270);
  return p;
}

// Inputs shared by the benchmarks, kept as serialised bytes so that a loop starts from what would
// arrive over the wire.
struct Sample {
  std::string payload;
  std::string envelope;
  // The same message with one field this server does not know, which sends it
  // down the full decode path.
  std::string envelopeWithUnknownField;
  std::shared_ptr<lt::BinarySerializer> serializer;
};

// Built on the first call and kept for the life of the process; it is deliberately not destroyed.
// Benchmarks call it before they read gAllocations, otherwise the first one to run would be
// charged for building it.
const Sample& sample() {
  static const Sample* s = [] {
    auto* out = new Sample();
    out->payload = samplePayload().SerializeAsString();
    out->envelope = lumatrace::messages::zelvar::FlatbuffersStreamToBytes(
        kSenderID, "V", "6c1b2f0e-5d3a-4c8e-9b7a-2f1e0d9c8b7a", out->payload, 1700000000,
        "3e9a8b7c-6d5e-4f3a-2b1c-0d9e8f7a6b5c", "vehicle_device", kDeviceID, 0);
    vd::Payload unknown = samplePayload();
    // Field 99 as a varint adds three bytes: the tag 99 * 8 + 0 = 792 takes two (98 06 in hex) and
    // the value 1 takes one. Serialising keeps unknown fields, so they reach the envelope.
    unknown.GetReflection()->MutableUnknownFields(&unknown)->AddVarint(99, 1);
    out->envelopeWithUnknownField = lumatrace::messages::zelvar::FlatbuffersStreamToBytes(
        kSenderID, "V", "6c1b2f0e-5d3a-4c8e-9b7a-2f1e0d9c8b7a", unknown.SerializeAsString(),
        1700000000, "3e9a8b7c-6d5e-4f3a-2b1c-0d9e8f7a6b5c", "vehicle_device", kDeviceID, 0);
    // Uses the same device and sender constants as the envelopes, so the identity and the message
    // agree.
    auto identity = std::make_shared<lt::RequestIdentity>(
        lt::RequestIdentity{kDeviceID, kSenderID, "2024.8.7"});
    out->serializer = lt::NewBinarySerializer(identity, std::make_shared<lt::DispatchRules>(),
                                              lumatrace::logger::Logger::Discard());
    return out;
  }();
  return *s;
}

// Takes the count read just before the loop; anything allocated between that reading and this call
// is charged to the iterations. kAvgIterations divides by their number, so 5000 allocations over
// 1000 iterations show as 5. The two sizes are reported undivided.
void reportAllocations(benchmark::State& state, uint64_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(gAllocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  state.counters["payload_bytes"] = static_cast<double>(sample().payload.size());
  state.counters["envelope_bytes"] = static_cast<double>(sample().envelope.size());
}

// The record is destroyed at the end of each iteration, so the time covers freeing it as well as
// making it.
void BM_NewRecord(benchmark::State& state) {
  const Sample& s = sample();
  const bool transmit = state.range(0) != 0;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto r =
        lt::NewRecord(s.serializer, s.envelope, "0b6f9a8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b", transmit);
    if (!r.ok()) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value->PayloadBytes.data());
  }
  reportAllocations(state, before);
}
// Registers two runs, transmit_json:0 and transmit_json:1, which differ only in the flag passed to
// NewRecord.
BENCHMARK(BM_NewRecord)->ArgName("transmit_json")->Arg(0)->Arg(1);

// What a back-end that reads the decoded message adds: the decode that the
// wire fast path put off.
void BM_NewRecordThenGetProtoMessage(benchmark::State& state) {
  const Sample& s = sample();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto r = lt::NewRecord(s.serializer, s.envelope, "0b6f9a8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b", false);
    // A fresh record each time makes every iteration pay for the decode. The difference from
    // BM_NewRecord with transmit_json:0 is the price of that decode.
    benchmark::DoNotOptimize(r.value->GetProtoMessage());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_NewRecordThenGetProtoMessage);

// Does the same work as BM_NewRecordThenGetProtoMessage but on the envelope with the unknown
// field, so the two results can be set side by side.
void BM_NewRecordFullDecodePath(benchmark::State& state) {
  const Sample& s = sample();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto r = lt::NewRecord(s.serializer, s.envelopeWithUnknownField,
                           "0b6f9a8e-1c2d-4e3f-8a9b-7c6d5e4f3a2b", false);
    if (!r.ok()) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value->GetProtoMessage());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_NewRecordFullDecodePath);

void BM_RecordToJSON(benchmark::State& state) {
  const Sample& s = sample();
  // Made once, ahead of the count, so that only the JSON step is measured.
  auto r = lt::NewRecord(s.serializer, s.envelope, "socket", false);
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto json = r.value->GetJSONPayload();
    benchmark::DoNotOptimize(json.value.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_RecordToJSON);

void BM_LibraryMessageToJsonString(benchmark::State& state) {
  const Sample& s = sample();
  auto r = lt::NewRecord(s.serializer, s.envelope, "socket", false);
  google::protobuf::util::JsonPrintOptions options;
  // Without this the library leaves out proto3 scalar fields that hold their default value, such
  // as false or 0.
  options.always_print_primitive_fields = true;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    // Declared inside the loop so that growing the string is counted in every iteration, not just
    // the first.
    std::string out;
    auto status =
        google::protobuf::util::MessageToJsonString(*r.value->GetProtoMessage(), &out, options);
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_LibraryMessageToJsonString);

void BM_LibraryParse(benchmark::State& state) {
  const Sample& s = sample();
  const bool arena = state.range(0) != 0;
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    if (arena) {
      // The arena lives for one iteration, so obtaining and releasing its blocks is part of the
      // cost. It owns the message, which must not be deleted separately.
      google::protobuf::Arena a;
      auto* p = google::protobuf::Arena::CreateMessage<vd::Payload>(&a);
      benchmark::DoNotOptimize(p->ParseFromString(s.payload));
    } else {
      vd::Payload p;
      benchmark::DoNotOptimize(p.ParseFromString(s.payload));
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_LibraryParse)->ArgName("arena")->Arg(0)->Arg(1);

void BM_LibrarySerialize(benchmark::State& state) {
  vd::Payload p;
  // Parsed outside the loop, leaving only the serialising and its output string to be measured.
  p.ParseFromString(sample().payload);
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    std::string out = p.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_LibrarySerialize);

void BM_EnvelopeReadAndReencode(benchmark::State& state) {
  const Sample& s = sample();
  const uint64_t before = gAllocations.load();
  for (auto _ : state) {
    auto m = lumatrace::messages::StreamMessageFromBytes(s.envelope);
    m.value.fsm.reset();
    // In milliseconds, unlike the seconds given when the envelope was built; it is the same
    // instant as the payload's created_at, 1700000000 s plus 123 ms.
    m.value.DeliveredAtEpochMs = 1700000000123;
    std::string out = m.value.ToBytes();
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_EnvelopeReadAndReencode);

}  // namespace

BENCHMARK_MAIN();
