/*
 * Feeds serialized device payloads through a Producer and checks the JSON log lines that come out.
 * makeRecord wraps a payload in an envelope and parses it back into a record, produce runs the
 * producer's coroutine to its end on a private io_context, and the assertions then read the lines
 * held by LogCapture. The capture's logger goes to the serializer as well as the producer, so
 * lines are picked out by message name. The full-queue test instead points the log sink itself at
 * a stalled pipe and reads the result from there.
 */
#include "datastore/simple/producer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "logger/stalled_pipe.h"
#include "messages/zelvar/zelvar.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "support/log_capture.h"
#include "telemetry/record.h"
#include "telemetry/serializer.h"

namespace lumatrace::datastore::simple {
namespace {

namespace vd = ::telemetry::vehicle_data;
namespace json = boost::json;
using testing::LogCapture;

// The producer gets a name and the capture's logger; the two null pointers and the empty last
// member leave its other dependencies unset.
ProducerDeps deps(LogCapture& cap) { return {"logger", cap.logger(), nullptr, nullptr, {}}; }

// Used as device id, as the tail of the sender id and as the expected vin, so a line with any
// other vin fails.
constexpr const char* kVin = "00LSAMPLE1CAR0001";

// A record as the server builds it from a device's message.
std::shared_ptr<telemetry::Record> makeRecord(const std::string& topic, const std::string& payload,
                                              std::shared_ptr<logger::Logger> log) {
  // The sender id set here is also written into the envelope below, so the identity and the
  // message agree on who is sending.
  auto identity = std::make_shared<telemetry::RequestIdentity>();
  identity->DeviceID = kVin;
  identity->SenderID = std::string("vehicle_device.") + kVin;
  auto serializer = telemetry::NewBinarySerializer(
      identity, std::make_shared<telemetry::DispatchRules>(), std::move(log));
  // "txid-1" is the transaction id that the tests expect under "metadata", so the two have to
  // change together.
  std::string envelope = messages::zelvar::FlatbuffersStreamToBytes(
      identity->SenderID, topic, "txid-1", payload, 1700000000, "mid", "vehicle_device", kVin, 0);
  auto rec = telemetry::NewRecord(serializer, envelope, "socket-1", false);
  // The ASSERT macros need a function returning void, so a parse error is recorded here and the
  // caller still gets rec.value.
  EXPECT_TRUE(rec.ok()) << rec.err.message();
  return rec.value;
}

// run() has to come before get(): the coroutine advances only on this thread inside run(), so
// waiting on the future first would block forever. get() rethrows whatever Produce threw, which
// fails the calling test.
void produce(Producer& p, std::shared_ptr<const telemetry::Record> record) {
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, p.Produce(std::move(record)), boost::asio::use_future);
  ioc.run();
  done.get();
}

// The vin is left unset, so a vin in the logged data must come from the server. The time has a
// quarter second in it, 250,000,000 ns, to show how a fraction is printed.
std::string speedPayload(double speed) {
  vd::Payload p;
  auto* d = p.add_data();
  d->set_key(vd::VehicleSpeed);
  d->mutable_value()->set_double_value(speed);
  p.mutable_created_at()->set_seconds(1714557600);
  p.mutable_created_at()->set_nanos(250'000'000);
  return p.SerializeAsString();
}

TEST(LoggerProducer, VehicleDataLineWithPlainAndVerboseValues) {
  for (bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "plain");
    // A new capture for each mode keeps the count of one line below valid.
    LogCapture cap(LogCapture::Layout::kJSON);
    Producer producer(Options{verbose}, deps(cap));
    produce(producer, makeRecord("V", speedPayload(12.5), cap.logger()));

    auto lines = cap.With("record_payload");
    ASSERT_EQ(lines.size(), 1u);
    const json::object& line = lines[0];
    EXPECT_EQ(line.at("level"), "info");
    EXPECT_EQ(line.at("activity"), true);
    EXPECT_EQ(line.at("context"), "lumatrace");
    EXPECT_EQ(line.at("vin"), kVin);
    const json::object& meta = line.at("metadata").as_object();
    EXPECT_EQ(meta.at("txid"), "txid-1");
    EXPECT_EQ(meta.at("vin"), kVin);

    const json::object& data = line.at("data").as_object();
    // Three fixed keys, Vin, CreatedAt and IsResend, and one datum make four, so a stray extra key
    // fails even though nothing looks it up.
    EXPECT_EQ(data.size(), 4u);
    // The server replaces the payload's vin by the connection's device id.
    EXPECT_EQ(data.at("Vin"), kVin);
    EXPECT_EQ(data.at("CreatedAt"), "2024-05-01T10:00:00.25Z");
    EXPECT_EQ(data.at("IsResend"), false);
    if (verbose) {
      // Verbose output wraps the value in an object keyed by its kind; plain output is the bare
      // number.
      EXPECT_EQ(data.at("VehicleSpeed"), (json::object{{"doubleValue", 12.5}}));
    } else {
      EXPECT_EQ(data.at("VehicleSpeed").as_double(), 12.5);
    }
  }
}

