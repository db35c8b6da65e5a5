#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "clients/aws/kinesis.h"

namespace lumatrace::datastore::kinesis {

struct Options {
  int64_t maxRetries = 1;
  // Record type -> stream name.
  std::map<std::string, std::string> streams;
  std::string overrideHost;
  // The client's other settings (environment, timeouts); the three above
  // replace theirs.
  clients::aws::KinesisOptions client;
};

}  // namespace lumatrace::datastore::kinesis
