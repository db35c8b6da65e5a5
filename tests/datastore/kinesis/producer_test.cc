/*
 * Runs the producer against a local kinesalite process and checks the outcome from three sides:
 * the records read back from the stream, the counters and the captured log lines. The fixture
 * starts the service, and its helpers build the options, create streams and read them through a
 * client separate from the producer under test. A stream has to be created before a record is put,
 * and read back before the service is stopped. The counters live in one collector for the whole
 * process, so a counter that earlier tests may have moved is read first and checked by its
 * difference. The closing tests work without the fixture and cover TLS and start-up failures.
 */
#include "datastore/kinesis/producer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/backends.h"
#include "datastore/kinesis/config.h"
#include "metrics/adapter/noop/noop.h"
#include "support/ack_drain.h"
#include "support/certs.h"
#include "support/kinesalite.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_collector.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::kinesis {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The package registers its counters once per process, with the first
// collector: every test of this binary uses this one.
testing::RecordingCollector& collector() {
  // Built on first use and kept until the process ends, so counters registered by one test are
  // still valid in the next.
  static testing::RecordingCollector c;
  return c;
}

// Stands in for the process environment. Names not listed read as unset, so AWS variables set on
// the machine do not reach a client through it.
clients::aws::Environment testKeys() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return "AKIDLOCALTEST";
    if (name == "AWS_SECRET_ACCESS_KEY") return "local-secret-never-logged";
    if (name == "AWS_REGION") return "eu-test-1";
    return std::nullopt;
  };
}

