#include "app/backends.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/tls.h"
#include "config/config.h"
#include "datastore/googlepubsub/config.h"
#include "datastore/kinesis/config.h"
#include "datastore/redis/config.h"
#include "datastore/simple/config.h"
#include "datastore/simple/producer.h"
#include "support/backend_conformance.h"
#include "support/backend_harness.h"
#include "support/recording_backend.h"

namespace lumatrace::app {
namespace {

using config::Config;
using config::DecodeConfig;
using datastore::Backend;
using datastore::BackendContext;

using Records = std::map<std::string, std::vector<std::string>>;

Config baseConfig(Records records, std::map<std::string, std::string> reliable = {}) {
  Config c;
  c.Namespace = "tel";
  c.Records = std::move(records);
  c.ReliableAckSources = std::move(reliable);
  return c;
}

Result<Producers> configure(const Config& c) {
  return ConfigureProducers(c, Services{logger::Logger::Discard(), nullptr, nullptr, nullptr},
                            true);
}

struct ErrorCase {
  const char* name;
  Records records;
  std::map<std::string, std::string> reliable;
  std::function<void(Config&)> sections;
  std::string want;
};

TEST(ConfigureProducers, Refusals) {
  auto withKinesis = [](Config& c) { c.Sections["kinesis"] = datastore::kinesis::Section{}; };
  auto none = [](Config&) {};
  const std::vector<ErrorCase> cases = {
      // Reliable-acknowledgement checks.
      {"connectivity never needs a reliable ack",
       {{"connectivity", {"kinesis"}}},
       {{"connectivity", "kinesis"}},
       withKinesis,
       "reliable ack not needed for txType: connectivity"},
      {"logger cannot confirm",
       {{"V", {"logger", "kinesis"}}},
       {{"V", "logger"}},
       withKinesis,
       "logger cannot be configured as reliable ack for record: V"},
      {"source not among the dispatchers",
       {{"V", {"logger", "kinesis"}}},
       {{"V", "redis"}},
       withKinesis,
       "redis cannot be configured as reliable ack for record: V. Valid datastores configured "
       "[kinesis]"},
      {"valid list keeps its order",
       {{"V", {"pubsub", "logger", "kinesis"}}},
       {{"V", "mqtt"}},
       none,
       "mqtt cannot be configured as reliable ack for record: V. Valid datastores configured "
       "[pubsub kinesis]"},
      {"no record mapping",
       {{"V", {"kinesis"}}},
       {{"alerts", "kinesis"}},
       withKinesis,
       "kinesis cannot be configured as reliable ack for record: alerts since no record mapping "
       "exists"},
      {"reliable-ack errors win over refused dispatchers",
       {{"V", {"kafka"}}},
       {{"V", "logger"}},
       none,
       "logger cannot be configured as reliable ack for record: V"},
      // Refused and unconfigured dispatchers, in the fixed build order.
      {"kafka",
       {{"V", {"kafka", "zmq"}}},
       {},
       none,
       "kafka is not available in this build (Quillon: no cgo)"},
      {"kafka before pubsub",
       {{"V", {"pubsub"}}, {"alerts", {"kafka"}}},
       {},
       none,
       "kafka is not available in this build (Quillon: no cgo)"},
      {"zmq", {{"V", {"zmq"}}}, {}, none, "zmq is not available in this build (Quillon: no cgo)"},
      {"kinesis without section",
       {{"V", {"kinesis"}}},
       {},
       none,
       "expected Kinesis to be configured"},
      {"pubsub without section", {{"V", {"pubsub"}}}, {}, none, "expected Pubsub to be configured"},
      {"pubsub is checked before kinesis",
       {{"V", {"kinesis"}}, {"alerts", {"pubsub"}}},
       {},
       none,
       "expected Pubsub to be configured"},
      {"mqtt without section", {{"V", {"mqtt"}}}, {}, none, "expected MQTT to be configured"},
      {"redis without section", {{"V", {"redis"}}}, {}, none, "expected Redis to be configured"},
      {"zmq is checked after kinesis",
       {{"V", {"zmq"}}, {"alerts", {"kinesis"}}},
       {},
       none,
       "expected Kinesis to be configured"},
      {"zmq is checked before mqtt",
       {{"V", {"mqtt"}}, {"alerts", {"zmq"}}},
       {},
       none,
       "zmq is not available in this build (Quillon: no cgo)"},
      // Dispatch rules.
      {"empty list", {{"V", {}}}, {}, none, "unknown_dispatch_rule record: V, dispatchRule:[]"},
      {"unknown dispatcher",
       {{"V", {"logger", "bogus"}}},
       {},
       none,
       "unknown_dispatch_rule record: V, dispatchRule:[logger bogus]"},
      // Constructing a network back-end that this build does not have.
      {"pubsub is built before kinesis",
       {{"V", {"kinesis"}}, {"alerts", {"pubsub"}}},
       {},
       [&](Config& c) {
         withKinesis(c);
         c.Sections["pubsub"] = datastore::googlepubsub::Section{""};
       },
       "pubsub_connect_error GCP Project ID cannot be empty"},
      {"kinesis with its section",
       {{"V", {"logger", "kinesis"}}},
       {{"V", "kinesis"}},
       [](Config& c) {
         datastore::kinesis::Section k;
         k.OverrideHost = "ftp://127.0.0.1:1";
         c.Sections["kinesis"] = k;
       },
       "kinesis override_host: endpoint \"ftp://127.0.0.1:1\": only http:// and https:// are "
       "supported"},
      {"redis without addresses",
       {{"V", {"redis"}}},
       {},
       [](Config& c) { c.Sections["redis"] = datastore::redis::Section{}; },
       "redis addrs cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = baseConfig(c.records, c.reliable);
    c.sections(cfg);
    auto res = configure(cfg);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err.message(), c.want);
  }
}

TEST(ConfigureProducers, UnusableRedisTLSFilesFailWithTheTLSError) {
  Config cfg = baseConfig({{"V", {"redis"}}});
  datastore::redis::Section redis;
  redis.Addrs = {"127.0.0.1:6379"};
  redis.TLS = config::TLS{"/nonexistent/ca.pem", "", ""};
  cfg.Sections["redis"] = redis;
  auto expected = ClientTLSConfig(redis.TLS);
  ASSERT_FALSE(expected.ok());
  auto res = configure(cfg);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err.message(), expected.err.message());
}

TEST(ConfigureProducers, LoggerOnly) {
  Config cfg = baseConfig({{"V", {"logger"}}, {"alerts", {"logger", "logger"}}});
  auto res = configure(cfg);
  ASSERT_TRUE(res.ok()) << res.err.message();
  ASSERT_EQ(res.value.ByName.size(), 1u);
  auto logger = res.value.ByName.at("logger");
  ASSERT_NE(std::dynamic_pointer_cast<datastore::simple::Producer>(logger), nullptr);

  const auto& rules = *res.value.Rules;
  ASSERT_EQ(rules.size(), 2u);
  ASSERT_EQ(rules.at("V").size(), 1u);
  EXPECT_EQ(rules.at("V")[0], logger);
  // A name listed twice gives the producer twice.
  ASSERT_EQ(rules.at("alerts").size(), 2u);
  EXPECT_EQ(rules.at("alerts")[0], logger);
  EXPECT_EQ(rules.at("alerts")[1], logger);
}

TEST(ConfigureProducers, NoRecordsStillBuildsTheLogger) {
  Config cfg = baseConfig({});
  auto res = configure(cfg);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value.ByName.size(), 1u);
  EXPECT_EQ(res.value.ByName.count("logger"), 1u);
  ASSERT_NE(res.value.Rules, nullptr);
  EXPECT_TRUE(res.value.Rules->empty());
}

