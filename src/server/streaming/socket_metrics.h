// The per-socket metrics, registered once per process with the first
// collector given; shared by the read loop and the writer.
#pragma once

#include <memory>

#include "metrics/metrics.h"

namespace lumatrace::server::streaming::detail {

struct SocketMetrics {
  std::shared_ptr<metrics::adapter::Counter> rateLimitExceededTotal;
  std::shared_ptr<metrics::adapter::Counter> recordTooBigTotal;
  std::shared_ptr<metrics::adapter::Counter> unknownMessageTypeErrorTotal;
  std::shared_ptr<metrics::adapter::Counter> dispatchTotal;
  std::shared_ptr<metrics::adapter::Counter> unexpectedRecordErrTotal;
  std::shared_ptr<metrics::adapter::Counter> socketErrTotal;
  std::shared_ptr<metrics::adapter::Counter> recordSizeBytesTotal;
  std::shared_ptr<metrics::adapter::Counter> recordTotal;
  std::shared_ptr<metrics::adapter::Gauge> signalCount;
  std::shared_ptr<metrics::adapter::Gauge> vinSignalCount;
};

const SocketMetrics& socketMetrics();
// Registers the set with `collector` unless it is registered already.
void ensureSocketMetrics(metrics::MetricCollector* collector);

}  // namespace lumatrace::server::streaming::detail
