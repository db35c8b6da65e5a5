/*
 * Drives the MQTT producer from record to broker, mostly against a real mosquitto and, where
 * confirmations must be withheld, against a SilentBroker. A test builds a Harness, calls Connect()
 * and hands records to Produce(), which runs the producer's coroutines on the harness's own
 * io_context. Outcomes are read in four places: the messages a Subscriber received, the captured
 * log lines, the shared metric counters and the txids that reached the acknowledgement channel.
 * Subscribers are normally created before producing, because a message that is not retained
 * reaches only those already subscribed.
 */
#include "datastore/mqtt/producer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "app/backends.h"
#include "protos/vehicle_alert.pb.h"
#include "protos/vehicle_connectivity.pb.h"
#include "protos/vehicle_data.pb.h"
#include "protos/vehicle_error.pb.h"
#include "support/ack_drain.h"
#include "support/backend_harness.h"
#include "support/log_capture.h"
#include "support/mosquitto.h"
#include "support/recording_collector.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::mqtt {
namespace {

namespace asio = boost::asio;
namespace vd = ::telemetry::vehicle_data;
using testing::LogCapture;
using testing::Mosquitto;
using testing::Subscriber;
using Clock = std::chrono::steady_clock;

testing::RecordingCollector& collector() {
  // One collector for the whole process, so counts add up across tests. Tests therefore take a
  // reading first and compare the difference, never the absolute number.
  static testing::RecordingCollector c;
  return c;
}

std::shared_ptr<const telemetry::Record> makeRecord(const std::string& vin, const std::string& type,
                                                    const std::string& payload,
                                                    const std::string& txid = "tx-1") {
  // The harness takes type, VIN, txid and payload, in another order than this function. All four
  // are strings, so the compiler would not notice a swap.
  return testing::BackendHarness::Record(type, vin, txid, payload);
}

std::string fields(const std::vector<std::pair<vd::Field, double>>& values) {
  vd::Payload p;
  for (const auto& [key, v] : values) {
    auto* d = p.add_data();
    d->set_key(key);
    // Every value goes in as a double, whatever the field's usual type; a whole number such as 7
    // is still published as 7.
    d->mutable_value()->set_double_value(v);
  }
  return p.SerializeAsString();
}

Section baseConfig(const std::string& broker, const std::string& clientID) {
  Section c;
  c.Broker = broker;
  c.ClientID = clientID;
  c.TopicBase = "tel";
  // QoS 1 has the broker confirm each publish, which the acknowledgement checks depend on. The
  // times below are in milliseconds, and tests that wait for a timeout lower them.
  c.QoS = 1;
  c.PublishTimeout = 2000;
  c.ConnectRetryInterval = 200;
  return c;
}

// A producer, the io_context its records run on, and the txids handed to
// the acknowledgement channel.
struct Harness {
  // By default all four record types that the producer can publish are reliable, so a fully
  // confirmed record of any of them shows up in Acked().
  explicit Harness(Section config, std::shared_ptr<logger::Logger> log,
                   std::set<std::string> reliable = {"V", "alerts", "errors", "connectivity"})
      : acks(std::make_shared<telemetry::AckChannel>(io.get_executor(), 0)), drain(*acks) {
    producer = NewProducer({std::move(config), "ns", {}}, &collector(),
                           ProducerDeps{"mqtt", std::move(log), nullptr, acks, std::move(reliable)})
                   .value;
  }
  ~Harness() {
    // Closing the channel ends the drain's pending receive. The loop then runs for up to a second
    // so that the receiving coroutine can finish while the members it uses still exist.
    acks->close();
    io.run_for(std::chrono::seconds(1));
  }