TEST(ConfigureProducers, LoggerUsesTheConfiguredSection) {
  Config cfg = baseConfig({{"V", {"logger"}}});
  cfg.Sections["logger"] = datastore::simple::Section{true};
  auto res = configure(cfg);
  ASSERT_TRUE(res.ok()) << res.err.message();
  auto logger =
      std::dynamic_pointer_cast<datastore::simple::Producer>(res.value.ByName.at("logger"));
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->options().verbose);
}

TEST(ConfigureReliableAckSources, SetsPerDispatcher) {
  Config cfg = baseConfig(
      {{"V", {"logger", "kinesis"}}, {"alerts", {"kinesis"}}, {"errors", {"redis", "kinesis"}}},
      {{"V", "kinesis"}, {"alerts", "kinesis"}, {"errors", "redis"}});
  auto res = cfg.configureReliableAckSources({"logger"});
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(res.value, (std::map<std::string, std::set<std::string>>{{"kinesis", {"V", "alerts"}},
                                                                     {"redis", {"errors"}}}));
  Config empty = baseConfig({{"V", {"kinesis"}}});
  auto none = empty.configureReliableAckSources({"logger"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

TEST(ConfigureProducers, FromAConfigurationDocument) {
  auto decoded = DecodeConfig(R"({
    "namespace": "tel",
    "records": {"V": ["logger", "kinesis"], "alerts": ["logger"]},
    "reliable_ack_sources": {"V": "kinesis"},
    "kinesis": {"streams": {"V": "vehicle-data"}, "override_host": "ftp://127.0.0.1:1"}
  })",
                              BackendSections());
  ASSERT_TRUE(decoded.ok()) << decoded.err.message();
  Config& cfg = *decoded.value;
  auto sources = cfg.configureReliableAckSources({"logger"});
  ASSERT_TRUE(sources.ok()) << sources.err.message();
  EXPECT_EQ(sources.value.at("kinesis"), (std::set<std::string>{"V"}));
  EXPECT_EQ(datastore::kinesis::CreateKinesisStreamMapping(
                cfg.Section<datastore::kinesis::Section>("kinesis"), cfg.Namespace, {"V"})
                .at("V"),
            "vehicle-data");
  auto res = configure(cfg);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.err.message(), ::testing::HasSubstr("only http:// and https://"));
}

