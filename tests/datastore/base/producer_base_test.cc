/*
 * Checks how the base class of the back-ends turns the outcome of a delivery into counts, error
 * reports and acknowledgements. ScriptedProducer answers with an outcome chosen by Txid, and
 * produceAll sends the records one after another through Produce while an AckDrain takes what
 * arrives on the channel. Counters are compared as whole maps once io.run() has returned, so an
 * unexpected label fails a test just as a wrong number does.
 */
#include "datastore/base/producer_base.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>

#include "reporting/reporter.h"
#include "support/ack_drain.h"
#include "support/log_capture.h"
#include "telemetry/record.h"

namespace lumatrace::datastore {
namespace {

namespace asio = boost::asio;

// Adds the amount once for each label under the key "name=value": Add(5) with the label
// record_type=V raises "record_type=V" by 5, and a call without labels leaves no trace. The mutex
// covers Add and Get; the tests read the map directly only after io.run() has returned.
class CountingCounter : public metrics::adapter::Counter {
 public:
  void Add(int64_t v, metrics::adapter::Labels labels) override {
    std::lock_guard lock(mu);
    for (const auto& l : labels) counts[std::string(l.name) + "=" + std::string(l.value)] += v;
  }
  void Inc(metrics::adapter::Labels labels) override { Add(1, labels); }
  int64_t Get(const std::string& key) {
    std::lock_guard lock(mu);
    // Reading a missing key inserts it with 0, which a later comparison of the whole map would see
    // unless the key is counted afterwards.
    return counts[key];
  }
  std::mutex mu;
  std::map<std::string, int64_t> counts;
};

// A back-end whose delivery step answers what the test scripted for each
// transaction id; unscripted records are confirmed.
class ScriptedProducer : public ProducerBase {
 public:
  using ProducerBase::ProducerBase;
  using ProducerBase::ReportError;
  asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }
  std::map<std::string, std::function<Delivery()>> script;

 private:
  asio::awaitable<Delivery> Deliver(const std::shared_ptr<const telemetry::Record>& r) override {
    // The scripted function runs anew for each delivery of that Txid, so its Delivery is built at
    // that moment.
    auto it = script.find(r->Txid);
    co_return it == script.end() ? Delivery{} : it->second();
  }
};

std::shared_ptr<const telemetry::Record> record(const std::string& type,
                                                const std::string& txid = "") {
  // Without a txid the record is named after its type, so record("V") becomes "tx-V". The payload
  // is five bytes long, which is where the 5 in the byte counter checks comes from.
  auto r = std::make_shared<telemetry::Record>();
  r->TxType = type;
  r->Txid = txid.empty() ? "tx-" + type : txid;
  r->PayloadBytes = "12345";
  return r;
}

// Produces the records in order while a stand-in acknowledgement task takes
// every record sent; `onTake` runs as each one is taken.
std::vector<std::string> produceAll(ScriptedProducer& p, asio::io_context& io,
                                    const std::shared_ptr<telemetry::AckChannel>& chan,
                                    std::vector<std::shared_ptr<const telemetry::Record>> records,
                                    testing::AckDrain::OnTake onTake = nullptr) {
  // Set up before the producing coroutine is spawned, so that acknowledgements have a receiver
  // from the first record on.
  testing::AckDrain drain(*chan, std::move(onTake));
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto& r : records) co_await p.Produce(r);
        done = true;
        // Closing ends a receive that is still pending; left outstanding, it would keep io.run()
        // from returning.
        chan->close();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
  return drain.Acked();
}

TEST(ProducerBase, ConfirmsOnlyItsReliableTypesThroughTheAckChannel) {
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  auto counter = std::make_shared<CountingCounter>();
  ScriptedProducer p(ProducerDeps{"test", nullptr, nullptr, chan, {"V"}}, counter);
  // Both records are confirmed by the unscripted default, so the reliable set {"V"} alone decides
  // that "tx-alerts" is not acknowledged.
  auto received = produceAll(p, io, chan, {record("alerts"), record("V")});
  EXPECT_EQ(received, std::vector<std::string>{"tx-V"});
  EXPECT_EQ(counter->counts, (std::map<std::string, int64_t>{{"record_type=V", 1}}));
}