  // Produces the records concurrently and returns when all are handled.
  void Produce(std::vector<std::shared_ptr<const telemetry::Record>> records) {
    size_t done = 0;
    for (auto& r : records) {
      asio::co_spawn(
          io,
          [&, r]() -> asio::awaitable<void> {
            // Each coroutine holds its own pointer to the record through the copy of r. The
            // counter is shared by reference and needs no lock, because this thread alone runs the
            // io_context.
            co_await producer->Produce(r);
            ++done;
          },
          asio::detached);
    }
    // The loop runs in slices of at most 50 ms so that the 20 s limit is looked at again even when
    // no handler is ready.
    auto until = Clock::now() + std::chrono::seconds(20);
    while (done < records.size() && Clock::now() < until)
      io.run_one_for(std::chrono::milliseconds(50));
    // A fatal failure leaves Produce() only; the calling test goes on to its own checks.
    ASSERT_EQ(done, records.size()) << "records not handled in time";
    // An acknowledgement handed over by the last record is taken only when
    // the receiving coroutine runs; let it.
    while (io.poll() > 0) {
    }
  }

  void Close(Clock::duration within = std::chrono::seconds(2)) {
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The producer takes an absolute deadline, worked out when the coroutine starts. The 5 s
          // limit below is separate and only keeps a Close() that hangs from blocking the test.
          co_await producer->Close(Clock::now() + within);
          closed = true;
        },
        asio::detached);
    auto until = Clock::now() + std::chrono::seconds(5);
    while (!closed && Clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closed);
  }

  // The order of these members matters: acks is built from io's executor and drain from acks.
  // Destruction runs the other way, so the producer goes first and io outlives everything that
  // runs on it.
  asio::io_context io;
  std::shared_ptr<telemetry::AckChannel> acks;
  testing::AckDrain drain;
  std::shared_ptr<Producer> producer;

  // Holds every txid acknowledged since the harness was built, not just those of the last
  // Produce().
  std::vector<std::string> Acked() const { return drain.Acked(); }
};

TEST(MQTTProducer, ZeroSettingsGetTheirDefaults) {
  Section c;
  c.Broker = "tcp://127.0.0.1:1";
  c.PublishTimeout = 700;
  // Building a producer makes no demand on the broker: nothing needs to listen at this address,
  // since Connect() is a separate step.
  auto p = NewProducer({c, "ns", {}}, nullptr, ProducerDeps{"mqtt", nullptr, nullptr, nullptr, {}});
  ASSERT_TRUE(p.ok()) << p.err.message();
  const Section& got = p.value->config();
  EXPECT_EQ(got.ConnectTimeout, 30000);
  // The one time that was set keeps its 700, which shows that defaults fill in zeros only.
  EXPECT_EQ(got.PublishTimeout, 700);
  EXPECT_EQ(got.DisconnectTimeout, 250);
  EXPECT_EQ(got.ConnectRetryInterval, 10000);
  EXPECT_EQ(got.KeepAlive, 30);
  // Zero is itself a valid QoS, so it stays as it is and gets no default.
  EXPECT_EQ(got.QoS, 0);
  EXPECT_FALSE(got.Retained);
}

