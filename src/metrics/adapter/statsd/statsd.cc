/*
 * Turns updates on registered metric handles into calls on one StatsD client. The collector
 * creates the client and shares it with each handle it registers, while every registration gets a
 * SeriesCap of its own. An update passes its labels through that cap, with a local vector as room
 * for a folded set, and then makes a single client call. Relative gauge changes travel as a sign
 * flag and an unsigned amount. The duration formatter serves the line logged when a collector is
 * created.
 */
#include "metrics/adapter/statsd/statsd.h"

#include <cstdint>
#include <vector>

namespace lumatrace::metrics::adapter::statsd {

namespace {

// Subtracts in unsigned arithmetic because negating the smallest int64_t would overflow, which is
// undefined behaviour. -5 gives 5, and -9223372036854775808 gives 9223372036854775808.
uint64_t magnitude(int64_t value) {
  return value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Writes v / 10^precision with its fraction, dropping trailing zeros (and
// the point when nothing is left), e.g. (1500, 3) -> "1.5".
std::string fractional(uint64_t v, int precision) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    char digit = static_cast<char>('0' + v % 10);
    // Digits arrive lowest first, so zeros met before the first other digit are the trailing ones.
    // For (1050, 3) the first 0 is skipped, then 5 and 0 are kept, which gives "1.05".
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
    v /= 10;
  }
  std::string text = std::to_string(v);
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

}  // namespace

// Only touched when a label set is folded, so an update allocates nothing
// otherwise.
using Scratch = std::vector<Label>;

void Counter::Add(int64_t value, Labels labels) {
  // Declared outside the call so that a folded label set held here lives until the client call has
  // returned.
  Scratch scratch;
  client_->Incr(name_, value, cap_->Admit(labels, scratch));
}

void Counter::Inc(Labels labels) {
  Scratch scratch;
  client_->Incr(name_, 1, cap_->Admit(labels, scratch));
}

void Gauge::Add(int64_t value, Labels labels) {
  Scratch scratch;
  client_->GaugeDelta(name_, value < 0, magnitude(value), cap_->Admit(labels, scratch));
}

void Gauge::Inc(Labels labels) {
  Scratch scratch;
  client_->GaugeDelta(name_, false, 1, cap_->Admit(labels, scratch));
}

void Gauge::Set(int64_t value, Labels labels) {
  Scratch scratch;
  client_->Gauge(name_, value, cap_->Admit(labels, scratch));
}

void Gauge::Sub(int64_t value, Labels labels) {
  Scratch scratch;
  // The flag is the reverse of the one in Add: Sub(5) sends (true, 5) and Sub(-5) sends (false,
  // 5). Negating the value and calling Add instead would overflow for the smallest int64_t.
  client_->GaugeDelta(name_, value > 0, magnitude(value), cap_->Admit(labels, scratch));
}

void Timer::Observe(int64_t value, Labels labels) {
  Scratch scratch;
  client_->Timing(name_, value, cap_->Admit(labels, scratch));
}

Collector::Collector(ClientOptions options, CollectorSettings settings)
    : client_(std::make_shared<Client>(std::move(options))), settings_(std::move(settings)) {}

std::shared_ptr<SeriesCap> Collector::capFor(const CollectorOptions& options) const {
  // The callback captures the shared logger pointer by value, so it can still log if a handle, and
  // with it the cap, outlives the collector.
  return std::make_shared<SeriesCap>(
      settings_.MaxSeriesPerMetric, options.DeviceLabels,
      [logger = settings_.Logger, name = options.Name, cap = settings_.MaxSeriesPerMetric] {
        LogLabelCapReached(logger.get(), name, cap);
      });
}

std::shared_ptr<adapter::Counter> Collector::RegisterCounter(const CollectorOptions& options) {
  return std::make_shared<Counter>(client_, options.Name, capFor(options));
}

std::shared_ptr<adapter::Gauge> Collector::RegisterGauge(const CollectorOptions& options) {
  return std::make_shared<Gauge>(client_, options.Name, capFor(options));
}

std::shared_ptr<adapter::Timer> Collector::RegisterTimer(const CollectorOptions& options) {
  return std::make_shared<Timer>(client_, options.Name, capFor(options));
}

std::shared_ptr<Collector> NewCollector(std::string_view address, std::string_view prefix,
                                        const logger::Logger& logger,
                                        std::chrono::milliseconds flush_period,
                                        CollectorSettings settings) {
  ClientOptions options;
  options.address = std::string(address);
  options.prefix = std::string(prefix);
  options.flush_period = flush_period;
  auto collector = std::make_shared<Collector>(std::move(options), std::move(settings));
  // The period is read back from the client, so the line shows the value the client reports rather
  // than the argument.
  logger.ActivityLog("new_statsd_client",
                     {{"address", std::string(address)},
                      {"flush_period", FormatDuration(collector->client().flush_period())}});
  return collector;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  uint64_t u = magnitude(ns);
  std::string sign = ns < 0 ? "-" : "";
  if (u == 0) return "0s";
  // Below one second a single unit is used: 999 gives "999ns" and 1500 gives "1.5µs".
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fractional(u, 3) + "µs";
  if (u < 1000000000) return sign + fractional(u, 6) + "ms";

  // Only the seconds within the minute keep a fraction. 90 seconds leave 30 here and one minute
  // below, which gives "1m30s".
  std::string text = fractional(u % 60000000000ULL, 9) + "s";
  uint64_t minutes = u / 60000000000ULL;
  // Once a larger unit appears, the smaller ones are written even when zero: two hours are 120
  // minutes, so "0s" becomes "0m0s" and then "2h0m0s". Hours have no larger unit above them, so 25
  // hours stay "25h0m0s".
  if (minutes > 0) {
    text = std::to_string(minutes % 60) + "m" + text;
    uint64_t hours = minutes / 60;
    if (hours > 0) text = std::to_string(hours) + "h" + text;
  }
  return sign + text;
}

}  // namespace lumatrace::metrics::adapter::statsd
