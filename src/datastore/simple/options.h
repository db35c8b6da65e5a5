#pragma once

namespace lumatrace::datastore::simple {

struct Options {
  // Every signal value with its kind, rather than plain values.
  bool verbose = false;
};

}  // namespace lumatrace::datastore::simple
