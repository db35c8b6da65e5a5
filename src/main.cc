// The process entry point: configuration start-up, the optional profiling
// file and error-tracking notifier, then the server, which returns only when
// its listener has failed. The process has no stop command of its own; its
// end is always a failure, reported and written to standard error.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <google/protobuf/stubs/logging.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/runtime.h"
#include "config/config.h"
#include "logger/logger.h"
#include "server/airbrake/handler.h"
#include "server/airbrake/notifier.h"
#include "server/streaming/server.h"
#include "server/streaming/socket_registry.h"

namespace lumatrace {
namespace {

using server::airbrake::Handler;
using server::airbrake::Notifier;
using server::streaming::SocketRegistry;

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

[[noreturn]] void exitWithFailure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// What has to happen on the way out once the server has stopped: report the
// failure, let the notifier deliver it, and flush metrics and the profile.
class ExitSteps {
 public:
  void reportTo(std::shared_ptr<Notifier> notifier, std::shared_ptr<logger::Logger> logger) {
    notifier_ = std::move(notifier);
    logger_ = std::move(logger);
  }
  void flushProfiling(std::shared_ptr<config::Config> config) { profiled_ = std::move(config); }

  void run(const Error& failure) const {
    if (notifier_) {
      notifier_->NotifyCritical(failure);
      if (Error err = notifier_->Close(server::airbrake::kDefaultCloseTimeout)) {
        logger_->ErrorLog("airbrake_close_error", err, {});
      }
    }
    if (profiled_) {
      profiled_->MetricCollector->Shutdown();
      profiled_->Monitoring->ProfilerFile.reset();
    }
  }

 private:
  std::shared_ptr<Notifier> notifier_;
  std::shared_ptr<logger::Logger> logger_;
  std::shared_ptr<config::Config> profiled_;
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

// The stages of startServer whose components are not part of this build yet
// fail with a clear message, so that start-up stops where it would stop on a
// real failure of that stage.

Error startStatusServer(const config::Config&, const std::shared_ptr<logger::Logger>&,
                        const std::shared_ptr<Handler>&) {
  return Error("status listener not built yet");
}

Error startServerMetrics(const config::Config&, const std::shared_ptr<logger::Logger>&,
                         const std::shared_ptr<SocketRegistry>&) {
  return Error("monitoring listeners not built yet");
}

// The entry task blocks here, running the main context (accept loop and
// acknowledgement task) until the listener fails.
Error serveTLS(server::http::Server& listener, const config::Config& config,
               const config::TLSServerSettings& settings) {
  auto& context = runtime::MainContext();
  Error result;
  boost::asio::co_spawn(context, server::streaming::Serve(listener, config, settings),
                        [&](std::exception_ptr fault, Error err) {
                          result = fault ? Error("listener failed unexpectedly") : std::move(err);
                          context.stop();
                        });
  context.restart();
  context.run();
  return result;
}

void closeProducers(const config::Producers& producers, const logger::Logger& logger) {
  for (const auto& [name, producer] : producers.ByName) {
    logger.ActivityLog("attempting_to_close", {{"dispatcher", name}});
    if (Error err = producer->Close()) {
      logger.ErrorLog("producer_close_error", err, {{"dispatcher", name}});
    }
  }
}

// Returns only when the server has stopped, always with the reason. A
// failure while preparing (producers, server, TLS settings) returns at once:
// nothing is closed then, since nothing has served yet.
Error startServer(const std::shared_ptr<config::Config>& configuration,
                  const std::shared_ptr<Notifier>& notifier,
                  const std::shared_ptr<logger::Logger>& logger) {
  config::Config& config = *configuration;
  logger->ActivityLog("starting_server", {});

  auto handler = std::make_shared<Handler>(notifier);
  auto registry = std::make_shared<SocketRegistry>();

  if (config.StatusPort > 0) {
    if (Error err = startStatusServer(config, logger, handler)) return err;
  }
  if (config.Monitoring) {
    if (Error err = startServerMetrics(config, logger, registry)) return err;
  }

  auto producers = config.ConfigureProducers(handler, logger, false);
  if (!producers.ok()) return producers.err;

  auto server = server::streaming::InitServer(configuration, handler, producers.value.Rules, logger,
                                              registry);
  if (!server.ok()) return server.err;

  auto tls = config.ExtractServiceTLSConfig(*logger);
  if (!tls.ok()) return tls.err;

  Error served = serveTLS(*server.value.HTTPServer, config, tls.value);

  closeProducers(producers.value, *logger);
  logger->ActivityLog("stopped_server", {});
  return served;
}

int run(int argc, char** argv) {
  auto app = config::LoadApplicationConfiguration(argc, argv);
  if (!app.ok()) {
    exitWithFailure(fmt::format("error=load_service_config value=\"{}\"", app.err.message()));
  }
  config::Config& config = *app.value.config;
  const std::shared_ptr<logger::Logger>& logger = app.value.logger;
  protobufLogger() = logger;
  google::protobuf::SetLogHandler(&routeProtobufLog);

  ExitSteps exitSteps;
  if (config.Monitoring && !config.Monitoring->ProfilingPath.empty()) {
    openProfilingFile(config, *logger);
    exitSteps.flushProfiling(app.value.config);
  }

  auto notifier = config.CreateAirbrakeNotifier(*logger);
  if (!notifier.ok()) {
    // Only the profiling step can be registered this early.
    exitSteps.run(notifier.err);
    exitWithFailure(notifier.err.message());
  }
  if (notifier.value.Notifier) exitSteps.reportTo(notifier.value.Notifier, logger);

  Error failure = startServer(app.value.config, notifier.value.Notifier, logger);
  exitSteps.run(failure);
  exitWithFailure(failure.message());
}

}  // namespace
}  // namespace lumatrace

int main(int argc, char** argv) { return lumatrace::run(argc, argv); }
