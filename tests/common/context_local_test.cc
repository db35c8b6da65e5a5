#include "common/context_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace lumatrace {
namespace {

namespace asio = boost::asio;

// Records the context it was made for and the thread that destroys it.
struct Probe {
  Probe(asio::io_context* m, std::atomic<int>* d, std::thread::id* on)
      : made(m), destroyed(d), destroyedOn(on) {}
  Probe(const Probe&) = delete;
  asio::io_context* made;
  std::atomic<int>* destroyed;
  std::thread::id* destroyedOn;
  ~Probe() {
    if (destroyedOn) *destroyedOn = std::this_thread::get_id();
    ++*destroyed;
  }
};

struct Fixture {
  std::atomic<int> made{0}, destroyed{0};
  std::thread::id destroyedOn;
  ContextLocal<Probe> local{2, [this](asio::io_context& io) {
                              ++made;
                              return std::make_shared<Probe>(&io, &destroyed, &destroyedOn);
                            }};
};

TEST(ContextLocal, OnlyOneThreadContextsQualifyUpToTheCapacity) {
  Fixture f;
  asio::io_context any;
  asio::thread_pool pool(1);
  asio::io_context a(1), b(1), c(1), underStrand(1);
  auto strand = asio::make_strand(underStrand.get_executor());
  struct Case {
    const char* name;
    asio::any_io_executor executor;
    bool wantObject;
  };
  const std::vector<Case> cases = {
      {"default hint", any.get_executor(), false},
      {"thread pool", pool.get_executor(), false},
      {"strand", strand, false},
      {"first", a.get_executor(), true},
      {"second", b.get_executor(), true},
      {"past the capacity", c.get_executor(), false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(f.local.Get(cs.executor) != nullptr, cs.wantObject);
  }
  // The same context finds the same object, made once.
  Probe* first = f.local.Get(a.get_executor());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, f.local.Get(a.get_executor()));
  EXPECT_EQ(first->made, &a);
  EXPECT_EQ(f.made, 2);
  pool.join();
}

// A context destroyed first takes its object and frees its place; an owner
// destroyed first has the objects destroyed on their contexts' threads, or
// with the context when it never runs again.
TEST(ContextLocal, EachObjectDiesWithWhicheverEndGoesFirst) {
  std::atomic<int> destroyed{0};
  std::thread::id destroyedOn;
  auto local = std::make_unique<ContextLocal<Probe>>(2, [&](asio::io_context& io) {
    return std::make_shared<Probe>(&io, &destroyed, &destroyedOn);
  });
  {
    asio::io_context gone(1);
    ASSERT_NE(local->Get(gone.get_executor()), nullptr);
  }
  EXPECT_EQ(destroyed, 1);

  auto parked = std::make_unique<asio::io_context>(1);
  asio::io_context running(1);
  ASSERT_NE(local->Get(running.get_executor()), nullptr);
  ASSERT_NE(local->Get(parked->get_executor()), nullptr) << "the freed place is taken again";

  // ForEach reaches each object on its own context's thread.
  std::atomic<int> visited{0};
  EXPECT_EQ(local->ForEach([&](Probe& p) {
    EXPECT_EQ(p.made, &running);
    ++visited;
  }),
            2u);
  std::thread::id runnerId;
  std::thread runner([&] {
    runnerId = std::this_thread::get_id();
    running.run();
  });
  runner.join();
  EXPECT_EQ(visited, 1) << "the parked context has not run its visit yet";

  local.reset();
  EXPECT_EQ(destroyed, 1) << "not on the destroying thread";
  running.restart();
  std::thread again([&] { running.run(); });
  again.join();
  EXPECT_EQ(destroyed, 2);
  EXPECT_NE(destroyedOn, std::this_thread::get_id());
  // The parked context never runs again: its object goes with it (and its
  // pending visit is dropped, not run).
  parked.reset();
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(visited, 1);
}

}  // namespace
}  // namespace lumatrace
