/*
 * Hands a value from one thread to a coroutine waiting on an io_context that another thread runs,
 * and checks where the waiter resumes, who wins when several complete, and what a timeout leaves
 * behind. The completion is created inside the coroutine, because its executor comes from there,
 * and runTask keeps the test thread in io.run() until that coroutine ends. The last test starts no
 * thread: it checks that a supervised task runs its release callback once, whether it throws or
 * ends normally, and reports just the throw.
 */
#include "datastore/base/foreign_completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "common/supervised.h"

namespace lumatrace::datastore {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `task` on a fresh io_context on this thread until it completes.
template <typename T>
T runTask(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    // An exception thrown by this handler leaves io.run(), so the empty optional below is not
    // dereferenced.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return *out;
}

TEST(ForeignCompletion, ResumesOnTheWaitersThreadWithTheForeignValue) {
  asio::io_context io;
  const auto waiterThread = std::this_thread::get_id();
  std::thread::id resumedOn;
  // Declared outside the coroutine so that it can be joined once runTask returns; destroying a
  // joinable std::thread terminates the process.
  std::thread foreign;
  std::atomic<bool> otherWorkRan{false};
  auto result = runTask(io, [&]() -> asio::awaitable<std::optional<int>> {
    auto completion = ForeignCompletion<int>::Create(co_await asio::this_coro::executor);
    // The waiting thread stays free while the value is pending.
    asio::post(io, [&] { otherWorkRan = true; });
    foreign = std::thread([completion] {
      std::this_thread::sleep_for(20ms);
      completion->Complete(42);
    });
    auto v = co_await completion->Wait(5s);
    resumedOn = std::this_thread::get_id();
    co_return v;
  }());
  foreign.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_EQ(resumedOn, waiterThread);
  EXPECT_TRUE(otherWorkRan);
}

TEST(ForeignCompletion, TimeoutWinsAndALateCompletionIsRefused) {
  asio::io_context io;
  std::shared_ptr<ForeignCompletion<std::string>> kept;
  auto result = runTask(io, [&]() -> asio::awaitable<std::optional<std::string>> {
    // The outer pointer keeps the completion alive after the coroutine has timed out, so that a
    // late Complete can still be tried on it.
    kept = ForeignCompletion<std::string>::Create(co_await asio::this_coro::executor);
    co_return co_await kept->Wait(10ms);
  }());
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(kept->Done());
  std::thread late([&] { EXPECT_FALSE(kept->Complete("too late")); });
  late.join();
}

TEST(ForeignCompletion, OnlyTheFirstOfManyCompletionsDelivers) {
  asio::io_context io;
  std::atomic<int> delivered{0};
  std::vector<std::thread> threads;
  auto result = runTask(io, [&]() -> asio::awaitable<std::optional<int>> {
    auto completion = ForeignCompletion<int>::Create(co_await asio::this_coro::executor);
    for (int i = 0; i < 8; ++i) {
      // Thread i offers the value i, so whichever wins, the result lies between 0 and 7, and
      // exactly one Complete may return true.
      threads.emplace_back([completion, i, &delivered] {
        if (completion->Complete(i)) ++delivered;
      });
    }
    co_return co_await completion->Wait(5s);
  }());
  for (auto& t : threads) t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_GE(*result, 0);
  EXPECT_LT(*result, 8);
}

TEST(SpawnSupervised, AFaultIsReportedAndReleasesWhatWaits) {
  struct Case {
    const char* name;
    bool throws;
    bool reported;
  };
  for (const Case& c : {Case{"fault", true, true}, Case{"normal end", false, false}}) {
    asio::io_context io;
    std::string task;
    std::string text;
    int released = 0;
    SpawnSupervised(
        io.get_executor(), "writer",
        [throws = c.throws]() -> asio::awaitable<void> {
          // The co_return below makes this lambda a coroutine, so the throw happens when the task
          // runs, not when the lambda is called.
          if (throws) throw std::runtime_error("boom");
          co_return;
        },
        [&](std::string_view name, const Error& fault) {
          task = name;
          text = fault.message();
        },
        [&] { ++released; });
    io.run();
    EXPECT_EQ(released, 1) << c.name;
    EXPECT_EQ(!task.empty(), c.reported) << c.name;
    if (c.reported) {
      EXPECT_EQ(task, "writer");
      EXPECT_EQ(text, "boom");
    }
  }
}

}  // namespace
}  // namespace lumatrace::datastore
