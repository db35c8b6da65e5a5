// Feeds arbitrary bytes to NewRecord, once as a whole received message and
// once as the payload of each decoded record type inside a well-formed
// envelope, with and without the JSON form; then uses every operation of the
// record a back-end or the socket uses. For "V" payloads it also checks that
// the wire fast path, whenever it accepts a payload, gives exactly the bytes
// of the full decode, correct and re-encode path.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_data.pb.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"
#include "telemetry/transforms.h"
#include "telemetry/vehicle_data_wire.h"

namespace {

namespace lt = lumatrace::telemetry;
namespace vd = ::telemetry::vehicle_data;

constexpr char kDeviceID[] = "00LSAMPLE0CAR0001";
constexpr char kSenderID[] = "vehicle_device.00LSAMPLE0CAR0001";

volatile size_t sink;

void Require(bool ok) {
  if (!ok) std::abort();
}

const std::shared_ptr<lt::BinarySerializer>& Serializer() {
  static const auto* serializer = new std::shared_ptr<lt::BinarySerializer>(lt::NewBinarySerializer(
      std::make_shared<lt::RequestIdentity>(lt::RequestIdentity{kDeviceID, kSenderID, "fuzz"}),
      std::make_shared<lt::DispatchRules>(), lumatrace::logger::Logger::Discard()));
  return *serializer;
}

void UseRecord(const lt::Record& r, const lumatrace::Error& err) {
  size_t acc = r.Ack().size() + r.Error(err).size() + r.Metadata().size();
  acc += r.LengthRawBytes() + r.Encode().value.size() + r.Length();
  acc += static_cast<size_t>(r.SignalsCount());
  if (const auto* m = r.GetProtoMessage()) acc += m->ByteSizeLong();
  auto json = r.GetJSONPayload();
  acc += json.value.size();
  if (!r.transmitDecodedRecords && r.GetProtoMessage() == nullptr) Require(json.value == "{}");
  sink = acc;
}

void CheckWirePath(std::string_view payload) {
  std::string fast;
  int count = 0;
  if (!lt::rewriteVehicleDataWire(payload, kDeviceID, fast, count)) return;
  vd::Payload p;
  Require(p.ParseFromString(std::string(payload)));
  Require(count == p.data_size());
  p.set_vin(kDeviceID);
  lt::transformLocation(p);
  lt::transformScientificNotation(p);
  Require(fast == p.SerializeAsString());
}

void RunOnce(std::string_view message, bool transmit) {
  auto r = lt::NewRecord(Serializer(), message, "socket", transmit);
  Require(r.value != nullptr);
  UseRecord(*r.value, r.err);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The protobuf library logs every string that is not UTF-8; hostile input is
  // full of them.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RunOnce(in, false);
  RunOnce(in, true);

  // The same bytes as the payload of each decoded record type.
  for (const char* type : {"V", "alerts", "errors", "connectivity"}) {
    const std::string envelope = lumatrace::messages::zelvar::FlatbuffersStreamToBytes(
        kSenderID, type, "tx", in, 1700000000, "m", "vehicle_device", kDeviceID, 0);
    RunOnce(envelope, false);
    RunOnce(envelope, true);
  }
  CheckWirePath(in);

  // And the payload of a received envelope, when the input is one.
  auto stream = lumatrace::messages::StreamMessageFromBytes(in);
  if (stream.ok()) CheckWirePath(stream.value.Payload);
  return 0;
}
