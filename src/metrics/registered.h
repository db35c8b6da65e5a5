// Once-per-process registration of a package's metrics.
//
// A package keeps its metric handles in a struct of its own and writes one
// function that registers them all with a collector. Registered<Set> calls
// that function once, with the first collector it is given, and hands out the
// handles. Before that every handle of the set is a no-op handle, so code may
// count before start-up has built the collector.
//
//   struct SocketMetrics {
//     std::shared_ptr<metrics::adapter::Counter> recordTotal;
//   };
//   void registerSocketMetrics(metrics::MetricCollector& c, SocketMetrics& m) {
//     m.recordTotal = c.RegisterCounter({"record_total", "...", {"record_type"}});
//   }
//   metrics::Registered<SocketMetrics>& socketMetrics() {
//     static metrics::Registered<SocketMetrics> metrics(registerSocketMetrics);
//     return metrics;
//   }
//
//   socketMetrics().Ensure(collector);                 // at set-up, any thread
//   socketMetrics().Get().recordTotal->Inc({{"record_type", type}});
#pragma once

#include <atomic>
#include <mutex>

#include "metrics/adapter/noop/noop.h"
#include "metrics/metrics.h"

namespace lumatrace::metrics {

template <class Set>
class Registered {
 public:
  using RegisterFn = void (*)(MetricCollector&, Set&);

  // Fills the set that Get returns until registration with the no-op
  // collector, so that no handle is ever null.
  explicit Registered(RegisterFn register_fn) : register_(register_fn) {
    adapter::noop::Collector noop;
    register_(noop, noop_);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

  // Registers the set with `collector` when nothing was registered yet, and
  // returns the handles. Concurrent first calls register once: the others
  // wait for it and get the same handles. Later calls, with this collector or
  // another, register nothing. A null collector registers nothing either.
  const Set& Ensure(MetricCollector* collector) {
    if (collector != nullptr) {
      std::call_once(once_, [&] {
        register_(*collector, registered_);
        current_.store(&registered_, std::memory_order_release);
      });
    }
    return Get();
  }

  // The registered handles, or the no-op ones before registration. The set
  // handed out is never written again, so a reader needs no lock.
  const Set& Get() const { return *current_.load(std::memory_order_acquire); }

  bool IsRegistered() const { return &Get() == &registered_; }

 private:
  RegisterFn register_;
  Set noop_;
  Set registered_;
  std::once_flag once_;
  std::atomic<const Set*> current_{&noop_};
};

}  // namespace lumatrace::metrics