// On a context run by one thread, as the server's I/O threads are: the
// client's requests run on it, over connections it keeps.
template <class T>
T run(asio::awaitable<T> op) {
  // A fresh context for each call, so no restart is needed. run() returns when the coroutine has
  // finished, and get() then yields the result or rethrows. An operation waiting for something
  // nobody brings would keep run() from returning, which matters for reliable record types with no
  // receiver on their channel.
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Built and reached, as start-up does in its set-up step.
Result<std::shared_ptr<Producer>> connected(Options o) {
  // NewProducer's own error passes through in p. A Connect error drops the producer that was
  // built, so a caller sees either a connected producer or an error.
  auto p = NewProducer(std::move(o), &collector(),
                       ProducerDeps{"kinesis", nullptr, nullptr, nullptr, {}});
  if (p.ok()) {
    if (Error err = p.value->Connect()) return {nullptr, err};
  }
  return p;
}

// kinesalite, started on loopback for each test with in-memory storage.
class KinesaliteTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the service.
  void SetUp() override { ASSERT_EQ(kinesalite_.Problem(), ""); }

  std::string url() const { return kinesalite_.URL(); }

  // One retry and a back-off of at most 20 ms keep a failing put short, which the outage test
  // relies on for its time limit.
  Options options(std::map<std::string, std::string> streams) const {
    Options o;
    o.maxRetries = 1;
    o.streams = std::move(streams);
    o.overrideHost = url();
    o.client.environment = testKeys();
    o.client.backoffBase = 5ms;
    o.client.backoffMax = 20ms;
    return o;
  }

  // A client of the test's own, for creating and reading streams.
  std::unique_ptr<clients::aws::KinesisClient> admin() const {
    // The host belongs to the outer Options and not to its client part, so it has to be set again
    // here.
    auto o = options({}).client;
    o.overrideHost = url();
    auto c = clients::aws::KinesisClient::Create(o);
    EXPECT_TRUE(c.ok()) << c.err.message();
    return std::move(c.value);
  }

  // Returns once the stream is ACTIVE, because a put to a stream still being created would fail. A
  // single shard is asked for, since records() reads only the first one. A failed ASSERT leaves
  // just this helper; the calling test goes on.
  void createStream(const std::string& name) {
    auto c = admin();
    auto res = run(c->Call("CreateStream",
                           json::serialize(json::object{{"StreamName", name}, {"ShardCount", 1}})));
    ASSERT_TRUE(res.ok()) << res.err.message();
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          auto d =
              run(c->Call("DescribeStream", json::serialize(json::object{{"StreamName", name}})));
          return d.ok() && d.value.find("\"ACTIVE\"") != std::string::npos;
        },
        5s));
  }

  // Every record of the stream's single shard: (partition key, data).
  std::vector<std::pair<std::string, std::string>> records(const std::string& stream) {
    auto c = admin();
    // Reading takes two calls: TRIM_HORIZON gives an iterator at the oldest record still stored,
    // and GetRecords reads from there. One read is made, which suits the one or two records a test
    // stores.
    auto it = run(c->Call("GetShardIterator",
                          json::serialize(json::object{{"StreamName", stream},
                                                       {"ShardId", "shardId-000000000000"},
                                                       {"ShardIteratorType", "TRIM_HORIZON"}})));
    EXPECT_TRUE(it.ok()) << it.err.message();
    if (!it.ok()) return {};
    std::string iter(json::parse(it.value).at("ShardIterator").as_string());
    auto got = run(c->Call("GetRecords", json::serialize(json::object{{"ShardIterator", iter}})));
    EXPECT_TRUE(got.ok()) << got.err.message();
    std::vector<std::pair<std::string, std::string>> out;
    if (!got.ok()) return out;
    json::value doc = json::parse(got.value);
    for (const auto& r : doc.at("Records").as_array()) {
      std::string data(r.at("Data").as_string());
      // Data arrives as base64, where four characters stand for three bytes. The extra three bytes
      // leave room for rounding.
      std::string decoded(3 * data.size() / 4 + 3, '\0');
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()));
      // EVP_DecodeBlock counts the padding as decoded zero bytes, so they are cut off by hand. For
      // "eA==" the buffer has 6 bytes, n is 3 and pad is 2, which leaves the single byte "x".
      size_t pad = data.ends_with("==") ? 2 : data.ends_with("=") ? 1 : 0;
      decoded.resize(static_cast<size_t>(n) - pad);
      out.emplace_back(std::string(r.at("PartitionKey").as_string()), decoded);
    }
    return out;
  }

  // The txid is derived from the VIN, so a test can tell from an acknowledgement or a log line
  // which record it belongs to.
  std::shared_ptr<telemetry::Record> record(const std::string& type, const std::string& vin,
                                            std::string payload) {
    auto r = std::make_shared<telemetry::Record>();
    r->TxType = type;
    r->Vin = vin;
    r->Txid = "tx-" + vin;
    r->PayloadBytes = std::move(payload);
    return r;
  }

  testing::Kinesalite kinesalite_;
};

TEST_F(KinesaliteTest, RecordLandsInItsStreamKeyedByVin) {
  testing::LogCapture logs(testing::LogCapture::Layout::kJSON);
  // Lowered before the producer runs, for the kinesis_message_dispatched line checked below.
  logger::sink::SetLevel(logger::Level::kDebug);
  createStream("fleet_V");
  auto p = NewProducer(options({{"V", "fleet_V"}}), &collector(),
                       ProducerDeps{"kinesis", logs.logger(), nullptr, nullptr, {}});
  ASSERT_TRUE(p.ok()) << p.err.message();

  // The length is explicit because the payload contains a zero byte: read as a C string it would
  // end after two bytes. The byte 0xfe is never valid in UTF-8, so the test also shows that the
  // data is not treated as text.
  const std::string payload("\x0a\x03\x00\xfe\x7f-bytes", 10);
  int64_t before = collector().Get("kinesis_publish_total{record_type=V}");
  int64_t bytesBefore = collector().Get("kinesis_publish_total_bytes{record_type=V}");
  auto rec = record("V", "VINLOCAL000000042", payload);
  run(p.value->Produce(rec));
  auto got = records("fleet_V");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "VINLOCAL000000042");
  EXPECT_EQ(got[0].second, payload);
  EXPECT_EQ(collector().Get("kinesis_publish_total{record_type=V}"), before + 1);
  // The raw payload is counted, 10 bytes here, and not the 16 characters of its base64 form.
  EXPECT_EQ(collector().Get("kinesis_publish_total_bytes{record_type=V}"),
            bytesBefore + static_cast<int64_t>(payload.size()));

  // Waiting first ensures that With() has a line for at(0) to return.
  ASSERT_TRUE(logs.WaitFor("kinesis_message_dispatched"));
  auto line = logs.With("kinesis_message_dispatched").at(0);
  EXPECT_EQ(line.str("vin"), "VINLOCAL000000042");
  EXPECT_EQ(line.str("record_type"), "V");
  EXPECT_EQ(line.str("txid"), "tx-VINLOCAL000000042");
  EXPECT_EQ(line.str("shard_id"), "shardId-000000000000");
  EXPECT_FALSE(line.str("sequence_number").empty());
  EXPECT_FALSE(logs.Has("local-secret-never-logged"));
}