// Six datums go in: one without a value, two of kinds that are not converted, one with an unnamed
// key and two with the same key. The first three are left out and logged, yet the record still
// gets its own line.
TEST(LoggerProducer, SkippedDatumsLogActivityLinesAndTheRestIsKept) {
  LogCapture cap(LogCapture::Layout::kJSON);
  Producer producer({}, deps(cap));
  vd::Payload p;
  p.add_data()->set_key(vd::Odometer);  // no value at all
  auto* charging = p.add_data();
  charging->set_key(vd::ChargeState);
  charging->mutable_value()->set_charging_value(static_cast<vd::ChargingState>(1));
  auto* keepOn = p.add_data();
  keepOn->set_key(vd::Soc);
  // The key and the kind of value are independent, so Soc can carry this one. The log line is
  // expected to name the key, "Soc", and not the kind that could not be converted.
  keepOn->mutable_value()->set_cabin_port_keep_on_value(static_cast<vd::CabinPortKeepOnState>(1));
  auto* unknownKey = p.add_data();
  unknownKey->set_key(static_cast<vd::Field>(5000));
  unknownKey->mutable_value()->set_int_value(3);
  auto* first = p.add_data();
  first->set_key(vd::Gear);
  first->mutable_value()->set_shift_state_value(vd::ShiftStateP);
  auto* again = p.add_data();
  again->set_key(vd::Gear);
  again->mutable_value()->set_shift_state_value(vd::ShiftStateD);
  produce(producer, makeRecord("V", p.SerializeAsString(), cap.logger()));

  auto noValue = cap.With("unknown_payload_data_type");
  ASSERT_EQ(noValue.size(), 1u);
  EXPECT_EQ(noValue[0].at("vin"), kVin);
  EXPECT_EQ(noValue[0].at("activity"), true);

  auto unconverted = cap.With("unknown_payload_value_data_type");
  // The lines follow the order of the datums in the payload, ChargeState before Soc.
  ASSERT_EQ(unconverted.size(), 2u);
  EXPECT_EQ(unconverted[0].at("name"), "ChargeState");
  EXPECT_EQ(unconverted[1].at("name"), "Soc");
  EXPECT_EQ(unconverted[1].at("vin"), kVin);

  auto lines = cap.With("record_payload");
  ASSERT_EQ(lines.size(), 1u);
  const json::object& data = lines[0].at("data").as_object();
  EXPECT_FALSE(data.contains("Odometer"));
  EXPECT_FALSE(data.contains("ChargeState"));
  EXPECT_FALSE(data.contains("Soc"));
  // A key number the Field enumeration does not name is stored under "".
  EXPECT_EQ(data.at("").as_int64(), 3);
  // The later datum of the same key wins.
  EXPECT_EQ(data.at("Gear"), "ShiftStateD");
}

