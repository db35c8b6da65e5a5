/*
 * Runs the status, metrics and profiler listeners and a usage task, each supervised on the main
 * context. Every listener goes through spawnListener, whose serveListener coroutine owns the
 * server until it stops. A scrape renders the registry to text and compresses it when the
 * Accept-Encoding value allows. The application gauges sit in one process-wide object that
 * StartServerMetrics prepares before it spawns the task that updates them, an order that task
 * relies on.
 */
#include "server/monitoring/monitoring.h"

#include <fmt/format.h>
#include <zlib.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <string_view>

#include "common/runtime.h"
#include "common/supervised.h"
#include "metrics/adapter/prometheus/registry.h"
#include "metrics/registered.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/monitoring/profiler.h"
#include "server/monitoring/usage.h"

namespace lumatrace::server::monitoring {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Both pointers start null and are set by registerAppMetrics; the usage tick dereferences them
// without a check.
struct AppMetrics {
  std::shared_ptr<metrics::adapter::Gauge> uptime;
  std::shared_ptr<metrics::adapter::Gauge> connections;
};

void registerAppMetrics(metrics::MetricCollector& c, AppMetrics& m) {
  m.uptime = c.RegisterGauge(
      {"uptime_sec", "The number of seconds the application has been running.", {}});
  m.connections =
      c.RegisterGauge({"num_connections", "The number of active websocket connections.", {}});
}

// The function-local static is built on first use, and every caller shares that one instance.
metrics::Registered<AppMetrics>& appMetrics() {
  static metrics::Registered<AppMetrics> metrics(registerAppMetrics);
  return metrics;
}

// Serves `handler` at `addr` until the listener fails, then logs `failure`
// once: a listener that is gone does not take the server with it.
asio::awaitable<void> serveListener(std::string addr, http::Handler handler,
                                    std::shared_ptr<logger::Logger> logger, std::string failure) {
  // The server lives in the coroutine frame, so it stays valid across the wait below.
  http::Server server(std::move(addr), std::move(handler));
  Error err = co_await server.ListenAndServe();
  logger->ErrorLog(failure, err, {});
}

void spawnListener(std::string name, std::string addr, http::Handler handler,
                   const std::shared_ptr<logger::Logger>& logger, std::string failure,
                   TaskFaultReporter reportFault) {
  // The factory lambda leaves its captures intact and serveListener takes them by value, so the
  // running coroutine never refers back into the lambda.
  SpawnSupervised(
      runtime::MainContext().get_executor(), std::move(name),
      [addr = std::move(addr), handler = std::move(handler), logger,
       failure = std::move(failure)]() { return serveListener(addr, handler, logger, failure); },
      std::move(reportFault));
}

// Whether an Accept-Encoding value lists gzip with a weight above zero.
bool acceptsGzip(std::string_view header) {
  size_t i = 0;
  // For "br, gzip;q=0.5" the first pass sees "br" and moves on; the second sees "gzip" with weight
  // 0.5 and returns true. The first gzip item decides, whatever follows it.
  while (i < header.size()) {
    size_t comma = header.find(',', i);
    // The last item has no comma: it runs to the end of the value, and i then lands past the end,
    // which stops the loop.
    if (comma == std::string_view::npos) comma = header.size();
    std::string_view item = header.substr(i, comma - i);
    i = comma + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
      coding.remove_suffix(1);
    // Setting bit 0x20 folds ASCII upper case to lower, so "GZIP" matches too. The length test
    // comes first to keep the indexing in bounds. A "*" item does not count as gzip.
    if (coding.size() != 4 || (coding[0] | 0x20) != 'g' || (coding[1] | 0x20) != 'z' ||
        (coding[2] | 0x20) != 'i' || (coding[3] | 0x20) != 'p') {
      continue;
    }
    if (semi == std::string_view::npos) return true;
    std::string_view params = item.substr(semi + 1);
    size_t q = params.find("q=");
    if (q == std::string_view::npos) return true;
    std::string_view weight = params.substr(q + 2);
    // "q=0", "q=0.0", "q=0.000" refuse the coding; anything else accepts it.
    bool zero = !weight.empty() && weight[0] == '0';
    // In "0.5" the '5' clears zero and the coding is accepted; in "0.00" nothing does and it is
    // refused. A space or ';' ends the number.
    for (size_t k = 1; zero && k < weight.size(); ++k) {
      char c = weight[k];
      if (c == ' ' || c == ';') break;
      if (c != '.' && c != '0') zero = false;
    }
    return !zero;
  }
  return false;
}

Result<std::string> gzipText(std::string_view text) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip wrapper rather than a bare zlib stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {{}, Error("gzip: cannot initialise the compressor")};
  }
  // deflateBound needs the initialised stream. It gives the worst-case compressed size, so a
  // single Z_FINISH call has room to complete.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  // The cast only satisfies zlib's non-const field; deflate reads the input and does not modify
  // it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case, so it is cut to the bytes produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // With Z_FINISH, only Z_STREAM_END means the whole stream, trailer included, was written.
  if (rc != Z_STREAM_END) return {{}, Error::Format("gzip: deflate returned {}", rc)};
  return {std::move(out), {}};
}

asio::awaitable<void> serveStatus(http::ResponseWriter& w, const http::Request&) {
  w.WriteHeader(200);
  w.Write("ok");
  co_return;
}

