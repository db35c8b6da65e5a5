// The back-end tests' name for the recording collector, which counts every
// counter update under its series key like any other.
#pragma once

#include "support/recording_collector.h"

namespace lumatrace::testing {

using CountingCollector = RecordingCollector;

}  // namespace lumatrace::testing
