// Takes every record handed to an acknowledgement channel, as the server's
// acknowledgement task does, and keeps their transaction ids. Without it a
// confirming back-end would wait forever in Produce: the channel holds
// nothing, so a send ends only when someone takes the record.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/producer.h"
#include "telemetry/record.h"

namespace lumatrace::testing {

class AckDrain {
 public:
  // Runs for each record as it is taken, on the channel's executor, while
  // its sender still waits: what the back-end had done by then is what it
  // did before the acknowledgement.
  using OnTake = std::function<void(const telemetry::Record&)>;

  // Starts taking on the channel's executor; it stops when the channel is
  // closed or its receive cancelled. The channel must outlive that.
  explicit AckDrain(telemetry::AckChannel& channel, OnTake onTake = nullptr)
      : state_(std::make_shared<State>()) {
    state_->onTake = std::move(onTake);
    boost::asio::co_spawn(channel.get_executor(), drain(channel, state_), boost::asio::detached);
  }

  // The transaction ids taken so far, in order; safe from any thread.
  std::vector<std::string> Acked() const {
    std::lock_guard lock(state_->mu);
    return state_->acked;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> acked;
    OnTake onTake;
  };

  // Shares the state rather than pointing at the AckDrain, which a test may
  // destroy before the loop has run the receive's end.
  static boost::asio::awaitable<void> drain(telemetry::AckChannel& channel,
                                            std::shared_ptr<State> state) {
    for (;;) {
      auto [ec, record] =
          co_await channel.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec || !record) co_return;
      if (state->onTake) state->onTake(*record);
      std::lock_guard lock(state->mu);
      state->acked.push_back(record->Txid);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace lumatrace::testing
