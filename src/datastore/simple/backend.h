#pragma once

#include "datastore/base/backend.h"

namespace lumatrace::datastore::simple {

// The "logger" row of the back-end table. The logging back-end is always
// built, with or without its section.
Backend Row();

}  // namespace lumatrace::datastore::simple