TEST(ProducerBase, AFailedDeliveryIsReportedAndCountedButNeverAcknowledged) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  auto ackCounter = std::make_shared<CountingCounter>();
  CountingCounter errors;
  ScriptedProducer p(
      ProducerDeps{"test", log.logger(), std::make_shared<reporting::Reporter>(), chan, {"V"}},
      ackCounter);
  p.script["one"] = [&] {
    // The fields name a txid but no record type, yet the error counter is checked under
    // record_type=V below: that label has to come from the record being produced.
    return Delivery::Failed("test_err", Error("refused"), {{"txid", "one"}}, &errors);
  };
  // Two messages of one record failed: both are reported, the record once
  // unacknowledged.
  p.script["two"] = [&] {
    Delivery d;
    d.Fail("test_part_err", Error("first"), {{"txid", "two"}}, &errors);
    d.Fail("test_part_err", Error("second"), {{"txid", "two"}}, &errors);
    return d;
  };
  p.script["gone"] = [] { return Delivery::Dropped(); };

  auto received = produceAll(
      p, io, chan,
      {record("V", "one"), record("V", "two"), record("V", "gone"), record("V", "fine")});
  EXPECT_EQ(received, std::vector<std::string>{"fine"});
  EXPECT_EQ(ackCounter->counts, (std::map<std::string, int64_t>{{"record_type=V", 1}}));
  // One failure from "one" and two from "two" make 3; "gone" adds none.
  EXPECT_EQ(errors.counts, (std::map<std::string, int64_t>{{"record_type=V", 3}}));

  auto one = log.With("test_err");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].str("error"), "refused");
  EXPECT_EQ(one[0].str("txid"), "one");
  auto two = log.With("test_part_err");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].str("error"), "first");
  EXPECT_EQ(two[1].str("error"), "second");
  // Counts all lines in the log, so a line of any other name would show here too.
  EXPECT_EQ(log.Lines().size(), 3u) << "a dropped record reports nothing:\n" << log.Text();
}

TEST(ProducerBase, PublishCountersMoveOnlyAfterTheAcknowledgement) {
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  CountingCounter published, bytes;
  ScriptedProducer p(ProducerDeps{"test", nullptr, nullptr, chan, {"V"}}, nullptr);
  auto confirmed = [&] {
    // Sets the dispatch name and both counters but no failure, so the base class treats the record
    // as delivered and has something to count.
    Delivery d;
    d.dispatched = "test_dispatched";
    d.published = &published;
    d.publishedBytes = &bytes;
    return d;
  };
  p.script["tx-V"] = confirmed;
  p.script["tx-alerts"] = confirmed;

  // Samples the publish counter at the moment each acknowledgement is taken. Only "tx-V" is
  // acknowledged, so one sample is expected, and its 0 shows that the count moves later.
  std::vector<int64_t> publishedAtAck;
  auto received =
      produceAll(p, io, chan, {record("V"), record("alerts")}, [&](const telemetry::Record& r) {
        publishedAtAck.push_back(published.Get("record_type=" + r.TxType));
      });
  EXPECT_EQ(received, std::vector<std::string>{"tx-V"});
  EXPECT_EQ(publishedAtAck, std::vector<int64_t>{0});
  // A record of a type this back-end does not confirm is counted all the same.
  EXPECT_EQ(published.counts,
            (std::map<std::string, int64_t>{{"record_type=V", 1}, {"record_type=alerts", 1}}));
  EXPECT_EQ(bytes.counts,
            (std::map<std::string, int64_t>{{"record_type=V", 5}, {"record_type=alerts", 5}}));
}

TEST(ProducerBase, AClosedAckChannelReleasesTheSenderUncounted) {
  asio::io_context io;
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  // Closed before anything is produced and with no drain attached, so the acknowledgement cannot
  // be delivered. Produce must still return, and the empty counter shows that an acknowledgement
  // nobody received is not counted.
  chan->close();
  auto counter = std::make_shared<CountingCounter>();
  ScriptedProducer p(ProducerDeps{"test", nullptr, nullptr, chan, {"V"}}, counter);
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
  ScriptedProducer p(
      ProducerDeps{"test", log.logger(), std::make_shared<reporting::Reporter>(), nullptr, {}},
      nullptr);
  // Callable from here because ScriptedProducer re-exports it with a using declaration. The fields
  // passed become fields of the log line, next to the error text.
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
