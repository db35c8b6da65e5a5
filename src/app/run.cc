#include "app/run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/stubs/logging.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "app/log_metrics.h"
#include "app/tls.h"
#include "common/runtime.h"
#include "common/supervised.h"
#include "reporting/notifier.h"
#include "reporting/reporter.h"
#include "server/middleware/request_reporter.h"
#include "server/monitoring/monitoring.h"
#include "server/monitoring/profiler.h"
#include "server/monitoring/usage.h"
#include "server/streaming/server.h"
#include "server/streaming/socket_registry.h"

namespace lumatrace::app {
namespace {

namespace asio = boost::asio;
using reporting::Notifier;
using server::middleware::RequestReporter;
using server::streaming::SocketRegistry;
using Clock = std::chrono::steady_clock;

// Error texts of the system read "open x: no such file or directory" in our
// messages, as in the configuration loader's.
std::string systemError(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// The protobuf library writes its own line to standard error for every
// string field that is not valid UTF-8, bypassing our logger. A device could
// flood standard error that way; the parse failure itself is already logged
// and answered per message, so the library's lines go to the debug level.
std::shared_ptr<logger::Logger>& protobufLogger() {
  static auto* logger = new std::shared_ptr<logger::Logger>();
  return *logger;
}

void routeProtobufLog(google::protobuf::LogLevel level, const char* filename, int line,
                      const std::string& message) {
  if (level == google::protobuf::LOGLEVEL_FATAL) {
    std::fprintf(stderr, "protobuf fatal %s:%d: %s\n", filename, line, message.c_str());
    return;
  }
  if (const auto& logger = protobufLogger()) {
    logger->Log(logger::DEBUG, "protobuf_library_message",
                {{"message", message}, {"file", fmt::format("{}:{}", filename, line)}});
  }
}

// Every vehicle holds a socket, and the usual default soft limit of 1,024
// descriptors would cap the server at about a thousand of them. The hard
// limit is what the operator granted the process, so the soft limit is
// raised to it. An unlimited hard limit cannot be taken literally: the
// kernel refuses a soft limit above fs.nr_open.
void raiseFileLimit(const logger::Logger& logger) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logger.ErrorLog("file_descriptor_limit_error",
                    Error::Format("getrlimit: {}", systemError(errno)), {});
    return;
  }
  const rlim_t before = limit.rlim_cur;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    uint64_t nrOpen = 0;
    std::ifstream in("/proc/sys/fs/nr_open");
    if (in >> nrOpen && nrOpen > 0) target = static_cast<rlim_t>(nrOpen);
  }
  if (target != RLIM_INFINITY && target > before) {
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      const int code = errno;
      logger.ErrorLog("file_descriptor_limit_error",
                      Error::Format("setrlimit: {}", systemError(code)),
                      {{"soft_limit", static_cast<uint64_t>(before)},
                       {"hard_limit", static_cast<uint64_t>(limit.rlim_max)}});
      return;
    }
  }
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  auto number = [](rlim_t v) -> logger::LogValue {
    if (v == RLIM_INFINITY) return "unlimited";
    return static_cast<uint64_t>(v);
  };
  logger.ActivityLog("file_descriptor_limit", {{"previous_soft_limit", number(before)},
                                               {"soft_limit", number(now.rlim_cur)},
                                               {"hard_limit", number(now.rlim_max)}});
}

// Log lines are written by the sink's own thread; the ones queued before the
// failure text must come out before it, as they happened first.
constexpr std::chrono::seconds kExitFlushLimit{5};

int failWith(const std::string& text) {
  logger::sink::FlushFor(kExitFlushLimit);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  return 1;
}

// What has to happen on the way out: report a failure, let the notifier
// deliver what it holds, and flush metrics and the profile.
class ExitSteps {
 public:
  void reportTo(std::shared_ptr<Notifier> notifier, std::shared_ptr<logger::Logger> logger) {
    notifier_ = std::move(notifier);
    logger_ = std::move(logger);
  }
  void flushProfiling(std::shared_ptr<config::Config> config,
                      std::shared_ptr<metrics::MetricCollector> collector) {
    profiled_ = std::move(config);
    collector_ = std::move(collector);
  }

  // `failure` empty: the server was stopped on purpose, nothing to report.
  void run(const Error& failure) const {
    if (notifier_) {
      if (failure) notifier_->NotifyCritical(failure);
      if (Error err = notifier_->Close(reporting::kDefaultCloseTimeout)) {
        logger_->ErrorLog("airbrake_close_error", err, {});
      }
    }
    if (profiled_) {
      collector_->Shutdown();
      server::monitoring::WriteRunningTrace();
      profiled_->Monitoring->ProfilerFile.reset();
    }
  }

 private:
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<config::Config> profiled_;
  std::shared_ptr<metrics::MetricCollector> collector_;
};

