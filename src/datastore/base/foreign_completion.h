// Completing a coroutine's wait from a thread that is not its own.
//
// Clients with threads of their own (the MQTT client's delivery tokens,
// gRPC's Publish callbacks, the Redis client's pools closing on other I/O
// threads) report the end of an operation on those threads; every back-end
// hands such a completion back through this one type. A connection's coroutine must not
// block its I/O thread waiting for that, and must not be resumed on the
// client's thread either: its state belongs to its executor. The waiter
// creates a ForeignCompletion on its executor, hands it to the client's
// callback, and awaits Wait; Complete, called from any thread, posts the
// value to the waiter's executor. The first Complete wins; later ones, and
// one arriving after the wait timed out, are dropped.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace lumatrace::datastore {

template <typename T>
class ForeignCompletion : public std::enable_shared_from_this<ForeignCompletion<T>> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  // Made on the waiter's executor, which is where Wait resumes.
  static std::shared_ptr<ForeignCompletion> Create(boost::asio::any_io_executor executor) {
    return std::shared_ptr<ForeignCompletion>(new ForeignCompletion(std::move(executor)));
  }

  // Safe from any thread; never blocks. Returns whether this call delivered
  // the value (false: already completed, or the waiter gave up).
  bool Complete(T value) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    // Capacity 1 and one sender: the send always finds room.
    return channel_.try_send(boost::system::error_code{}, std::move(value));
  }

  // The value, for a client that always calls back (its own deadline
  // included): no timer is raced, which keeps the wait to one channel
  // receive. Call once, from a coroutine on the executor given to Create.
  boost::asio::awaitable<T> Wait() {
    auto [ec, value] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;  // only a closed channel, which nothing here does
    co_return std::move(value);
  }

  // The value, or none when `timeout` passed first. Call once, from a
  // coroutine on the executor given to Create.
  boost::asio::awaitable<std::optional<T>> Wait(std::chrono::steady_clock::duration timeout) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    boost::asio::steady_timer timer(channel_.get_executor(), timeout);
    auto winner = co_await (channel_.async_receive(tuple) || timer.async_wait(tuple));
    if (winner.index() == 0) {
      auto [ec, value] = std::get<0>(std::move(winner));
      if (!ec) co_return std::optional<T>(std::move(value));
      co_return std::nullopt;
    }
    // Timed out: a late Complete must find the completion taken.
    if (done_.exchange(true, std::memory_order_acq_rel)) {
      // It raced us and its value may already sit in the channel.
      std::optional<T> late;
      channel_.try_receive([&](boost::system::error_code ec, T value) {
        if (!ec) late = std::move(value);
      });
      co_return late;
    }
    co_return std::nullopt;
  }

  // Whether Complete delivered or the waiter gave up.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  explicit ForeignCompletion(boost::asio::any_io_executor executor)
      : channel_(std::move(executor), 1) {}

  std::atomic<bool> done_{false};
  Channel channel_;
};

}  // namespace lumatrace::datastore