// A back-end that is only a row of the table: what adding one takes.
class RowProducer : public telemetry::Producer {
 public:
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point) override {
    co_return Error();
  }
  boost::asio::awaitable<void> Produce(std::shared_ptr<const telemetry::Record>) override {
    co_return;
  }
};

TEST(BackendTable, ANewRowIsBuiltRoutedAndSetUp) {
  struct Seen {
    std::set<std::string> reliable;
    std::vector<std::string> types;
    int setups = 0;
  };
  for (bool skipSetup : {false, true}) {
    auto seen = std::make_shared<Seen>();
    auto made = std::make_shared<RowProducer>();
    std::vector<Backend> table = Backends();
    table.push_back({.name = "archive",
                     .section = std::nullopt,
                     .notConfigured = "",
                     .factory = [seen, made](const BackendContext& ctx)
                         -> Result<std::shared_ptr<telemetry::Producer>> {
                       seen->reliable = ctx.deps.reliableAckTxTypes;
                       seen->types = ctx.recordTypes;
                       EXPECT_EQ(ctx.deps.dispatcher, "archive");
                       return {made, {}};
                     },
                     .setup =
                         [seen](telemetry::Producer&, const BackendContext&) {
                           ++seen->setups;
                           return Error();
                         },
                     .confirms = true,
                     .alwaysBuilt = false});
    Config c = baseConfig({{"V", {"logger", "archive"}}, {"alerts", {"archive", "archive"}}},
                          {{"V", "archive"}});
    auto built = ConfigureProducers(
        c, Services{logger::Logger::Discard(), nullptr, nullptr, nullptr}, skipSetup, table);
    ASSERT_TRUE(built.ok()) << built.err.message();
    EXPECT_EQ(built.value.ByName.at("archive"), made);
    ASSERT_EQ(built.value.Rules->at("V").size(), 2u);
    EXPECT_EQ(built.value.Rules->at("V")[1], made);
    EXPECT_EQ(built.value.Rules->at("alerts"),
              (std::vector<std::shared_ptr<telemetry::Producer>>{made, made}));
    EXPECT_EQ(seen->reliable, std::set<std::string>{"V"});
    EXPECT_EQ(seen->types, (std::vector<std::string>{"V", "alerts", "alerts"}));
    EXPECT_EQ(seen->setups, skipSetup ? 0 : 1);
  }
}

