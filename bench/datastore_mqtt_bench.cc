// Cost of turning one 20-datum vehicle-data message into the 20 JSON
// messages the MQTT back-end publishes: the field map, each topic and each
// encoded value, without the client.
#include <benchmark/benchmark.h>

#include <string>

#include "datastore/mqtt/json.h"
#include "datastore/mqtt/payload.h"
#include "protos/vehicle_data.pb.h"

namespace {

namespace mq = lumatrace::datastore::mqtt;
namespace vd = ::telemetry::vehicle_data;

// A mix of the value kinds a vehicle sends, one datum per field.
vd::Payload twentyDatums() {
  vd::Payload p;
  for (int i = 0; i < 20; ++i) {
    auto* d = p.add_data();
    d->set_key(static_cast<vd::Field>(i + 1));
    auto* v = d->mutable_value();
    switch (i % 5) {
      case 0:
        v->set_double_value(65.5 + i);
        break;
      case 1:
        v->set_float_value(0.1f * static_cast<float>(i));
        break;
      case 2:
        v->set_string_value("value-" + std::to_string(i));
        break;
      case 3:
        v->set_shift_state_value(vd::ShiftStateD);
        break;
      case 4:
        v->mutable_location_value()->set_latitude(37.25);
        v->mutable_location_value()->set_longitude(-122.125);
        break;
    }
  }
  return p;
}

void BM_VehicleRecordToMessages(benchmark::State& state) {
  const vd::Payload payload = twentyDatums();
  const std::string prefix = "tel/00LSAMPLE0CAR0001/v/";
  std::string topic;
  std::string json;
  size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [name, value] : mq::payloadToMap(payload)) {
      topic = prefix + name;
      json.clear();
      if (lumatrace::Error err = mq::EncodeJSON(value, json)) state.SkipWithError("encode");
      bytes += json.size() + topic.size();
      benchmark::DoNotOptimize(json.data());
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["messages"] = benchmark::Counter(20.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VehicleRecordToMessages);

}  // namespace

BENCHMARK_MAIN();
