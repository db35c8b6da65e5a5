#pragma once

#include "common/error.h"
#include "datastore/base/backend.h"
#include "datastore/redis/config.h"
#include "datastore/redis/options.h"

namespace lumatrace::datastore::redis {

// The "redis" row of the back-end table.
Backend Row();

// The client's and producer's options from the section; `clientTLS` loads
// its "tls" files.
Result<Options> OptionsFrom(const Section& section, const std::string& ns,
                            const ClientTLSLoader& clientTLS);

}  // namespace lumatrace::datastore::redis
