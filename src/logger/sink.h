// The process-wide sink as the Logger sees it: a level test that costs one
// atomic load, and the emission of one line.
#pragma once

#include <string_view>

#include "logger/logger.h"
#include "logger/value.h"

namespace lumatrace::logger::sink {

bool Enabled(Level level);

// Formats one line from the base fields, the call's fields and an optional
// extra field (empty key: none), and writes it whole. Lines below the sink's
// level are dropped before any work is done.
void Emit(Level level, std::string_view message, const LogInfo& base, const LogInfo& info,
          std::string_view extra_key, const LogValue* extra);

// Writes text straight to standard error, for the sink's own failures and
// for platform lines when no logger has been configured.
void WriteStderr(std::string_view text);

void UseJSONLayout(bool enabled);
void UseColorLayout(bool enabled);

}  // namespace lumatrace::logger::sink
