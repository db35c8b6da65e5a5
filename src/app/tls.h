// TLS material built from the configuration: the vehicle-facing listener's
// context, the outgoing clients' contexts, and the error-tracking notifier
// and Redis client options that carry them.
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "common/tls_settings.h"
#include "config/config.h"
#include "logger/logger.h"

namespace lumatrace::reporting {
class Notifier;
struct NotifierOptions;
}  // namespace lumatrace::reporting

namespace lumatrace::app {

// Settings for an outgoing TLS connection; none (and no error) when the
// record is absent.
Result<std::optional<TLSClientSettings>> ClientTLSConfig(const std::optional<config::TLS>& tls);
Result<std::optional<TLSClientSettings>> AirbrakeTLSConfig(const config::Config& config);

// The listener's context: client certificates required, verified against
// the chosen built-in bundle plus "tls"."ca_file".
Result<TLSServerSettings> ExtractServiceTLSConfig(const config::Config& config,
                                                  const logger::Logger& logger);

struct AirbrakeNotifierResult {
  std::shared_ptr<reporting::Notifier> Notifier;
  std::shared_ptr<reporting::NotifierOptions> Options;
};
// None (and no error) without an "airbrake" section.
Result<AirbrakeNotifierResult> CreateAirbrakeNotifier(const config::Config& config,
                                                      const logger::Logger& logger);

}  // namespace lumatrace::app
