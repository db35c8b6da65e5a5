#include "datastore/kinesis/config.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace lumatrace::datastore::kinesis {

Error DecodeSection(const config::Value& v, Section& k, const std::string& path) {
  using namespace config;
  return decodeFields(v, path,
                      {
                          {"max_retries", optionalInteger(k.MaxRetries)},
                          {"override_host", str(k.OverrideHost)},
                          {"streams", stringMap(k.Streams)},
                      });
}

std::map<std::string, std::string> CreateKinesisStreamMapping(
    const Section* section, const std::string& ns, const std::vector<std::string>& recordTypes) {
  std::map<std::string, std::string> mapping;
  for (const auto& txType : recordTypes) {
    std::string stream;
    if (section) {
      auto it = section->Streams.find(txType);
      if (it != section->Streams.end()) stream = it->second;
    }
    std::string env = "KINESIS_STREAM_";
    for (char c : txType) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const char* override = std::getenv(env.c_str()); override != nullptr && *override != '\0') {
      stream = override;
    }
    if (stream.empty()) stream = fmt::format("{}_{}", ns, txType);
    mapping[txType] = std::move(stream);
  }
  return mapping;
}

}  // namespace lumatrace::datastore::kinesis
