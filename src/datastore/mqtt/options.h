#pragma once

#include <stop_token>
#include <string>

#include "datastore/mqtt/config.h"

namespace lumatrace::datastore::mqtt {

struct Options {
  // The "mqtt" section; its zero values get their defaults when the producer
  // is built.
  Section settings;
  std::string ns;
  // Once stop is requested, records are no longer published.
  std::stop_token stop;
};

}  // namespace lumatrace::datastore::mqtt