// A record full of datums that cannot be converted writes the first ten
// lines of each kind as usual and one line counting the rest, so a single
// record cannot flood the log queue; the bound is per record.
TEST(LoggerProducer, SkippedDatumLinesAreBoundedPerRecordWithACount) {
  struct Case {
    int noValue;
    int unconverted;
  };
  // The counts sit around the bound of ten: 10 gives ten lines and no count, 11 gives ten and a
  // count of 1, 25 a count of 15, and 4000 with 3000 shows that both sorts are bounded separately.
  for (const Case& c : {Case{10, 10}, Case{11, 0}, Case{0, 25}, Case{4000, 3000}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.noValue << " without value, " << c.unconverted << " unconverted");
    LogCapture cap(LogCapture::Layout::kJSON);
    Producer producer({}, deps(cap));
    vd::Payload p;
    for (int i = 0; i < std::max(c.noValue, c.unconverted); ++i) {
      if (i < c.noValue) p.add_data()->set_key(vd::Odometer);
      if (i < c.unconverted) {
        auto* d = p.add_data();
        // Alternating the key by index lets the check below prove that the lines kept are the
        // first ten in order: index 0 is ChargeState, index 1 is Soc.
        d->set_key(i % 2 == 0 ? vd::ChargeState : vd::Soc);
        d->mutable_value()->set_charging_value(static_cast<vd::ChargingState>(1));
      }
    }
    // Added after all the skipped datums, so finding it in the record line proves that conversion
    // goes on once the bound is reached.
    auto* speed = p.add_data();
    speed->set_key(vd::VehicleSpeed);
    speed->mutable_value()->set_double_value(7.5);
    const std::string payload = p.SerializeAsString();
    produce(producer, makeRecord("V", payload, cap.logger()));
    // The same payload again through the same producer: the second record must get its own ten
    // lines and its own count.
    produce(producer, makeRecord("V", payload, cap.logger()));

    // Expects the lines of both records one after the other. With 25 skipped, kept is 10 and
    // perRecord 11, so 22 lines in all, the second record starting at index 11. With 0 skipped, no
    // line is expected. A failed ASSERT leaves just this lambda, and the test goes on.
    auto check = [](const std::vector<testing::LogLine>& lines, int skipped, bool named) {
      const size_t kept = static_cast<size_t>(std::min(skipped, 10));
      const size_t perRecord = kept + (skipped > 10 ? 1 : 0);
      ASSERT_EQ(lines.size(), 2 * perRecord);
      for (size_t r = 0; r < 2; ++r) {
        for (size_t i = 0; i < perRecord; ++i) {
          const json::object& line = lines[r * perRecord + i];
          EXPECT_EQ(line.at("vin"), kVin);
          EXPECT_EQ(line.at("activity"), true);
          if (i < kept) {
            // The lines written are the same as for a record with few such datums.
            EXPECT_FALSE(line.contains("suppressed"));
            if (named) {
              EXPECT_EQ(line.at("name"), i % 2 == 0 ? "ChargeState" : "Soc");
            }
          } else {
            ASSERT_TRUE(line.contains("suppressed")) << json::serialize(line);
            // The count covers the datums without a line of their own, so 4000 skipped gives 3990.
            EXPECT_EQ(line.at("suppressed").as_int64(), skipped - 10);
            EXPECT_FALSE(line.contains("name"));
          }
        }
      }
    };
    check(cap.With("unknown_payload_data_type"), c.noValue, false);
    check(cap.With("unknown_payload_value_data_type"), c.unconverted, true);

    auto records = cap.With("record_payload");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].at("data").as_object().at("VehicleSpeed").as_double(), 7.5);
  }
}

// Both topics log "data" as an array with one object per alert or error, even when there is a
// single one.
TEST(LoggerProducer, AlertsAndErrorsAreLists) {
  LogCapture cap(LogCapture::Layout::kJSON);
  Producer producer({}, deps(cap));

  ::telemetry::vehicle_alerts::VehicleAlerts alerts;
  alerts.add_alerts()->set_name("first");
  auto* second = alerts.add_alerts();
  second->set_name("second");
  second->add_audiences(::telemetry::vehicle_alerts::Customer);
  produce(producer, makeRecord("alerts", alerts.SerializeAsString(), cap.logger()));

  ::telemetry::vehicle_error::VehicleErrors errors;
  auto* e = errors.add_errors();
  e->set_name("watchdog");
  (*e->mutable_tags())["module"] = "gw";
  produce(producer, makeRecord("errors", errors.SerializeAsString(), cap.logger()));

  auto lines = cap.With("record_payload");
  ASSERT_EQ(lines.size(), 2u);
  const json::array& a = lines[0].at("data").as_array();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].as_object().at("Name"), "first");
  // An alert without audiences keeps the key with a null value, whereas the unset creation time of
  // the error below leaves its key out.
  EXPECT_TRUE(a[0].as_object().at("Audiences").is_null());
  EXPECT_EQ(a[1].as_object().at("Audiences"), (json::array{"Customer"}));

  const json::array& er = lines[1].at("data").as_array();
  ASSERT_EQ(er.size(), 1u);
  EXPECT_EQ(er[0].as_object().at("Tags"), (json::object{{"module", "gw"}}));
  EXPECT_FALSE(er[0].as_object().contains("CreatedAt"));
}