TEST_F(KinesaliteTest, UnmappedRecordTypeIsReportedAndNotSent) {
  testing::LogCapture logs(testing::LogCapture::Layout::kJSON);
  createStream("fleet_V");
  auto p = NewProducer(options({{"V", "fleet_V"}}), &collector(),
                       ProducerDeps{"kinesis", logs.logger(), nullptr, nullptr, {}});
  ASSERT_TRUE(p.ok()) << p.err.message();
  // Read beforehand to show that a type without a stream is only logged: kinesis_err must not
  // move, as no put was tried.
  int64_t errs = collector().Get("kinesis_err{record_type=alerts}");
  run(p.value->Produce(record("alerts", "VINLOCAL000000042", "x")));
  ASSERT_TRUE(logs.WaitFor("kinesis_produce_stream_not_configured"));
  EXPECT_EQ(logs.With("kinesis_produce_stream_not_configured").at(0).str("record_type"), "alerts");
  EXPECT_TRUE(records("fleet_V").empty());
  EXPECT_EQ(collector().Get("kinesis_err{record_type=alerts}"), errs);
  EXPECT_EQ(collector().Get("kinesis_publish_total{record_type=alerts}"), 0);
}

// The reliable acknowledgement comes after the put and before the publish
// counters; a failed put acknowledges nothing.
TEST_F(KinesaliteTest, ReliableAckFollowsTheStoredRecordOnly) {
  testing::LogCapture logs(testing::LogCapture::Layout::kJSON);
  createStream("fleet_V");
  asio::io_context io(1);
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  // Both types are reliable, but "errors" maps to a stream that is never created. Its missing
  // acknowledgement can therefore only come from the failed put and not from its type.
  auto p = NewProducer(options({{"V", "fleet_V"}, {"errors", "no-such-stream"}}), &collector(),
                       ProducerDeps{"kinesis", logs.logger(), nullptr, chan, {"V", "errors"}});
  ASSERT_TRUE(p.ok()) << p.err.message();

  // Neither starting value can pass for a result: the checks expect 1 stored record and a counter
  // that is never negative, so a callback that did not run fails the test.
  size_t storedAtAck = 0;
  int64_t publishedAtAck = -1;
  int64_t publishedBefore = collector().Get("kinesis_publish_total{record_type=V}");
  int64_t acksBefore = collector().Get("kinesis_reliable_ack_total{record_type=V}");
  int64_t errsBefore = collector().Get("kinesis_err{record_type=errors}");
  // The callback takes its readings at the moment of acknowledgement. records() runs a context of
  // its own and blocks the only thread serving io, so the producer cannot move on to its counters
  // between the two readings.
  testing::AckDrain drain(*chan, [&](const telemetry::Record&) {
    storedAtAck = records("fleet_V").size();
    publishedAtAck = collector().Get("kinesis_publish_total{record_type=V}");
  });
  // The lambda itself is handed over, not the coroutine it returns, so co_spawn keeps it and its
  // captures alive while the coroutine is suspended. The failing record goes first, so the V
  // record also shows that the producer carries on after an error. Closing the channel lets the
  // drain finish, and io then runs out of work; the 10 s limit only bounds a hang.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p.value->Produce(record("errors", "VINLOCAL000000007", "e"));
        co_await p.value->Produce(record("V", "VINLOCAL000000042", "v"));
        chan->close();
      },
      [](std::exception_ptr) {});
  io.run_for(10s);

  EXPECT_EQ(drain.Acked(), (std::vector<std::string>{"tx-VINLOCAL000000042"}));
  EXPECT_EQ(storedAtAck, 1u);
  // Equal to the earlier value, so the publish counter had not yet moved when the acknowledgement
  // arrived.
  EXPECT_EQ(publishedAtAck, publishedBefore);
  EXPECT_EQ(collector().Get("kinesis_publish_total{record_type=V}"), publishedBefore + 1);
  EXPECT_EQ(collector().Get("kinesis_reliable_ack_total{record_type=V}"), acksBefore + 1);

  EXPECT_EQ(collector().Get("kinesis_err{record_type=errors}"), errsBefore + 1);
  ASSERT_TRUE(logs.WaitFor("kinesis_err"));
  auto line = logs.With("kinesis_err").at(0);
  EXPECT_THAT(line.str("error"), HasSubstr("ResourceNotFoundException"));
  EXPECT_THAT(line.str("error"), HasSubstr("no-such-stream"));
  EXPECT_EQ(line.str("record_type"), "");
  EXPECT_FALSE(logs.Has("local-secret-never-logged"));
}