TEST(MQTTProducer, VehicleFieldsOneMessagePerSignal) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  Subscriber sub(broker, "tel/#");
  LogCapture cap(LogCapture::Layout::kJSON);
  Harness h(baseConfig(broker.url(), "fields"), cap.logger());
  // Connect() returns an Error that tests true on failure, so a false result means the connection
  // is up.
  ASSERT_FALSE(h.producer->Connect());

  vd::Payload p;
  auto* speed = p.add_data();
  speed->set_key(vd::VehicleSpeed);
  speed->mutable_value()->set_double_value(65.5);
  auto* gear = p.add_data();
  gear->set_key(vd::Gear);
  gear->mutable_value()->set_shift_state_value(vd::ShiftStateP);
  // A datum without a value is still published, as null, so it counts as the third message.
  p.add_data()->set_key(vd::Odometer);  // no value
  int64_t before = collector().Get("mqtt_publish_total{record_type=V}");
  int64_t bytesBefore = collector().Get("mqtt_publish_total_bytes{record_type=V}");
  int64_t acksBefore = collector().Get("mqtt_reliable_ack_total{record_type=V}");
  h.Produce({makeRecord("VIN1", "V", p.SerializeAsString(), "tx-fields")});

  ASSERT_TRUE(sub.WaitFor(3)) << broker.log();
  EXPECT_EQ(sub.Last("tel/VIN1/v/VehicleSpeed"), "65.5");
  EXPECT_EQ(sub.Last("tel/VIN1/v/Gear"), "\"ShiftStateP\"");
  EXPECT_EQ(sub.Last("tel/VIN1/v/Odometer"), "null");
  for (const auto& m : sub.Messages()) {
    EXPECT_EQ(m.qos, 1) << m.topic;
    EXPECT_FALSE(m.retained) << m.topic;
  }
  EXPECT_EQ(collector().Get("mqtt_publish_total{record_type=V}") - before, 3);
  // Payload bytes only, without topics: 65.5 is 4 bytes, "ShiftStateP" with its quotes 13 and null
  // 4, which makes 21.
  EXPECT_EQ(collector().Get("mqtt_publish_total_bytes{record_type=V}") - bytesBefore, 4 + 13 + 4);
  // Three confirmed messages lead to a single acknowledgement, because it belongs to the record.
  EXPECT_EQ(h.Acked(), std::vector<std::string>{"tx-fields"});
  EXPECT_EQ(collector().Get("mqtt_reliable_ack_total{record_type=V}") - acksBefore, 1);
  EXPECT_TRUE(cap.With("mqtt_publish_error").empty());
  h.Close();
}

TEST(MQTTProducer, AlertsErrorsAndConnectivityTopics) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  Subscriber sub(broker, "tel/#");
  LogCapture cap(LogCapture::Layout::kJSON);
  Harness h(baseConfig(broker.url(), "objects"), cap.logger());
  ASSERT_FALSE(h.producer->Connect());

  namespace va = ::telemetry::vehicle_alerts;
  va::VehicleAlerts alerts;
  // A start of 0 leaves started_at unset, which is not the same as a start at the epoch.
  auto addAlert = [&](const std::string& name, int64_t started, va::Audience audience) {
    auto* a = alerts.add_alerts();
    a->set_name(name);
    a->add_audiences(audience);
    if (started) a->mutable_started_at()->set_seconds(started);
  };
  addAlert("A", 1714557600, va::Customer);  // 10:00
  // The later start wins the current topic. The history topic still lists both alerts named A, in
  // the order of the record.
  addAlert("A", 1714561200, va::Service);   // 11:00, current
  addAlert("B", 0, va::Customer);           // never current
  addAlert("C", 1714557600, va::Customer);  // equal starts: the first stays
  addAlert("C", 1714557600, va::Service);

  namespace ve = ::telemetry::vehicle_error;
  ve::VehicleErrors errors;
  for (const char* body : {"first", "second"}) {
    auto* e = errors.add_errors();
    e->set_name("E1");
    e->set_body(body);
  }

  ::telemetry::vehicle_connectivity::VehicleConnectivity conn;
  conn.set_connection_id("c-1");
  conn.set_status(::telemetry::vehicle_connectivity::CONNECTED);

  h.Produce({makeRecord("VIN2", "alerts", alerts.SerializeAsString(), "tx-a"),
             makeRecord("VIN2", "errors", errors.SerializeAsString(), "tx-e"),
             makeRecord("VIN2", "connectivity", conn.SerializeAsString(), "tx-c")});
  // A/current, C/current, A, B and C history, two errors, one connectivity.
  ASSERT_TRUE(sub.WaitFor(8)) << broker.log();
  // Absence can only be shown by waiting. A ninth message, such as a current topic for B, would
  // have to arrive within these 300 ms to be noticed.
  EXPECT_TRUE(sub.WaitFor(9, std::chrono::milliseconds(300)) == false);

  // A multimap because both errors go to the same topic. Equal keys keep their order of insertion,
  // so the range read below is also the order of arrival.
  std::multimap<std::string, std::string> got;
  for (const auto& m : sub.Messages()) got.emplace(m.topic, m.payload);
  // Reports a missing or repeated topic and then returns an empty string or one of the matches, so
  // that the remaining topics are still compared.
  auto one = [&](const std::string& topic) {
    EXPECT_EQ(got.count(topic), 1u) << topic;
    auto it = got.find(topic);
    return it == got.end() ? std::string() : it->second;
  };
  EXPECT_EQ(one("tel/VIN2/alerts/A/current"),
            R"({"Audiences":["Service"],"StartedAt":"2024-05-01T11:00:00Z"})");
  EXPECT_EQ(one("tel/VIN2/alerts/A/history"),
            R"([{"Audiences":["Customer"],"StartedAt":"2024-05-01T10:00:00Z"},)"
            R"({"Audiences":["Service"],"StartedAt":"2024-05-01T11:00:00Z"}])");
  EXPECT_EQ(got.count("tel/VIN2/alerts/B/current"), 0u);
  EXPECT_EQ(one("tel/VIN2/alerts/B/history"), R"([{"Audiences":["Customer"]}])");
  EXPECT_EQ(one("tel/VIN2/alerts/C/current"),
            R"({"Audiences":["Customer"],"StartedAt":"2024-05-01T10:00:00Z"})");
  auto errs = got.equal_range("tel/VIN2/errors/E1");
  std::vector<std::string> bodies;
  for (auto it = errs.first; it != errs.second; ++it) bodies.push_back(it->second);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"Body":"first","Tags":null})",
                                              R"({"Body":"second","Tags":null})"}));
  EXPECT_EQ(one("tel/VIN2/connectivity"),
            R"({"ConnectionId":"c-1","CreatedAt":"1970-01-01T00:00:00Z","Status":"CONNECTED"})");
  auto acked = h.Acked();
  // The three records were produced concurrently, so the order of their acknowledgements is not
  // fixed.
  std::sort(acked.begin(), acked.end());
  EXPECT_EQ(acked, (std::vector<std::string>{"tx-a", "tx-c", "tx-e"}));
  h.Close();
}

