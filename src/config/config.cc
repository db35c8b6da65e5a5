// Values derived from the configuration record and its start-up checks.
#include "config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lumatrace::config {

std::set<std::string> Config::VinsToTrack() const {
  return {VinsSignalTrackingEnabled.begin(), VinsSignalTrackingEnabled.end()};
}

Error validateConfig(const Config& config) {
  // Duplicates collapse in the set, so 25 entries naming 18 distinct VINs pass; 20 distinct ones
  // still pass and 21 fail.
  if (config.VinsToTrack().size() > kMaxVinsToTrack) {
    return Error::Format("set the value of `vins_signal_tracking_enabled` less than {} unique vins",
                         kMaxVinsToTrack);
  }
  return {};
}

void Config::configureLogger(const logger::Logger& logger) const {
  auto level = logger::ParseLevel(LogLevel);
  // A level that does not parse is logged and leaves the sink's level as it was; the formatter
  // below is set either way.
  if (level.ok()) {
    logger::sink::SetLevel(level.value);
  } else {
    logger.ErrorLog("invalid_level", level.err, {});
  }
  logger.SetJSONFormatter(JSONLogEnable);
}

}  // namespace lumatrace::config
