/*
 * Builds the eight counters and two gauges of the connection code and keeps them in one
 * process-wide set. ensureSocketMetrics passes that set a collector, and socketMetrics reads the
 * same set back, so the read loop and the writer report into the same metrics.
 */
#include "server/streaming/socket_metrics.h"

#include "metrics/registered.h"

namespace lumatrace::server::streaming::detail {
using metrics::adapter::CollectorOptions;

namespace {

// Must assign every field of SocketMetrics: the writer, for one, calls Inc through socketErrTotal
// with no null check, so a field added to the struct needs its registration here.
void registerSocketMetrics(metrics::MetricCollector& c, SocketMetrics& m) {
  m.rateLimitExceededTotal =
      c.RegisterCounter(CollectorOptions{"rate_limit_exceeded_total",
                                         "The number of times a client has been rate limited.",
                                         {"device_id", "txtype"},
                                         {"device_id", "txtype"}});
  m.recordTooBigTotal = c.RegisterCounter(CollectorOptions{
      "record_too_big_total", "The number of times the record was too large.", {}});
  // The guessed type is one byte of what the device sent.
  m.unknownMessageTypeErrorTotal =
      c.RegisterCounter(CollectorOptions{"unknown_message_type_error_total",
                                         "The number of times the message type was not known.",
                                         {"msg_type"},
                                         {"msg_type"}});
  m.dispatchTotal = c.RegisterCounter(
      CollectorOptions{"dispatch_total", "The number of records dispatched.", {"record_type"}});
  m.unexpectedRecordErrTotal = c.RegisterCounter(CollectorOptions{
      "unexpected_record_err_total", "The number of unexpected records received.", {}});
  // Without labels, matching the writer's Inc({}); a label added here has to be supplied there
  // too.
  m.socketErrTotal =
      c.RegisterCounter(CollectorOptions{"socket_err_total", "The number of socket errors.", {}});
  // Shares its record_type label with record_total, so the two can be divided per type: 1,200
  // bytes over 3 records is a mean of 400.
  m.recordSizeBytesTotal = c.RegisterCounter(CollectorOptions{
      "record_size_bytes_total", "The total number of record bytes processed.", {"record_type"}});
  m.recordTotal = c.RegisterCounter(
      CollectorOptions{"record_total", "The number of records processed.", {"record_type"}});
  m.signalCount = c.RegisterGauge(CollectorOptions{
      "signal_count", "Total number of signals received per record type", {"record_type"}});
  // One series per pair of labels: 3 record types and 5 VINs give up to 15.
  m.vinSignalCount =
      c.RegisterGauge(CollectorOptions{"vin_signal_count",
                                       "Total number of signals received per vin per record type",
                                       {"record_type", "vin"},
                                       // The VINs are the operator's short list.
                                       {"record_type"}});
}

// The function-local static is built on the first call, even when threads race to make it, so no
// other file's static initialisation can find it unbuilt.
metrics::Registered<SocketMetrics>& socketMetricSet() {
  static metrics::Registered<SocketMetrics> set(registerSocketMetrics);
  return set;
}

}  // namespace

const SocketMetrics& socketMetrics() { return socketMetricSet().Get(); }

void ensureSocketMetrics(metrics::MetricCollector* collector) {
  socketMetricSet().Ensure(collector);
}

}  // namespace lumatrace::server::streaming::detail
