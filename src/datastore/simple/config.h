// The "logger" section: the logging back-end's settings.
#pragma once

#include <string>

#include "config/decoding.h"

namespace lumatrace::datastore::simple {

struct Section {
  bool Verbose = false;  // "verbose"
};

Error DecodeSection(const config::Value& v, Section& s, const std::string& path);

}  // namespace lumatrace::datastore::simple
