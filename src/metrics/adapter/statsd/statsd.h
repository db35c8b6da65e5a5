// The StatsD metric collector: every update becomes one line pushed to a
// StatsD server over UDP by the collector's client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "metrics/adapter/adapter.h"
#include "metrics/adapter/series_cap.h"
#include "metrics/adapter/statsd/client.h"
#include "metrics/metrics.h"

namespace lumatrace::metrics::adapter::statsd {

// Each handle passes its labels through the metric's SeriesCap, so that the
// aggregator sees a bounded number of tag sets per metric.
class Counter final : public adapter::Counter {
 public:
  Counter(std::shared_ptr<Client> client, std::string name, std::shared_ptr<SeriesCap> cap)
      : client_(std::move(client)), name_(std::move(name)), cap_(std::move(cap)) {}
  void Add(int64_t value, Labels labels) override;
  void Inc(Labels labels) override;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  std::shared_ptr<SeriesCap> cap_;
};

class Gauge final : public adapter::Gauge {
 public:
  Gauge(std::shared_ptr<Client> client, std::string name, std::shared_ptr<SeriesCap> cap)
      : client_(std::move(client)), name_(std::move(name)), cap_(std::move(cap)) {}
  void Add(int64_t value, Labels labels) override;
  void Inc(Labels labels) override;
  void Set(int64_t value, Labels labels) override;
  void Sub(int64_t value, Labels labels) override;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  std::shared_ptr<SeriesCap> cap_;
};

class Timer final : public adapter::Timer {
 public:
  Timer(std::shared_ptr<Client> client, std::string name, std::shared_ptr<SeriesCap> cap)
      : client_(std::move(client)), name_(std::move(name)), cap_(std::move(cap)) {}
  void Observe(int64_t value, Labels labels) override;

 private:
  std::shared_ptr<Client> client_;
  std::string name_;
  std::shared_ptr<SeriesCap> cap_;
};

class Collector final : public MetricCollector {
 public:
  explicit Collector(ClientOptions options, CollectorSettings settings = {});

  // Help and label names play no part in StatsD: the handle keeps the name
  // and the metric's cap on tag sets (see CollectorSettings), and
  // registering sends nothing.
  std::shared_ptr<adapter::Counter> RegisterCounter(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Gauge> RegisterGauge(const CollectorOptions& options) override;
  std::shared_ptr<adapter::Timer> RegisterTimer(const CollectorOptions& options) override;
  // Flushes what is buffered and stops the client's thread.
  void Shutdown() override { client_->Close(); }

  const Client& client() const { return *client_; }

 private:
  std::shared_ptr<SeriesCap> capFor(const CollectorOptions& options) const;

  std::shared_ptr<Client> client_;
  const CollectorSettings settings_;
};

// Creates the client (without contacting the server) and logs
// "new_statsd_client" with the address and the flush period.
std::shared_ptr<Collector> NewCollector(std::string_view address, std::string_view prefix,
                                        const logger::Logger& logger,
                                        std::chrono::milliseconds flush_period,
                                        CollectorSettings settings = {});

// A duration as operators read it in our logs: "100ms", "1.5s", "1m30s",
// "2h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

}  // namespace lumatrace::metrics::adapter::statsd