TEST(MQTTProducer, QoSAndRetainFlagAsConfigured) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  LogCapture cap(LogCapture::Layout::kJSON);
  ::telemetry::vehicle_connectivity::VehicleConnectivity conn;
  conn.set_connection_id("c");
  for (int qos : {0, 1, 2}) {
    for (bool retained : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "qos " << qos << " retained " << retained);
      // Each of the six combinations gets its own VIN, such as Q1R for QoS 1 with retain. It forms
      // part of both topic and client id, so a message retained in one round cannot reach the
      // subscribers of another.
      std::string vin = "Q" + std::to_string(qos) + (retained ? "R" : "N");
      Section c = baseConfig(broker.url(), "qos-" + vin);
      c.QoS = static_cast<uint8_t>(qos);
      c.Retained = retained;
      Subscriber live(broker, "tel/" + vin + "/#");
      Harness h(c, cap.logger());
      ASSERT_FALSE(h.producer->Connect());
      h.Produce({makeRecord(vin, "connectivity", conn.SerializeAsString())});
      ASSERT_TRUE(live.WaitFor(1));
      // A broker delivers at the lower of the publishing and the subscribing QoS, so the round at
      // 2 also needs a Subscriber that asks for 2.
      EXPECT_EQ(live.Messages()[0].qos, qos);
      // The retain flag reaches only a subscriber that comes later.
      EXPECT_FALSE(live.Messages()[0].retained);
      h.Close();
      Subscriber late(broker, "tel/" + vin + "/#");
      // A retained message gets up to 5 s to arrive, while the opposite case waits 300 ms to see
      // that nothing does.
      EXPECT_EQ(late.WaitFor(1, std::chrono::milliseconds(retained ? 5000 : 300)), retained);
      if (retained) {
        EXPECT_TRUE(late.Messages()[0].retained);
      }
    }
  }
}

