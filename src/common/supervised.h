// Long-lived coroutines (a connection's writer, the acknowledgement task, a
// listener) are spawned through SpawnSupervised, never detached bare: a task
// that ends by an exception would otherwise leave whatever waits on it (a
// queue's senders, a peer) waiting forever without a word.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace lumatrace {

// Told of a supervised task's fault: the task's name and the fault's text.
using TaskFaultReporter = std::function<void(std::string_view task, const Error& fault)>;

// The text of a caught exception.
inline Error FaultError(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

// Runs `task()` on `executor`. When it ends, by returning or by a fault,
// `release` runs (so it must be safe to run after a normal end too); a fault
// is first given to `report`. Both run on the executor.
template <typename Executor, typename Task>
void SpawnSupervised(const Executor& executor, std::string name, Task task,
                     TaskFaultReporter report, std::function<void()> release = nullptr) {
  boost::asio::co_spawn(executor, std::move(task),
                        [name = std::move(name), report = std::move(report),
                         release = std::move(release)](std::exception_ptr fault) {
                          if (fault && report) report(name, FaultError(fault));
                          if (release) release();
                        });
}

}  // namespace lumatrace
