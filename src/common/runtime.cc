#include "common/runtime.h"

namespace lumatrace::runtime {

boost::asio::io_context& MainContext() {
  // Never destroyed: tasks on it may still hold references at exit.
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

}  // namespace lumatrace::runtime
