#pragma once

#include "datastore/base/backend.h"

namespace lumatrace::datastore::kinesis {

// The "kinesis" row of the back-end table.
Backend Row();

}  // namespace lumatrace::datastore::kinesis
