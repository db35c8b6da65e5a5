#include "datastore/simple/producer.h"

#include "datastore/simple/transformers/payload.h"
#include "datastore/simple/transformers/vehicle_alert.h"
#include "datastore/simple/transformers/vehicle_connectivity.h"
#include "datastore/simple/transformers/vehicle_error.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "telemetry/record_types.h"

namespace lumatrace::datastore::simple {

namespace {

logger::LogObject metadataMap(const telemetry::Record& record) {
  logger::LogObject out;
  for (auto& [k, v] : record.Metadata()) out.emplace_back(k, std::move(v));
  return out;
}

}  // namespace

Producer::Producer(Options options, ProducerDeps deps)
    : options_(options),
      logger_(deps.logger ? std::move(deps.logger) : logger::Logger::Discard()) {}

Result<std::shared_ptr<Producer>> NewProducer(Options options, metrics::MetricCollector*,
                                              ProducerDeps deps) {
  return {std::make_shared<Producer>(options, std::move(deps)), {}};
}

boost::asio::awaitable<Error> Producer::Close(std::chrono::steady_clock::time_point) {
  co_return Error();
}

boost::asio::awaitable<void> Producer::Produce(std::shared_ptr<const telemetry::Record> record) {
  // The log is this back-end's only output, so its lines are never dropped
  // for a full log queue: the coroutine waits for room instead, which holds
  // back this device's connection rather than an I/O thread.
  // The line is formatted by the call, before the co_await; the field maps
  // are built by a helper because GCC mishandles braced initialiser lists
  // inside a coroutine body.
  co_await logRecord(*record);
}

boost::asio::awaitable<void> Producer::logRecord(const telemetry::Record& record) const {
  auto converted = recordToLogMap(record, record.Vin);
  if (!converted.ok()) {
    return logger_->ErrorLogAsync(
        "record_logging_error", converted.err,
        {{"vin", record.Vin}, {"txtype", record.TxType}, {"metadata", metadataMap(record)}});
  }
  return logger_->ActivityLogAsync("record_payload", {{"vin", record.Vin},
                                                      {"metadata", metadataMap(record)},
                                                      {"data", std::move(converted.value)}});
}

void Producer::produce(const telemetry::Record& record) const {
  auto converted = recordToLogMap(record, record.Vin);
  if (!converted.ok()) {
    logger_->ErrorLogBlocking(
        "record_logging_error", converted.err,
        {{"vin", record.Vin}, {"txtype", record.TxType}, {"metadata", metadataMap(record)}});
    return;
  }
  logger_->ActivityLogBlocking("record_payload", {{"vin", record.Vin},
                                                  {"metadata", metadataMap(record)},
                                                  {"data", std::move(converted.value)}});
}

Result<logger::LogValue> Producer::recordToLogMap(const telemetry::Record& record,
                                                  std::string_view vin) const {
  using Converted = Result<logger::LogValue>;
  return telemetry::VisitPayload(
      record.GetProtoMessage(),
      telemetry::Overloaded{
          [](const ::telemetry::vehicle_alerts::VehicleAlerts& alerts) -> Converted {
            logger::LogList list;
            list.reserve(static_cast<size_t>(alerts.alerts_size()));
            for (const auto& alert : alerts.alerts())
              list.emplace_back(transformers::VehicleAlertToMap(alert));
            return {std::move(list), {}};
          },
          [](const ::telemetry::vehicle_connectivity::VehicleConnectivity& conn) -> Converted {
            return {transformers::VehicleConnectivityToMap(conn), {}};
          },
          [](const ::telemetry::vehicle_error::VehicleErrors& errors) -> Converted {
            logger::LogList list;
            list.reserve(static_cast<size_t>(errors.errors_size()));
            for (const auto& e : errors.errors())
              list.emplace_back(transformers::VehicleErrorToMap(e));
            return {std::move(list), {}};
          },
          [&](const ::telemetry::vehicle_data::Payload& payload) -> Converted {
            return {transformers::PayloadToMap(payload, options_.verbose, vin, *logger_), {}};
          },
          [&](telemetry::UnknownPayload) -> Converted {
            return {{}, Error::Format("unknown txType: {}", record.TxType)};
          }});
}

}  // namespace lumatrace::datastore::simple
