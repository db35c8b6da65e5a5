#pragma once

#include "datastore/base/backend.h"

namespace lumatrace::datastore::googlepubsub {

// The "pubsub" row of the back-end table.
Backend Row();

}  // namespace lumatrace::datastore::googlepubsub
