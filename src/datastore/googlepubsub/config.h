// The "pubsub" section.
#pragma once

#include <string>

#include "config/decoding.h"

namespace lumatrace::datastore::googlepubsub {

struct Section {
  std::string ProjectID;  // "gcp_project_id"
};

Error DecodeSection(const config::Value& v, Section& p, const std::string& path);

}  // namespace lumatrace::datastore::googlepubsub
