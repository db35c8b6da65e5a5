// The entry task's event loop. Start-up, the vehicle-facing listener's accept
// loop and the acknowledgement task run on it (on the main thread);
// connections live on the I/O thread pool of the HTTP layer.
#pragma once

#include <boost/asio/io_context.hpp>

namespace lumatrace::runtime {

boost::asio::io_context& MainContext();

}  // namespace lumatrace::runtime