// Profiling is optional: a file that cannot be created turns it off and
// start-up goes on.
void openProfilingFile(config::Config& config, const logger::Logger& logger) {
  auto& monitoring = *config.Monitoring;
  int fd = ::open(monitoring.ProfilingPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "w+") : nullptr;
  if (file == nullptr) {
    int code = errno;
    if (fd >= 0) ::close(fd);
    logger.ErrorLog("profiling_file_error",
                    Error::Format("open {}: {}", monitoring.ProfilingPath, systemError(code)), {});
    monitoring.ProfilingPath.clear();
    return;
  }
  monitoring.ProfilerFile = std::shared_ptr<std::FILE>(file, &std::fclose);
}

// A termination signal: stop accepting, ask every connection to close once
// its current message is answered, and give connections the grace period to
// end. A second signal ends the process at once.
class StopPath {
 public:
  StopPath(asio::io_context& context, std::shared_ptr<logger::Logger> logger)
      : signals_(context, SIGTERM, SIGINT), logger_(std::move(logger)) {}

  void arm(std::shared_ptr<server::http::Server> listener,
           std::shared_ptr<server::streaming::Server> server, Clock::duration grace) {
    listener_ = std::move(listener);
    server_ = std::move(server);
    grace_ = grace;
    signals_.async_wait([this](boost::system::error_code ec, int signo) {
      if (ec) return;
      begin(signo);
    });
  }

  bool requested() const { return requested_; }
  Clock::time_point deadline() const { return deadline_; }

  // Waits, on the main context, until every connection has ended or the
  // grace period is over; connections still open then are closed.
  asio::awaitable<void> drain(std::shared_ptr<SocketRegistry> registry) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (registry->NumConnectedSockets() > 0 && Clock::now() < deadline_) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const int left = registry->NumConnectedSockets();
    if (left == 0) co_return;
    logger_->ErrorLog("stop_grace_period_expired", Error(), {{"open_connections", left}});
    for (const auto& manager : registry->Sockets()) manager->Abort();
    // Their read loops end at once now; let them deregister.
    for (int turn = 0; turn < 100 && registry->NumConnectedSockets() > 0; ++turn) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

 private:
  void begin(int signo) {
    requested_ = true;
    deadline_ = Clock::now() + grace_;
    logger_->ActivityLog(
        "stopping_server",
        {{"signal", std::string(strsignal(signo))},
         {"grace_period_ms",
          static_cast<int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(grace_).count())}});
    signals_.async_wait([](boost::system::error_code ec, int again) {
      if (ec) return;
      // The operator insists: no draining, no flushing.
      std::_Exit(128 + again);
    });
    listener_->Close();
    server_->ShutdownConnections();
  }

  asio::signal_set signals_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<server::http::Server> listener_;
  std::shared_ptr<server::streaming::Server> server_;
  Clock::duration grace_{};
  Clock::time_point deadline_{};
  bool requested_ = false;
};

// Runs `task` on the main context until it completes; a fault in it becomes
// an error value.
template <typename T>
Result<T> runOnMain(asio::awaitable<T> task) {
  auto& context = runtime::MainContext();
  Result<T> out;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr fault, T value) {
    if (fault) {
      out.err = FaultError(fault);
    } else {
      out.value = std::move(value);
    }
    context.stop();
  });
  context.restart();
  context.run();
  return out;
}

// Every producer is closed, whatever the one before did.
void closeProducers(const Producers& producers, const logger::Logger& logger,
                    Clock::time_point deadline) {
  for (const auto& [name, producer] : producers.ByName) {
    logger.ActivityLog("attempting_to_close", {{"dispatcher", name}});
    auto closed = runOnMain(producer->Close(deadline));
    Error err = closed.ok() ? closed.value : closed.err;
    if (err) logger.ErrorLog("producer_close_error", err, {{"dispatcher", name}});
  }
}

struct Served {
  Error failure;  // empty when stopped by a signal
};

