// The "kinesis" section and the streams it names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/decoding.h"

namespace lumatrace::datastore::kinesis {

struct Section {
  std::optional<int64_t> MaxRetries;           // "max_retries"; 1 when absent
  std::string OverrideHost;                    // "override_host"
  std::map<std::string, std::string> Streams;  // "streams"

  // The retries the Kinesis client is built with: an absent "max_retries"
  // (also "kinesis": {}) means one retry, an explicit 0 means none.
  int64_t EffectiveMaxRetries() const { return MaxRetries.value_or(1); }
};

Error DecodeSection(const config::Value& v, Section& k, const std::string& path);

// The stream of each record type: the section's entry, overridden by
// KINESIS_STREAM_<RECORD TYPE> when set and not empty, else
// "<namespace>_<record type>". `section` may be null.
std::map<std::string, std::string> CreateKinesisStreamMapping(
    const Section* section, const std::string& ns, const std::vector<std::string>& recordTypes);

}  // namespace lumatrace::datastore::kinesis
