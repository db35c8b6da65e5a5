// Timestamp conversions shared by the transformers. A timestamp's
// nanoseconds are normalised into [0, 1e9) first (carrying into the
// seconds), so a malformed timestamp still yields a definite instant.
#pragma once

#include <cstdint>
#include <string>

namespace lumatrace::datastore::simple::transformers {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros removed
// and no decimal point for a whole second: 2024-05-01T10:00:00.25Z.
std::string formatTimestamp(int64_t seconds, int32_t nanos);

// Whole seconds since the Unix epoch; the fraction is dropped.
int64_t unixSeconds(int64_t seconds, int32_t nanos);

}  // namespace lumatrace::datastore::simple::transformers
