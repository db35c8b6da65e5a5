#include "datastore/base/producer_base.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "reporting/reporter.h"
#include "support/log_capture.h"
#include "telemetry/record.h"

namespace lumatrace::datastore {
namespace {

namespace asio = boost::asio;

class CountingCounter : public metrics::adapter::Counter {
 public:
  void Add(int64_t v, metrics::adapter::Labels labels) override {
    std::lock_guard lock(mu);
    for (const auto& l : labels) counts[std::string(l.name) + "=" + std::string(l.value)] += v;
  }
  void Inc(metrics::adapter::Labels labels) override { Add(1, labels); }
  std::mutex mu;
  std::map<std::string, int64_t> counts;
};

// A back-end that only confirms: what a real one does after its service
// acknowledged a record.
class ConfirmingProducer : public ProducerBase {
 public:
  using ProducerBase::ProducerBase;
  asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }
  asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record> record) override {
    co_await ProcessReliableAck(std::move(record));
  }
  using ProducerBase::ReportError;
};

std::shared_ptr<const telemetry::Record> record(const std::string& type) {
  auto r = std::make_shared<telemetry::Record>();
  r->TxType = type;
  r->Txid = "tx-" + type;
  return r;
}

TEST(ProducerBase, ConfirmsOnlyItsReliableTypesThroughTheAckChannel) {
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  auto counter = std::make_shared<CountingCounter>();
  ConfirmingProducer p(ProducerDeps{"test", nullptr, nullptr, chan, {"V"}}, counter);

  std::vector<std::string> received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, r] = co_await chan->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          received.push_back(r->Txid);
        }
      },
      asio::detached);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p.Produce(record("alerts"));
        co_await p.Produce(record("V"));
        done = true;
        chan->close();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(received, std::vector<std::string>{"tx-V"});
  EXPECT_EQ(counter->counts, (std::map<std::string, int64_t>{{"record_type=V", 1}}));
}

TEST(ProducerBase, AClosedAckChannelReleasesTheSenderUncounted) {
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  chan->close();
  auto counter = std::make_shared<CountingCounter>();
  ConfirmingProducer p(ProducerDeps{"test", nullptr, nullptr, chan, {"V"}}, counter);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p.Produce(record("V"));
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done) << "a stopped acknowledgement task must not hold a back-end";
  EXPECT_TRUE(counter->counts.empty());
}

TEST(ProducerBase, ReportErrorWritesTheErrorLineUnderItsName) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  // A handler without a notifier: reporting reaches the log only.
  ConfirmingProducer p(
      ProducerDeps{"test", log.logger(), std::make_shared<reporting::Reporter>(), nullptr, {}},
      nullptr);
  p.ReportError("test_publish_err", Error("service unavailable"),
                {{"record_type", "V"}, {"txid", "tx-1"}});
  auto lines = log.With("test_publish_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("level"), "error");
  EXPECT_EQ(lines[0].str("error"), "service unavailable");
  EXPECT_EQ(lines[0].str("record_type"), "V");
  EXPECT_EQ(lines[0].str("txid"), "tx-1");
}

}  // namespace
}  // namespace lumatrace::datastore
