#include "metrics/adapter/noop/noop.h"

namespace lumatrace::metrics::adapter::noop {

// One handle of each kind serves every registration of every no-op
// collector: they have no state, so there is nothing to keep apart.
std::shared_ptr<adapter::Counter> Collector::RegisterCounter(const CollectorOptions&) {
  static const auto counter = std::make_shared<Counter>();
  return counter;
}

std::shared_ptr<adapter::Gauge> Collector::RegisterGauge(const CollectorOptions&) {
  static const auto gauge = std::make_shared<Gauge>();
  return gauge;
}

std::shared_ptr<adapter::Timer> Collector::RegisterTimer(const CollectorOptions&) {
  static const auto timer = std::make_shared<Timer>();
  return timer;
}

}  // namespace lumatrace::metrics::adapter::noop
