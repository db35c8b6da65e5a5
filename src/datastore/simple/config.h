#pragma once

namespace lumatrace::datastore::simple {

// The "logger" section: the logging back-end's settings.
struct Config {
  bool Verbose = false;  // "verbose"
};

}  // namespace lumatrace::datastore::simple