TEST(MQTTProducer, TLSWithUserNameAndPassword) {
  Mosquitto broker({.tls = true, .username = "dash", .password = "s3cret"});
  ASSERT_TRUE(broker.Start()) << broker.log();
  // The client trusts the system's store; the test's authority stands in.
  ASSERT_EQ(setenv("SSL_CERT_FILE", broker.caFile().c_str(), 1), 0);
  LogCapture cap(LogCapture::Layout::kJSON);
  Section c = baseConfig(broker.url(), "tls-client");
  // These must match what the broker was started with above.
  c.Username = "dash";
  c.Password = "s3cret";
  Harness h(c, cap.logger());
  Error err = h.producer->Connect();
  ASSERT_FALSE(err) << err.message() << broker.log();
  h.Produce({makeRecord("VIN3", "V", fields({{vd::VehicleSpeed, 1.5}}), "tx-tls")});
  // The acknowledgement shows the whole path worked: TLS handshake, login, publish and the
  // broker's confirmation.
  EXPECT_EQ(h.Acked(), std::vector<std::string>{"tx-tls"});
  EXPECT_TRUE(cap.With("mqtt_publish_error").empty());
  h.Close();
  // The environment belongs to the whole process; left in place, later tests would trust this
  // broker's authority too.
  unsetenv("SSL_CERT_FILE");
}

