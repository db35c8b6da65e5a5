// Plain TCP connections to a server under test on loopback.
#pragma once

#include <cstdint>

namespace lumatrace::testing {

// A blocking connection to 127.0.0.1:`port`: its file descriptor, or -1 when
// nothing accepts there. The caller closes it.
int ConnectLoopback(uint16_t port);

}  // namespace lumatrace::testing