// The service going away mid-run: each put fails within its retries and is
// reported and counted; nothing is acknowledged, and the producer goes on.
TEST_F(KinesaliteTest, EndpointDownMidRunFailsEachPutInBoundedTime) {
  testing::LogCapture logs(testing::LogCapture::Layout::kJSON);
  createStream("fleet_V");
  asio::io_context io(1);
  auto chan = std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  // Both types share a stream. "alerts" is not reliable and can prove that puts work before the
  // outage, while "V" is reliable and shows that failed puts acknowledge nothing. A successful "V"
  // put would wait on the channel, since io is never run here.
  auto p = NewProducer(options({{"V", "fleet_V"}, {"alerts", "fleet_V"}}), &collector(),
                       ProducerDeps{"kinesis", logs.logger(), nullptr, chan, {"V"}});
  ASSERT_TRUE(p.ok()) << p.err.message();
  // Not a reliable type: nothing waits for the (unserved) channel.
  run(p.value->Produce(record("alerts", "VINLOCAL000000042", "before")));
  // Has to be read before Stop(): the storage is in memory and goes with the process.
  ASSERT_EQ(records("fleet_V").size(), 1u);
  kinesalite_.Stop();

  int64_t errs = collector().Get("kinesis_err{record_type=V}");
  int64_t acks = collector().Get("kinesis_reliable_ack_total{record_type=V}");
  auto start = std::chrono::steady_clock::now();
  // The second put shows that the producer is still usable after the first has failed.
  for (int i = 0; i < 2; ++i) run(p.value->Produce(record("V", "VINLOCAL000000042", "after")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Failures are counted per record and not per attempt: two records add 2, although each put may
  // be retried.
  EXPECT_EQ(collector().Get("kinesis_err{record_type=V}"), errs + 2);
  EXPECT_EQ(collector().Get("kinesis_reliable_ack_total{record_type=V}"), acks);
  ASSERT_TRUE(logs.WaitFor("kinesis_err", 2));
  EXPECT_THAT(logs.With("kinesis_err").at(0).str("error"), HasSubstr("PutRecord: "));
}

// Through the back-end table, as start-up builds it: the stream map comes
// from the configuration.
TEST_F(KinesaliteTest, StartUpBuildsTheProducerFromTheConfiguration) {
  createStream("tel_V");
  config::Config cfg;
  cfg.Namespace = "tel";
  // The section names no stream for "V", so the name is formed from the namespace and the type,
  // "tel_V", the stream created above.
  cfg.Records = {{"V", {"kinesis"}}};
  Section section;
  section.OverrideHost = url();
  cfg.Sections["kinesis"] = section;
  // The configuration offers no place for testKeys(), so the keys go into the real environment.
  // They stay set for the rest of the process; the tests below pass their own lookup function and
  // do not see them.
  setenv("AWS_ACCESS_KEY_ID", "AKIDLOCALTEST", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "local-secret-never-logged", 1);
  auto res = app::ConfigureProducers(
      cfg, app::Services{logger::Logger::Discard(), nullptr, nullptr, nullptr}, true);
  ASSERT_TRUE(res.ok()) << res.err.message();
  auto& producer = res.value.Rules->at("V").at(0);
  run(producer->Produce(record("V", "VINLOCAL000000001", "payload")));
  auto got = records("tel_V");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"VINLOCAL000000001", "payload"}));
}

