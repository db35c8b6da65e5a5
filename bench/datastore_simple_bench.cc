// The logging back-end's cost per record: the map conversion alone, and the
// whole Produce path at info level with the JSON layout written to
// /dev/null (the sink's formatting and write included).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "datastore/simple/producer.h"
#include "datastore/simple/transformers/payload.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_data.pb.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace {

namespace vd = ::telemetry::vehicle_data;
namespace logger = lumatrace::logger;
namespace datastore = lumatrace::datastore;
namespace messages = lumatrace::messages;
namespace lt = lumatrace::telemetry;

// Shared by the payload, the sender identity, the envelope and the direct map call, so that all
// four describe one vehicle.
constexpr const char* kVin = "00LSAMPLE1CAR0001";

// A "V" payload of 20 datums, as a driving car sends them.
std::string samplePayload() {
  vd::Payload p;
  p.set_vin(kVin);
  p.mutable_created_at()->set_seconds(1714557600);
  // With the seconds above this is 2024-05-01 10:00:00.125 UTC; the envelope built in Fixture
  // carries the whole second only.
  p.mutable_created_at()->set_nanos(125'000'000);
  // Appends one datum and hands back its still empty value, so each line below picks the value
  // kind by the setter it calls.
  auto add = [&](vd::Field key) {
    auto* d = p.add_data();
    d->set_key(key);
    return d->mutable_value();
  };
  add(vd::Location)->set_string_value("(40.512345 N, 101.234567 W)");
  add(vd::VehicleSpeed)->set_double_value(88.4);
  add(vd::Odometer)->set_double_value(15234.71);
  add(vd::PackVoltage)->set_double_value(398.25);
  add(vd::PackCurrent)->set_double_value(-42.5);
  add(vd::Soc)->set_double_value(71.34);
  add(vd::Gear)->set_shift_state_value(vd::ShiftStateD);
  add(vd::IsolationResistance)->set_int_value(4500);
  add(vd::PedalPosition)->set_double_value(18.5);
  add(vd::BrakePedal)->set_boolean_value(false);
  add(vd::GpsHeading)->set_double_value(271.5);
  add(vd::BrickVoltageMax)->set_double_value(3.985);
  add(vd::ModuleTempMax)->set_double_value(31.25);
  add(vd::RatedRange)->set_double_value(212.7);
  add(vd::ChargeLimitSoc)->set_int_value(90);
  add(vd::EstBatteryRange)->set_double_value(198.3);
  add(vd::BatteryLevel)->set_double_value(70.9);
  add(vd::ChargeAmps)->set_int_value(0);
  add(vd::ChargerPhases)->set_long_value(3);
  add(vd::DiStateR)->set_string_value("drive_enabled");
  return p.SerializeAsString();
}

// Everything both benchmarks read, built once. Members are destroyed in reverse order, so the
// producer and record go before the logger they were built with.
struct Fixture {
  std::shared_ptr<logger::Logger> logger;
  std::shared_ptr<lt::Record> record;
  std::shared_ptr<datastore::simple::Producer> producer;
  vd::Payload payload;

  Fixture() {
    // The descriptor stays open for the rest of the process, since the sink goes on writing to it.
    // Redirecting before the logger is created sends lines logged during setup there too.
    int devnull = open("/dev/null", O_WRONLY);
    logger::sink::SetOutputFd(devnull);
    logger::sink::SetLevel(logger::Level::kInfo);
    logger = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr).value;
    logger->SetJSONFormatter(true);

    auto identity = std::make_shared<lt::RequestIdentity>();
    identity->DeviceID = kVin;
    identity->SenderID = std::string("vehicle_device.") + kVin;
    auto serializer =
        lt::NewBinarySerializer(identity, std::make_shared<lt::DispatchRules>(), logger);
    // One serialized payload feeds both benchmarks: parsed back for the map conversion, and
    // wrapped in an envelope for the record that is produced.
    const std::string payloadBytes = samplePayload();
    payload.ParseFromString(payloadBytes);
    const std::string envelope = messages::zelvar::FlatbuffersStreamToBytes(
        identity->SenderID, "V", "txid-1", payloadBytes, 1714557600, "", "vehicle_device", kVin, 0);
    record = lt::NewRecord(serializer, envelope, "socket-1", false).value;
    producer = datastore::simple::NewProducer(
                   {}, nullptr, datastore::ProducerDeps{"logger", logger, nullptr, nullptr, {}})
                   .value;
  }
};

// The static is built on the first call, before that benchmark's timed loop. Its initialization is
// thread-safe: with four threads, late callers wait for the one constructing it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PayloadToMap(benchmark::State& state) {
  Fixture& f = fixture();
  const bool verbose = state.range(0) != 0;
  for (auto _ : state) {
    // The map is built and destroyed within each iteration, so the figure includes freeing it.
    auto map = datastore::simple::transformers::PayloadToMap(f.payload, verbose, kVin, *f.logger);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PayloadToMap)->Arg(0)->Arg(1);

// The whole back-end: map, "record_payload" line formatted as JSON, written.
void BM_ProduceJSONToDevNull(benchmark::State& state) {
  Fixture& f = fixture();
  // All threads pass the same record to the same producer, so the four-thread run includes any
  // contention between them.
  for (auto _ : state) f.producer->produce(*f.record);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is the base because the threads overlap: items are summed over them, so 1,000
// iterations on each of four threads count as 4,000.
BENCHMARK(BM_ProduceJSONToDevNull)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