TEST(BackendTable, AFailingSetUpStopsStartUpAndAnUnlistedRowIsNotBuilt) {
  std::vector<Backend> table = Backends();
  int builtUnused = 0;
  table.push_back(
      {.name = "unused",
       .section = std::nullopt,
       .notConfigured = "",
       .factory = [&](const BackendContext&) -> Result<std::shared_ptr<telemetry::Producer>> {
         ++builtUnused;
         return {std::make_shared<RowProducer>(), {}};
       },
       .setup = nullptr,
       .confirms = true,
       .alwaysBuilt = false});
  table.push_back(
      {.name = "archive",
       .section = config::RawSection("archive"),
       .notConfigured = "expected Archive to be configured",
       .factory = [](const BackendContext&) -> Result<std::shared_ptr<telemetry::Producer>> {
         return {std::make_shared<RowProducer>(), {}};
       },
       .setup = nullptr,
       .confirms = true,
       .alwaysBuilt = false});
  Services services{logger::Logger::Discard(), nullptr, nullptr, nullptr};
  auto missing = ConfigureProducers(baseConfig({{"V", {"archive"}}}), services, false, table);
  EXPECT_EQ(missing.err.message(), "expected Archive to be configured");
  EXPECT_EQ(builtUnused, 0);

  Config configured = baseConfig({{"V", {"archive"}}});
  configured.Sections["archive"] = std::string("{}");
  table.back().setup = [](telemetry::Producer&, const BackendContext&) {
    return Error("archive unreachable");
  };
  auto failed = ConfigureProducers(configured, services, false, table);
  EXPECT_EQ(failed.err.message(), "archive unreachable");
}

TEST(BackendTable, RowsAreInTheOrderTheyAreChecked) {
  std::vector<std::string> names;
  for (const auto& b : Backends()) names.push_back(b.name);
  EXPECT_EQ(names, (std::vector<std::string>{"logger", "kafka", "pubsub", "kinesis", "zmq", "mqtt",
                                             "redis"}));
}

std::vector<Backend> withRecording() {
  std::vector<Backend> table = Backends();
  table.push_back(testing::recording::Row());
  return table;
}

// A new back-end is its package and one row: the row's section is decoded
// with the document, the record types that list it reach its producer, and
// the producer base confirms them.
TEST(BackendTable, APackageAndOneRowMakeABackEnd) {
  testing::BackendHarness harness(withRecording());
  ASSERT_FALSE(harness.Build(R"({"namespace": "tel",
                                 "records": {"V": ["logger", "recording"]},
                                 "reliable_ack_sources": {"V": "recording"},
                                 "recording": {"label": "fleet"}})"));
  auto* recording =
      dynamic_cast<testing::recording::Producer*>(harness.Producer("recording").get());
  ASSERT_NE(recording, nullptr);
  EXPECT_EQ(recording->options().label, "fleet");

  auto record = testing::BackendHarness::VehicleRecord("V", "VINROW00000000001", "tx-row");
  for (const auto& producer : harness.Producers().Rules->at("V")) {
    ASSERT_TRUE(harness.Produce(*producer, record));
  }
  ASSERT_EQ(recording->Records().size(), 1u);
  EXPECT_EQ(recording->Records()[0]->Txid, "tx-row");
  EXPECT_EQ(harness.Acked(), std::vector<std::string>{"tx-row"});

  testing::BackendHarness unconfigured(withRecording());
  EXPECT_EQ(unconfigured.Build(R"({"records": {"V": ["recording"]}})").message(),
            "expected Recording to be configured");
  testing::BackendHarness mistyped(withRecording());
  EXPECT_EQ(mistyped.Build(R"({"recording": {"label": 5}})").message(),
            "json: cannot unmarshal number 5 into config field recording.label of type string");
}

class RecordingPeer : public testing::BackendPeer {
 public:
  std::string Name() const override { return "recording"; }
  std::string Section() const override { return R"("recording": {"fail_txids": ["tx-failed"]})"; }
  std::optional<bool> Delivered(const telemetry::Record& record,
                                testing::BackendHarness& harness) override {
    auto* producer =
        dynamic_cast<testing::recording::Producer*>(harness.Producer("recording").get());
    if (producer == nullptr) return false;
    for (const auto& r : producer->Records()) {
      if (r->Txid == record.Txid) return true;
    }
    return false;
  }
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    return record;
  }
  std::string ErrorLine() const override { return "recording_err"; }
  std::vector<Backend> Table() const override { return withRecording(); }
};

// The contract every back-end meets holds for one added by a row as well.
using testing::BackendConformance;
INSTANTIATE_TEST_SUITE_P(Recording, BackendConformance,
                         ::testing::Values(testing::PeerFactory{
                             "recording", [] { return std::make_unique<RecordingPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::app