TEST(MQTTProducer, BrokerAddressSchemes) {
  // "tls://" is rewritten to the client library's "ssl://"; it and
  // "mqtts://" must switch TLS on as "ssl://" does.
  Mosquitto plain;
  Mosquitto tls({.tls = true, .username = "", .password = ""});
  ASSERT_TRUE(plain.Start()) << plain.log();
  ASSERT_TRUE(tls.Start()) << tls.log();
  ASSERT_EQ(setenv("SSL_CERT_FILE", tls.caFile().c_str(), 1), 0);
  // Each scheme is paired with the broker that speaks its transport. A scheme that failed to
  // switch TLS on, or did so wrongly, would therefore fail in Connect().
  const std::vector<std::pair<std::string, const Mosquitto*>> cases = {
      {"tcp://127.0.0.1:", &plain}, {"mqtt://127.0.0.1:", &plain}, {"ssl://localhost:", &tls},
      {"tls://localhost:", &tls},   {"mqtts://localhost:", &tls},
  };
  int n = 0;
  for (const auto& [scheme, broker] : cases) {
    SCOPED_TRACE(scheme);
    // The VIN runs from S1 for tcp to S5 for mqtts and keeps topics and client ids apart, since
    // several schemes share a broker.
    const std::string vin = "S" + std::to_string(++n);
    Subscriber sub(*broker, "tel/" + vin + "/#");
    LogCapture cap(LogCapture::Layout::kJSON);
    Harness h(baseConfig(scheme + std::to_string(broker->port()), "scheme-" + vin), cap.logger());
    Error err = h.producer->Connect();
    ASSERT_FALSE(err) << err.message() << broker->log();
    h.Produce({makeRecord(vin, "V", fields({{vd::Soc, 7}}), "tx-" + vin)});
    EXPECT_EQ(h.Acked(), std::vector<std::string>{"tx-" + vin});
    ASSERT_TRUE(sub.WaitFor(1));
    EXPECT_EQ(sub.Last("tel/" + vin + "/v/Soc"), "7");
    h.Close();
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(MQTTProducer, ABrokerCertificateFromAnotherAuthorityIsRefused) {
  Mosquitto broker({.tls = true, .username = "", .password = ""});
  Mosquitto other({.tls = true, .username = "", .password = ""});  // only for its authority
  ASSERT_TRUE(broker.Start()) << broker.log();
  ASSERT_EQ(setenv("SSL_CERT_FILE", other.caFile().c_str(), 1), 0);
  LogCapture cap(LogCapture::Layout::kJSON);
  Harness h(baseConfig(broker.url(), "untrusting"), cap.logger());
  Error err = h.producer->Connect();
  // Unset straight after Connect() and before the checks, as the variable has done its work once
  // the attempts are over.
  unsetenv("SSL_CERT_FILE");
  // A refused certificate ends like a broker that cannot be reached: attempts are repeated until
  // the time is up. The returned error does not give the reason; the single attempts are in the
  // log.
  EXPECT_EQ(err.message(), "connection attempt timed out after 5s");
  EXPECT_FALSE(cap.With("mqtt_connect_attempt_failed").empty());
  // Looks from the broker's side as well: no client got as far as an MQTT session.
  EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

TEST(MQTTProducer, ANaNStopsTheRecordAfterWhatWasHandedOver) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  Subscriber sub(broker, "tel/#");
  LogCapture cap(LogCapture::Layout::kJSON);
  Harness h(baseConfig(broker.url(), "nan"), cap.logger());
  ASSERT_FALSE(h.producer->Connect());
  int64_t errsBefore = collector().Get("mqtt_err{record_type=V}");
  int64_t acksBefore = collector().Get("mqtt_reliable_ack_total{record_type=V}");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  h.Produce({makeRecord(
      "VIN4", "V", fields({{vd::VehicleSpeed, 3}, {vd::Odometer, nan}, {vd::Soc, 4}}), "tx-nan")});
  ASSERT_TRUE(cap.WaitFor("mqtt_process_payload_error"));
  auto lines = cap.With("mqtt_process_payload_error");
  ASSERT_EQ(lines.size(), 1u);
  // The encoder's own message comes last, after the topic that the producer adds. This is how a
  // log reader learns which field was at fault.
  EXPECT_EQ(lines[0].str("error"),
            "failed to marshal JSON for MQTT topic tel/VIN4/v/Odometer: unsupported value: NaN");
  // The namespace and the record type joined by an underscore, not the MQTT topic, which appears
  // in the error text.
  EXPECT_EQ(lines[0].str("topic_name"), "ns_V");
  EXPECT_EQ(lines[0].str("txid"), "tx-nan");
  EXPECT_EQ(lines[0].str("vin"), "VIN4");
  // One error for the record, although two of its three fields were not published: Odometer failed
  // and Soc was never tried.
  EXPECT_EQ(collector().Get("mqtt_err{record_type=V}") - errsBefore, 1);
  // VehicleSpeed did reach the broker, yet a record that was published only in part must not be
  // acknowledged.
  EXPECT_TRUE(h.Acked().empty());
  EXPECT_EQ(collector().Get("mqtt_reliable_ack_total{record_type=V}"), acksBefore);
  ASSERT_TRUE(sub.WaitFor(1));
  EXPECT_EQ(sub.Last("tel/VIN4/v/VehicleSpeed"), "3");
  EXPECT_FALSE(sub.Last("tel/VIN4/v/Soc"));

  // The connection is still up for the next record.
  h.Produce({makeRecord("VIN4", "V", fields({{vd::Soc, 5}}), "tx-next")});
  EXPECT_EQ(h.Acked(), std::vector<std::string>{"tx-next"});
  EXPECT_EQ(collector().Get("mqtt_reliable_ack_total{record_type=V}") - acksBefore, 1);
  // Counts from the start of the subscription: the speed of the first record is message one and
  // this Soc is message two.
  ASSERT_TRUE(sub.WaitFor(2));
  EXPECT_EQ(sub.Last("tel/VIN4/v/Soc"), "5");
}

TEST(MQTTProducer, RecordsThatCannotBeTopicsOrPayloads) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  LogCapture cap(LogCapture::Layout::kJSON);
  Harness h(baseConfig(broker.url(), "odd"), cap.logger());
  ASSERT_FALSE(h.producer->Connect());
  ::telemetry::vehicle_error::VehicleErrors errors;
  // The name goes into the topic as it is and gives tel/VIN5/errors/bad/#. MQTT allows the
  // wildcards # and + in subscriptions but not in the topic of a publish, so the producer has to
  // refuse it before sending.
  errors.add_errors()->set_name("bad/#");
  h.Produce({makeRecord("VIN5", "diagnostics", "opaque", "tx-unknown"),
             makeRecord("VIN5", "errors", errors.SerializeAsString(), "tx-wild")});
  auto unknown = cap.With("mqtt_unknown_payload_type");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].str("txid"), "tx-unknown");
  auto wild = cap.With("mqtt_process_payload_error");
  ASSERT_EQ(wild.size(), 1u);
  EXPECT_NE(wild[0].str("error").find("invalid MQTT topic tel/VIN5/errors/bad/#"),
            std::string::npos);
  // Neither record is acknowledged, although errors is a reliable type.
  EXPECT_TRUE(h.Acked().empty());
  // The broker did not drop the client for a wildcard topic.
  h.Produce({makeRecord("VIN5", "V", fields({{vd::Soc, 1}}), "tx-after")});
  EXPECT_EQ(h.Acked(), std::vector<std::string>{"tx-after"});
}