asio::awaitable<void> serveMetrics(http::ResponseWriter& w, const http::Request& r) {
  std::string body = metrics::adapter::prometheus::ServeScrape();
  w.Header().set(bhttp::field::content_type,
                 std::string(metrics::adapter::prometheus::kExpositionContentType));
  auto accept = r.Header.find(bhttp::field::accept_encoding);
  if (accept != r.Header.end() && acceptsGzip(accept->value())) {
    auto packed = gzipText(body);
    // If compression fails, body is still the plain text and no Content-Encoding has been set, so
    // the scrape is answered uncompressed.
    if (packed.ok()) {
      w.Header().set(bhttp::field::content_encoding, "gzip");
      body = std::move(packed.value);
    }
  }
  // Set on plain answers as well, because a cache must not hand one client's encoding to another.
  w.Header().set(bhttp::field::vary, "Accept-Encoding");
  w.WriteHeader(200);
  w.Write(body);
  co_return;
}

}  // namespace

http::Handler StatusHandler() { return serveStatus; }

http::Handler StatusRouter(const middleware::RequestReporter& airbrakeHandler) {
  auto router = std::make_shared<http::Router>();
  // WithReporting copies the reporter, so the handler does not depend on the caller's reference
  // staying valid.
  router->Handle("/status", airbrakeHandler.WithReporting(StatusHandler()));
  // The router is shared by the handler, so it lives as long as the listener.
  return [router](http::ResponseWriter& w, const http::Request& r) { return router->Serve(w, r); };
}

void StartStatusServer(const config::Config& config, const std::shared_ptr<logger::Logger>& logger,
                       const std::shared_ptr<middleware::RequestReporter>& airbrakeHandler) {
  // Liveness probes come from outside the host, so this one listener binds
  // every interface.
  spawnListener("status_listener", fmt::format(":{}", config.StatusPort),
                StatusRouter(*airbrakeHandler), logger, "status",
                reporting::TaskFaultLogger(logger, airbrakeHandler));
  // Logged without waiting for the listener's outcome, so this entry does not prove that the port
  // was bound.
  logger->ActivityLog("status_server_configured", {});
}

http::Handler MetricsHandler() { return serveMetrics; }

std::string ListenAddress(const std::string& host, int64_t port, const char* defaultHost) {
  // The conditional yields a temporary string in either case, and binding it to the reference
  // keeps it alive until the function returns.
  const std::string& h = host.empty() ? std::string(defaultHost) : host;
  // A bare IPv6 address needs its brackets before the port is appended.
  if (h.find(':') != std::string::npos && h.front() != '[') return fmt::format("[{}]:{}", h, port);
  return fmt::format("{}:{}", h, port);
}

void StartServerMetrics(const config::Config& config, const std::shared_ptr<logger::Logger>& logger,
                        const std::shared_ptr<streaming::SocketRegistry>& registry,
                        const std::shared_ptr<metrics::MetricCollector>& collector,
                        const std::shared_ptr<const middleware::RequestReporter>& airbrakeHandler) {
  // The monitoring section must be present: it is dereferenced without a check.
  const metrics::MonitoringConfig& monitoring = *config.Monitoring;
  const TaskFaultReporter reportFault = reporting::TaskFaultLogger(logger, airbrakeHandler);
  // Must precede the usage task, whose tick reads the gauges through Get.
  appMetrics().Ensure(collector.get());

  // A port of zero or below turns this listener off; the profiler follows the same rule.
  if (monitoring.PrometheusMetricsPort > 0) {
    auto router = std::make_shared<http::Router>();
    router->Handle("/metrics", MetricsHandler());
    spawnListener(
        "metrics_listener",
        ListenAddress(monitoring.PrometheusMetricsHost, monitoring.PrometheusMetricsPort,
                      "127.0.0.1"),
        [router](http::ResponseWriter& w, const http::Request& r) { return router->Serve(w, r); },
        logger, "metrics_server_err", reportFault);
  }

  if (monitoring.ProfilerPort > 0) {
    logger->ActivityLog("profiler_started", {{"port", monitoring.ProfilerPort}});
    spawnListener("profiler_listener",
                  ListenAddress(monitoring.ProfilerHost, monitoring.ProfilerPort, "127.0.0.1"),
                  ProfilerRouter(config), logger, "profiler_listen_error", reportFault);
  }

  // Uptime counts from this call, not from the start of the process.
  const auto start = std::chrono::system_clock::now();
  UsageReportOptions options;
  // Otherwise the default period of UsageReportOptions stands.
  if (monitoring.UsageReportPeriod > 0) {
    options.period = std::chrono::milliseconds(monitoring.UsageReportPeriod);
  }
  // Each connection runs a read loop and a writer.
  options.coroutineTasks = [registry] { return int64_t{2} * registry->NumConnectedSockets(); };
  // Holding the registry by shared_ptr keeps it alive for as long as the callback exists.
  options.onTick = [start, registry] {
    const AppMetrics& m = appMetrics().Get();
    const auto now = std::chrono::system_clock::now();
    // Each time is cut to whole seconds before subtracting: a start at 10.9 s and a tick at 12.1 s
    // give 12 - 10 = 2. Being wall-clock time, it also shifts when the system clock is set.
    m.uptime->Set(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
            std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count(),
        {});
    m.connections->Set(registry->NumConnectedSockets(), {});
  };
  SpawnSupervised(
      runtime::MainContext().get_executor(), "usage_report",
      [collector, options] { return ReportServerUsage(collector, options); }, reportFault);
}

}  // namespace lumatrace::server::monitoring