// Returns only when the server has stopped. A failure while preparing
// (producers, server, TLS settings) returns at once: nothing is closed then,
// since nothing has served yet.
Served startServer(const Application& app, const std::shared_ptr<Notifier>& notifier) {
  config::Config& config = *app.config;
  const auto& logger = app.logger;
  logger->ActivityLog("starting_server", {});
  raiseFileLimit(*logger);

  auto handler = std::make_shared<RequestReporter>(notifier);
  auto registry = std::make_shared<SocketRegistry>();

  if (config.StatusPort > 0) server::monitoring::StartStatusServer(config, logger, handler);
  SpawnSupervised(
      runtime::MainContext().get_executor(), "heap_release",
      [] {
        return server::monitoring::ReleaseFreeHeapPeriodically(
            server::monitoring::kFreeHeapCheckPeriod, server::monitoring::kKeepFreeHeapBytes);
      },
      reporting::TaskFaultLogger(logger, handler));
  if (config.Monitoring) {
    server::monitoring::StartServerMetrics(config, logger, registry, app.collector, handler);
  }

  const Services services{logger, handler, app.collector, app.ackChan};
  auto producers = ConfigureProducers(config, services, false);
  if (!producers.ok()) return {producers.err};

  auto server = server::streaming::InitServer(
      config, producers.value.Rules, {logger, app.collector, handler, registry, app.ackChan});
  if (!server.ok()) return {server.err};

  auto tls = ExtractServiceTLSConfig(config, *logger);
  if (!tls.ok()) return {tls.err};

  auto& context = runtime::MainContext();
  SpawnSupervised(
      context.get_executor(), "log_drop_counter",
      [collector = app.collector] { return CountDroppedLogLines(collector); },
      reporting::TaskFaultLogger(logger, handler));
  StopPath stop(context, logger);
  stop.arm(server.value.HTTPServer, server.value.StreamServer,
           std::chrono::nanoseconds(std::max<int64_t>(config.StopGracePeriod, 0)));

  auto serving = runOnMain(server::streaming::Serve(*server.value.HTTPServer, config, tls.value));
  Error served = serving.ok()
                     ? serving.value
                     : Error::Format("listener failed unexpectedly: {}", serving.err.message());

  Clock::time_point closeBy = Clock::now() + reporting::kDefaultCloseTimeout;
  if (stop.requested()) {
    auto drained = runOnMain([&]() -> asio::awaitable<bool> {
      co_await stop.drain(registry);
      co_return true;
    }());
    if (!drained.ok()) logger->ErrorLog("stop_drain_error", drained.err);
    // Back-ends get what is left of the grace period, and at least a moment
    // to hand over what they buffer.
    closeBy = std::max(stop.deadline(), Clock::now() + std::chrono::milliseconds(100));
  }
  closeProducers(producers.value, *logger, closeBy);
  // Nothing confirms records any more.
  if (app.ackChan) app.ackChan->close();
  logger->ActivityLog("stopped_server", {});
  if (stop.requested()) return {Error()};
  return {served ? served : Error("listener stopped")};
}

}  // namespace

Loaded LoadApplicationConfiguration(int argc, const char* const* argv) {
  Loaded out;
  auto logger = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  if (!logger.ok()) {
    out.err = logger.err;
    return out;
  }
  logger::textlog::SetOutput(logger.value);

  config::ConfigFlags flags = config::loadConfigFlags(argc, argv);
  if (flags.exitStatus) {
    out.exit = Exit{*flags.exitStatus, flags.output};
    return out;
  }
  auto config = config::loadApplicationConfig(flags.path, BackendSections());
  if (!config.ok()) {
    out.err = config.err;
    return out;
  }
  config.value->configureLogger(*logger.value);
  const auto& monitoring = config.value->Monitoring;
  out.app.collector = metrics::NewCollector(monitoring ? &*monitoring : nullptr, *logger.value);
  out.app.ackChan =
      std::make_shared<telemetry::AckChannel>(runtime::MainContext().get_executor(), 0);
  out.app.config = config.value;
  out.app.logger = logger.value;
  return out;
}

int Run(int argc, const char* const* argv) {
  auto loaded = LoadApplicationConfiguration(argc, argv);
  if (loaded.exit) {
    logger::sink::FlushFor(kExitFlushLimit);
    std::fputs(loaded.exit->text.c_str(), stderr);
    std::fflush(stderr);
    return loaded.exit->status;
  }
  if (loaded.err) {
    return failWith(fmt::format("error=load_service_config value=\"{}\"", loaded.err.message()));
  }
  const Application& app = loaded.app;
  config::Config& config = *app.config;
  const std::shared_ptr<logger::Logger>& logger = app.logger;
  protobufLogger() = logger;
  google::protobuf::SetLogHandler(&routeProtobufLog);

  ExitSteps exitSteps;
  if (config.Monitoring && !config.Monitoring->ProfilingPath.empty()) {
    openProfilingFile(config, *logger);
    exitSteps.flushProfiling(app.config, app.collector);
  }

  auto notifier = CreateAirbrakeNotifier(config, *logger);
  if (!notifier.ok()) {
    // Only the profiling step can be registered this early.
    exitSteps.run(notifier.err);
    return failWith(notifier.err.message());
  }
  if (notifier.value.Notifier) exitSteps.reportTo(notifier.value.Notifier, logger);

  Served served = startServer(app, notifier.value.Notifier);
  exitSteps.run(served.failure);
  if (!served.failure) {
    logger::sink::FlushFor(kExitFlushLimit);
    return 0;
  }
  return failWith(served.failure.message());
}

}  // namespace lumatrace::app