TEST(MQTTProducer, UnconfirmedPublishesShareOneBudgetPerRecord) {
  testing::SilentBroker silent;
  LogCapture cap(LogCapture::Layout::kJSON);
  Section c = baseConfig(silent.url(), "silent");
  // The budget covers all publishes of one record. Three separate waits would take 1800 ms, and
  // two records one after the other 1200 ms, so the upper limit of 1100 ms below rules out both.
  // The lower limit leaves 50 ms for timer slack.
  c.PublishTimeout = 600;
  Harness h(c, cap.logger());
  ASSERT_FALSE(h.producer->Connect());
  int64_t errsBefore = collector().Get("mqtt_err{record_type=V}");
  auto start = Clock::now();
  // Two vehicles at once on one thread: neither waits for the other.
  h.Produce({makeRecord("VIN6", "V",
                        fields({{vd::VehicleSpeed, 1}, {vd::Odometer, 2}, {vd::Soc, 3}}), "tx-6"),
             makeRecord("VIN7", "V",
                        fields({{vd::VehicleSpeed, 1}, {vd::Odometer, 2}, {vd::Soc, 3}}), "tx-7")});
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(550));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1100));
  auto lines = cap.With("mqtt_publish_error");
  // Two records with three fields each. Unlike a payload that cannot be encoded, a missing
  // confirmation is logged and counted once per publish.
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_EQ(l.str("error"), "context canceled");
  EXPECT_EQ(collector().Get("mqtt_err{record_type=V}") - errsBefore, 6);
  EXPECT_TRUE(h.Acked().empty());
  // All six messages did reach the broker, so the errors above stand for deliveries without
  // confirmation and not for messages that were never sent.
  EXPECT_TRUE(
      testing::WaitFor([&] { return silent.publishesSeen() == 6; }, std::chrono::seconds(2)));
}

TEST(MQTTProducer, CloseFinishesByItsDeadlineWithDeliveriesPending) {
  testing::SilentBroker silent;
  LogCapture cap(LogCapture::Layout::kJSON);
  const std::vector<std::pair<int64_t, Clock::duration>> cases = {
      // The disconnect allowance, or the caller's deadline when it is sooner.
      {300, std::chrono::seconds(5)},
      {5000, std::chrono::milliseconds(200)},
  };
  for (const auto& [allowance, within] : cases) {
    SCOPED_TRACE(allowance);
    Section c = baseConfig(silent.url(), "close-" + std::to_string(allowance));
    // Produce() gives up after 100 ms, but the broker never confirms, so a delivery is still open
    // when Close() begins.
    c.PublishTimeout = 100;
    c.DisconnectTimeout = allowance;
    Harness h(c, cap.logger());
    ASSERT_FALSE(h.producer->Connect());
    h.Produce({makeRecord("VIN9", "V", fields({{vd::Soc, 1}}))});
    auto start = Clock::now();
    h.Close(within);
    // The smaller of the two applies: 300 ms in the first case and 200 ms in the second. With 400
    // ms of slack, Close() has to return within 700 ms and 600 ms.
    auto limit = std::min<Clock::duration>(std::chrono::milliseconds(allowance), within);
    EXPECT_LT(Clock::now() - start, limit + std::chrono::milliseconds(400));
  }
}