// HTTPS as the real service speaks it: the peer's certificate is checked
// against the trusted authorities and the endpoint's name.
TEST(KinesisTLS, VerifiesThePeerAndSpeaksHTTPS) {
  testing::TempDir dir;
  auto ca = testing::MakeRootCA("Fleet Test Root");
  auto server = testing::MakeServerCert("localhost", ca);
  testing::WriteCertPem(dir / "ca.pem", ca.get());
  testing::WriteCertPem(dir / "server.pem", server.get());
  testing::WriteKeyPem(dir / "server.key", server.key.get());
  // An authority that did not sign the server's certificate. Both attempts reach the same server,
  // so the trusted file is all that differs between them.
  auto other = testing::MakeRootCA("Someone Else");
  testing::WriteCertPem(dir / "other.pem", other.get());

  testing::Kinesalite kinesalite((dir / "server.pem").string(), (dir / "server.key").string());
  ASSERT_EQ(kinesalite.Problem(), "");
  auto withTrust = [&](const std::string& file) {
    Options o;
    o.overrideHost = kinesalite.URL();
    o.client.environment = testKeys();
    // A new context trusts no authority until one is loaded, so the given file alone decides
    // whether the peer is accepted.
    o.client.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    o.client.tls->load_verify_file(file);
    return connected(o);
  };
  auto trusted = withTrust((dir / "ca.pem").string());
  EXPECT_TRUE(trusted.ok()) << trusted.err.message();
  auto untrusted = withTrust((dir / "other.pem").string());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.err.message(), HasSubstr("TLS handshake with localhost:"));
}

TEST(KinesisStartUp, UnreachableEndpointStopsStartUpInBoundedTime) {
  Options o;
  // A port with no listener refuses the connection at once, so the time measured below is mostly
  // that of the retries and their back-off, capped at 50 ms each.
  o.overrideHost = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  o.client.environment = testKeys();
  o.client.backoffMax = 50ms;
  auto start = std::chrono::steady_clock::now();
  auto p = connected(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(p.ok());
  // The prefix shows that the failure came from Connect()'s test call, and the system's reason
  // must still be in the message.
  EXPECT_THAT(p.err.message(), ::testing::StartsWith("failed to list streams (test connection): "));
  EXPECT_THAT(p.err.message(), HasSubstr("Connection refused"));
}

TEST(KinesisStartUp, NoCredentialsNamesTheSourcesTried) {
  Options o;
  o.overrideHost = "http://127.0.0.1:1";
  const std::string imds = "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  // Every source has to fail, wherever the test runs. A home directory that does not exist hides
  // the user's own AWS files, and a closed loopback port replaces the metadata service, which
  // would otherwise supply real credentials on an EC2 machine. All other names read as unset.
  o.client.environment = [imds](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/nonexistent-home";
    if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return imds;
    return std::nullopt;
  };
  auto p = connected(o);
  ASSERT_FALSE(p.ok());
  // The error must keep the outcome of each source tried and not just the last, so that an
  // operator can see which one was expected to work.
  for (const char* source :
       {"environment:", "web identity:", "shared files:", "container:", "instance metadata:"}) {
    EXPECT_THAT(p.err.message(), HasSubstr(source));
  }
}

}  // namespace
}  // namespace lumatrace::datastore::kinesis
