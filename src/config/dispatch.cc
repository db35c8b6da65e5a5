// The checks of the dispatch settings and the values derived from them.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"

namespace lumatrace::config {

std::string BracketList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

Result<ReliableAckSourcesByDispatcher> Config::configureReliableAckSources(
    const std::set<std::string>& unconfirming) const {
  ReliableAckSourcesByDispatcher sources;
  for (const auto& [txType, dispatcher] : ReliableAckSources) {
    if (txType == "connectivity") {
      return {{}, Error::Format("reliable ack not needed for txType: {}", txType)};
    }
    if (unconfirming.contains(dispatcher)) {
      return {{},
              Error::Format("{} cannot be configured as reliable ack for record: {}", dispatcher,
                            txType)};
    }
    auto rec = Records.find(txType);
    if (rec == Records.end()) {
      return {
          {},
          Error::Format("{} cannot be configured as reliable ack for record: {} since no record "
                        "mapping exists",
                        dispatcher, txType)};
    }
    std::vector<std::string> valid;
    for (const auto& name : rec->second) {
      if (!unconfirming.contains(name)) valid.push_back(name);
    }
    if (std::find(valid.begin(), valid.end(), dispatcher) == valid.end()) {
      return {
          {},
          Error::Format("{} cannot be configured as reliable ack for record: {}. Valid datastores "
                        "configured {}",
                        dispatcher, txType, BracketList(valid))};
    }
    sources[dispatcher].insert(txType);
  }
  return {std::move(sources), {}};
}

}  // namespace lumatrace::config