// The record itself is built without error; the failure shows up when it is produced. It goes to
// the log and not to the caller, since an exception from Produce would surface in produce().
TEST(LoggerProducer, RecordWithoutDecodedMessageIsALoggingError) {
  LogCapture cap(LogCapture::Layout::kJSON);
  Producer producer({}, deps(cap));
  produce(producer, makeRecord("diagnostics", "opaque bytes", cap.logger()));

  EXPECT_TRUE(cap.With("record_payload").empty());
  auto lines = cap.With("record_logging_error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("level"), "error");
  EXPECT_EQ(lines[0].at("error"), "unknown txType: diagnostics");
  EXPECT_EQ(lines[0].at("txtype"), "diagnostics");
  EXPECT_EQ(lines[0].at("vin"), kVin);
  EXPECT_EQ(lines[0].at("metadata").as_object().at("txid"), "txid-1");
}

// The log is this back-end's only output: with the log queue full behind a
// stalled output, a record's line is not dropped like an ordinary line; its
// Produce suspends until there is room and then completes with the line
// written.
TEST(LoggerProducer, RecordWaitsForRoomInAFullLogQueue) {
  using namespace std::chrono_literals;
  struct Case {
    std::string topic;
    std::string payload;
    std::string msg;
  };
  // Both outcomes are covered, because the error line for a record that cannot be written has to
  // wait for room just as the record line does.
  for (const Case& c : {Case{"V", speedPayload(12.5), "record_payload"},
                        Case{"diagnostics", "opaque bytes", "record_logging_error"}}) {
    SCOPED_TRACE(c.topic);
    LogCapture cap(LogCapture::Layout::kJSON);
    Producer producer({}, deps(cap));
    // Built while the queue still has room, so that Produce is what meets the full queue.
    auto record = makeRecord(c.topic, c.payload, cap.logger());
    logger::testing::StalledPipe stalled;
    logger::sink::SetOutputFd(stalled.writeEnd());
    // Fill the queue, give the writer time to take its next batch and
    // block on the stalled pipe, then fill what that batch freed: from then
    // on nothing frees room until the pipe drains.
    for (int round = 0; round < 2; ++round) {
      // A rise in the dropped count is the sign that the queue is full. The loop is capped at
      // twice the queue's size, so it ends even if nothing is ever dropped.
      const uint64_t before = logger::sink::DroppedLines();
      for (size_t i = 0; i < 2 * logger::sink::kMaxQueuedLines; ++i) {
        if (logger::sink::DroppedLines() != before) break;
        cap.logger()->ActivityLog("filler");
      }
      ASSERT_NE(logger::sink::DroppedLines(), before) << "the log queue never filled";
      if (round == 0) std::this_thread::sleep_for(20ms);
    }
    // Read after the filling, which drops lines on purpose; an unchanged count at the end then
    // shows that the record's line was not among the dropped.
    const uint64_t dropped = logger::sink::DroppedLines();

    boost::asio::io_context ioc;
    bool done = false;
    // done becomes true only when the coroutine ends without an exception.
    boost::asio::co_spawn(ioc, producer.Produce(record), [&](std::exception_ptr e) { done = !e; });
    // poll() runs what is ready and returns without waiting, so done still being false means
    // Produce is suspended and has not blocked this thread.
    ioc.poll();
    EXPECT_FALSE(done);
    stalled.StartDraining();
    // Bounded, so a Produce that is never resumed fails the test and does not hang it.
    ioc.run_for(10s);
    EXPECT_TRUE(done);
    EXPECT_EQ(logger::sink::DroppedLines(), dropped);
    // The output goes back to standard error before Finish, so that the sink has left the pipe
    // when its text is collected and the next case starts from the usual output.
    logger::sink::SetOutputFd(STDERR_FILENO);
    const std::string written = stalled.Finish();
    const std::string needle = "\"msg\":\"" + c.msg + "\"";
    size_t count = 0;
    for (size_t at = written.find(needle); at != std::string::npos;
         at = written.find(needle, at + 1))
      ++count;
    // Exactly one match means the line was neither lost nor written twice while it waited.
    EXPECT_EQ(count, 1u);
  }
}

// Close is given the current time, so it has no time to spend. It must still complete, return a
// value that tests false and log nothing.
TEST(LoggerProducer, CloseHasNothingToDeliver) {
  LogCapture cap(LogCapture::Layout::kJSON);
  Producer producer({}, deps(cap));
  boost::asio::io_context ioc;
  auto closed = boost::asio::co_spawn(ioc, producer.Close(std::chrono::steady_clock::now()),
                                      boost::asio::use_future);
  ioc.run();
  EXPECT_FALSE(closed.get());
  EXPECT_TRUE(cap.Lines().empty());
}

}  // namespace
}  // namespace lumatrace::datastore::simple
