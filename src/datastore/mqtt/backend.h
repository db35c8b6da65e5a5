#pragma once

#include "datastore/base/backend.h"

namespace lumatrace::datastore::mqtt {

// The "mqtt" row of the back-end table.
Backend Row();

}  // namespace lumatrace::datastore::mqtt
