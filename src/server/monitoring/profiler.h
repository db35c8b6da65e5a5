// The profiler listener's routes: CPU and heap profiles in the formats pprof
// reads (gperftools), the command line, symbol lookup, the execution trace
// of our own runtime, collection statistics and the tracing switch.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/json_string.h"
#include "config/config.h"
#include "server/http/http.h"

namespace lumatrace::server::monitoring {

// The full router of the profiler listener.
http::Handler ProfilerRouter(const config::Config& config);

// The tracing switch behind "/live_profiler": true when it acted. Only "on"
// counts as wanting the trace, and only "off" stops it, so any other mode
// while tracing is on restarts nothing and records the state as off.
bool EnableProfiler(std::string_view mode, std::weak_ptr<std::FILE> profilingFile);

// At exit, before the profiling file is closed: a trace the switch left
// running is written into it, so that what was recorded is not lost.
void WriteRunningTrace();

// The body of "/live_profiler" for a mode that changed the state.
std::string LiveProfilerResult(std::string_view mode);

using lumatrace::JSONString;

}  // namespace lumatrace::server::monitoring