TEST(MQTTProducer, UnreachableBrokerFailsConnectAfterFiveSeconds) {
  LogCapture cap(LogCapture::Layout::kJSON);
  Section c = baseConfig("tcp://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), "gone");
  Harness h(c, cap.logger());
  auto start = Clock::now();
  Error err = h.producer->Connect();
  auto elapsed = Clock::now() - start;
  // ConnectTimeout is left at zero here and so becomes 30000 ms; the 5 s are a limit of their own
  // on the call to Connect().
  EXPECT_EQ(err.message(), "connection attempt timed out after 5s");
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6500));
  // Refused attempts were retried at the configured interval.
  EXPECT_GE(cap.With("mqtt_connect_attempt_failed").size(), 2u);
}

TEST(MQTTProducer, PublishingResumesAfterTheBrokerRestarts) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  LogCapture cap(LogCapture::Layout::kJSON);
  Section c = baseConfig(broker.url(), "restart");
  // Shared by both fields of the record produced while the broker is down. Two waits in a row
  // would take 1000 ms, which the limit of 900 ms below would catch.
  c.PublishTimeout = 500;
  Harness h(c, cap.logger());
  ASSERT_FALSE(h.producer->Connect());
  h.Produce({makeRecord("VIN8", "V", fields({{vd::Soc, 1}}), "tx-before")});
  ASSERT_EQ(h.Acked(), std::vector<std::string>{"tx-before"});

  broker.Stop();
  auto start = Clock::now();
  h.Produce({makeRecord("VIN8", "V", fields({{vd::Soc, 2}, {vd::Odometer, 3}}), "tx-gap")});
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(cap.With("mqtt_publish_error").size(), 2u);
  // Still just tx-before; the record from the gap must not be acknowledged.
  EXPECT_EQ(h.Acked().size(), 1u);

  // The producer keeps the address it was given at the start, so the broker has to come back on
  // the same port for the client to find it.
  ASSERT_TRUE(broker.Start()) << broker.log();
  Subscriber sub(broker, "tel/#");
  // The client reconnects by itself; bounded by a few reconnection rounds.
  int n = 0;
  bool resumed = false;
  for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until && !resumed;) {
    // A new txid for each try, so that the check below is met by the record just produced and not
    // by an earlier one.
    std::string txid = "tx-after-" + std::to_string(n++);
    h.Produce({makeRecord("VIN8", "V", fields({{vd::Soc, 9}}), txid)});
    resumed = !h.Acked().empty() && h.Acked().back() == txid;
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(sub.WaitFor(1));
  // The earlier records carried 1 and 2 for Soc, so a 9 can only come from a record produced after
  // the restart.
  EXPECT_EQ(sub.Last("tel/VIN8/v/Soc"), "9");
}

TEST(MQTTProducer, StartUpBuildsAndConnectsTheBackEnd) {
  Mosquitto broker;
  ASSERT_TRUE(broker.Start()) << broker.log();
  config::Config cfg;
  cfg.Namespace = "tel";
  // Routes records of type V to the back-end named mqtt, the same name under which its section is
  // stored and the producer is looked up below.
  cfg.Records = {{"V", {"mqtt"}}};
  Section section;
  section.Broker = broker.url();
  section.ClientID = "startup";
  section.TopicBase = "tel";
  cfg.Sections["mqtt"] = section;
  auto built = app::ConfigureProducers(
      cfg, app::Services{logger::Logger::Discard(), nullptr, nullptr, nullptr}, false);
  ASSERT_TRUE(built.ok()) << built.err.message();
  // ByName holds producers by their common type. The cast gives null for any other kind of
  // producer, which the next line turns into a failure.
  auto* producer = dynamic_cast<Producer*>(built.value.ByName.at("mqtt").get());
  ASSERT_NE(producer, nullptr);
  // The section leaves both settings at zero, so these values show that the defaults are also
  // applied when the producer is built from a whole configuration.
  EXPECT_EQ(producer->config().PublishTimeout, 2500);
  EXPECT_EQ(producer->config().KeepAlive, 30);
}

}  // namespace
}  // namespace lumatrace::datastore::mqtt
