#include "datastore/redis/producer.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "app/tls.h"
#include "metrics/adapter/noop/noop.h"
#include "redis_server_helper.h"
#include "support/ack_drain.h"
#include "support/log_capture.h"
#include "support/recording_collector.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

testing::RecordingCollector& collector() {
  static testing::RecordingCollector c;
  return c;
}

std::shared_ptr<telemetry::Record> makeRecord(std::string type, std::string vin,
                                              std::string payload) {
  auto r = std::make_shared<telemetry::Record>();
  r->TxType = std::move(type);
  r->Vin = std::move(vin);
  r->Txid = "tx-" + r->Vin;
  r->PayloadBytes = std::move(payload);
  return r;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The producer's own settings, beside the client's.
struct Settings {
  std::chrono::nanoseconds publishTimeout{0};
  bool publishVINTopics = false;
  std::string subscriberSetPrefix;
  std::string ns;
};

Options optionsOf(const ClientOptions& client, Settings s) {
  return {client, s.publishTimeout, s.publishVINTopics, s.subscriberSetPrefix, s.ns};
}

// Built and connected, as start-up does: the factory, then the set-up step.
Result<std::shared_ptr<Producer>> connected(const ClientOptions& client, Settings settings,
                                            ProducerDeps deps) {
  auto p = NewProducer(optionsOf(client, std::move(settings)), &collector(), std::move(deps));
  if (p.ok()) {
    if (Error err = p.value->Connect()) return {nullptr, err};
  }
  return p;
}

// A producer with its acknowledgement task, driven on one I/O context run by
// one thread, as the server's I/O threads are: the client's connections live
// on it.
struct Harness {
  asio::io_context io{1};
  std::shared_ptr<telemetry::AckChannel> acks =
      std::make_shared<telemetry::AckChannel>(io.get_executor(), 0);
  testing::AckDrain drain{*acks};
  std::shared_ptr<Producer> producer;
  Error err;

  Harness(const ClientOptions& options, Settings settings, std::shared_ptr<logger::Logger> logger,
          std::set<std::string> reliable = {"V"}) {
    auto p = connected(options, std::move(settings),
                       ProducerDeps{"redis", std::move(logger), nullptr, acks, reliable});
    producer = p.value;
    err = p.err;
  }

  ~Harness() {
    if (producer)
      run([this]() -> asio::awaitable<void> {
        co_await producer->Close(std::chrono::steady_clock::now() + 1s);
      });
  }

  // Runs `task` to its end, with the acknowledgement task taking records.
  template <typename F>
  void run(F task) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await task();
          done = true;
          // The client's connections keep the context busy.
          io.stop();
        },
        asio::detached);
    io.restart();
    io.run_for(20s);
    ASSERT_TRUE(done);
  }

  void produce(const std::shared_ptr<telemetry::Record>& r) {
    run([&]() -> asio::awaitable<void> { co_await producer->Produce(r); });
  }
};

ClientOptions plain(const testing::RedisServer& server) {
  ClientOptions o;
  o.Addrs = {server.addr()};
  return o;
}

TEST(RedisProducer, ConstructionChecksComeBeforeAnyConnection) {
  ClientOptions noAddrs;
  ClientOptions unreachable;
  // Nothing listens here: a check that connected would fail differently.
  unreachable.Addrs = {"127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())};
  struct Case {
    std::string name;
    ClientOptions options;
    Settings settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no addresses", noAddrs, {0ns, true, "", "tel"}, "redis addrs cannot be empty"},
      {"nothing to publish on",
       unreachable,
       {0ns, false, "", "tel"},
       "redis requires publish_vin_topics or subscriber_set_prefix to be set, otherwise no "
       "records are published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewProducer(optionsOf(c.options, c.settings), &collector(),
                         ProducerDeps{"redis", nullptr, nullptr, nullptr, {}});
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err.message(), c.want);
  }
  auto p = connected(unreachable, {0ns, true, "", "tel"},
                     ProducerDeps{"redis", nullptr, nullptr, nullptr, {}});
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.err.message().starts_with("redis_connect_error redis 127.0.0.1:"))
      << p.err.message();
  EXPECT_NE(p.err.message().find("refused"), std::string::npos) << p.err.message();
}

TEST(RedisProducer, PublishesOnTheVINChannelAndCounts) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  testing::RedisServer server;
  testing::Subscriber sub(server.port());
  Harness h(plain(server), {0ns, true, "", "tel"}, log.logger());
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  EXPECT_EQ(h.producer->timeout(), 5s) << "no publish_timeout gives each publish 5 seconds";

  auto registered = log.With("redis_registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].str("namespace"), "tel");
  EXPECT_EQ(registered[0].str("publish_vin_topics"), "true");
  EXPECT_EQ(registered[0].str("subscriber_set_prefix"), "");

  int64_t before = collector().Get("redis_publish_total{record_type=V}");
  int64_t bytesBefore = collector().Get("redis_publish_total_bytes{record_type=V}");
  std::string payload("\x0a\x03\x00\xff payload", 12);
  auto record = makeRecord("V", "VIN1", payload);
  h.produce(record);

  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "tel_V_{VIN1}");
  EXPECT_EQ(got->second, payload);
  EXPECT_EQ(collector().Get("redis_publish_total{record_type=V}"), before + 1);
  EXPECT_EQ(collector().Get("redis_publish_total_bytes{record_type=V}"), bytesBefore + 12);
  EXPECT_EQ(h.drain.Acked(), std::vector<std::string>{"tx-VIN1"});
}

TEST(RedisProducer, SubscriberSetDropsExpiredMembersAndKeepsTheCurrentSecond) {
  testing::RedisServer server;
  testing::Subscriber sub(server.port());
  Harness h(plain(server), {0ns, true, "subs", "tel"}, nullptr);
  ASSERT_TRUE(h.err.ok()) << h.err.message();

  int64_t now = unixNow();
  // The member scored "now" must be read in the same second as it is
  // pruned; a second boundary in between is retried once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    now = unixNow();
    server.Command({"DEL", "subs_tel_V_{VIN1}"});
    server.Command({"ZADD", "subs_tel_V_{VIN1}", std::to_string(now - 10), "a",
                    std::to_string(now + 60), "b", std::to_string(now), "c"});
    h.produce(makeRecord("V", "VIN1", "m1"));
    if (unixNow() == now) break;
    while (sub.Next(200ms)) {
    }
  }
  std::vector<std::string> channels;
  while (auto got = sub.Next(500ms)) {
    EXPECT_EQ(got->second, "m1");
    channels.push_back(got->first);
  }
  // Ascending score: c (now), then b, then the vehicle's own channel.
  EXPECT_EQ(channels, (std::vector<std::string>{"c", "b", "tel_V_{VIN1}"}));
  auto left = server.Command({"ZRANGE", "subs_tel_V_{VIN1}", "0", "-1"});
  ASSERT_EQ(left.elements.size(), 2u);
  EXPECT_EQ(left.elements[0].str, "c");
  EXPECT_EQ(left.elements[1].str, "b");
}

TEST(RedisProducer, AnEmptySubscriberSetPublishesNothingButStillAcknowledges) {
  testing::RedisServer server;
  testing::Subscriber sub(server.port());
  Harness h(plain(server), {0ns, false, "subs", "tel"}, nullptr);
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  server.Command({"ZADD", "subs_tel_V_{VIN2}", std::to_string(unixNow() - 5), "gone"});

  int64_t published = collector().Get("redis_publish_total{record_type=V}");
  int64_t errors = collector().Get("redis_err{record_type=V}");
  int64_t acks = collector().Get("redis_reliable_ack_total{record_type=V}");
  h.produce(makeRecord("V", "VIN2", "m"));
  EXPECT_FALSE(sub.Next(300ms));
  EXPECT_EQ(collector().Get("redis_publish_total{record_type=V}"), published);
  EXPECT_EQ(collector().Get("redis_err{record_type=V}"), errors);
  EXPECT_EQ(collector().Get("redis_reliable_ack_total{record_type=V}"), acks + 1);
  EXPECT_EQ(h.drain.Acked(), std::vector<std::string>{"tx-VIN2"});
}

TEST(RedisProducer, AFailedChannelStopsTheRecordUnacknowledged) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  testing::RedisServer server;
  // A user that may publish on "first" and the vehicle channels only.
  server.Command({"ACL", "SETUSER", "ingest", "on", ">pw", "~*", "resetchannels", "&first",
                  "&tel_*", "+@all"});
  testing::Subscriber sub(server.port());
  ClientOptions options = plain(server);
  options.Username = "ingest";
  options.Password = "pw";
  Harness h(options, {0ns, true, "subs", "tel"}, log.logger());
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  int64_t now = unixNow();
  server.Command({"ZADD", "subs_tel_V_{VIN3}", std::to_string(now + 10), "first",
                  std::to_string(now + 20), "second"});

  int64_t errors = collector().Get("redis_err{record_type=V}");
  h.produce(makeRecord("V", "VIN3", "m3"));
  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "first");
  EXPECT_FALSE(sub.Next(300ms)) << "nothing after the failed channel";
  EXPECT_EQ(collector().Get("redis_err{record_type=V}"), errors + 1);
  EXPECT_TRUE(h.drain.Acked().empty());
  auto lines = log.With("redis_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("channel"), "second");
  EXPECT_EQ(lines[0].str("vin"), "VIN3");
  EXPECT_EQ(lines[0].str("tx_type"), "V");
  EXPECT_EQ(lines[0].str("txid"), "tx-VIN3");
  EXPECT_NE(lines[0].str("error").find("NOPERM"), std::string::npos) << lines[0].str("error");
}

TEST(RedisProducer, LoginAndDatabaseSelection) {
  testing::RedisServer server({"--requirepass", "s3cret"});
  ClientOptions options = plain(server);
  options.Password = "wrong";
  auto bad = connected(options, {0ns, true, "", "tel"},
                       ProducerDeps{"redis", nullptr, nullptr, nullptr, {}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err.message().starts_with("redis_connect_error WRONGPASS")) << bad.err.message();

  options.Password = "s3cret";
  options.DB = 3;
  Harness h(options, {0ns, false, "subs", "tel"}, nullptr);
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  // The subscriber set pruned is the one in database 3.
  std::string expired = std::to_string(unixNow() - 5);
  for (const char* db : {"0", "3"}) {
    server.Commands(
        {{"AUTH", "s3cret"}, {"SELECT", db}, {"ZADD", "subs_tel_V_{VIN6}", expired, "old"}});
  }
  h.produce(makeRecord("V", "VIN6", "m"));
  auto card = [&](const char* db) {
    return server.Commands({{"AUTH", "s3cret"}, {"SELECT", db}, {"ZCARD", "subs_tel_V_{VIN6}"}})
        .integer;
  };
  EXPECT_EQ(card("3"), 0);
  EXPECT_EQ(card("0"), 1);
}

TEST(RedisProducer, RecordsFailWhileRedisIsDownAndFlowAgainWhenItIsBack) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  testing::RedisServer server;
  Harness h(plain(server), {std::chrono::nanoseconds(1s), true, "", "tel"}, log.logger());
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  h.produce(makeRecord("V", "VIN4", "before"));
  ASSERT_EQ(h.drain.Acked().size(), 1u);

  server.Stop();
  auto start = std::chrono::steady_clock::now();
  h.produce(makeRecord("V", "VIN4", "down"));
  h.produce(makeRecord("V", "VIN4", "down"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * 1s + 500ms);
  EXPECT_EQ(h.drain.Acked().size(), 1u);
  EXPECT_EQ(log.With("redis_err").size(), 2u);

  server.Start();
  testing::Subscriber sub(server.port());
  h.produce(makeRecord("V", "VIN4", "after"));
  EXPECT_EQ(h.drain.Acked().size(), 2u) << "publishing resumes without a restart";
  auto got = sub.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "after");
}

TEST(RedisProducer, APublishSlowerThanTheTimeoutFailsInTime) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  testing::RedisServer server({"--enable-debug-command", "yes"});
  Harness h(plain(server), {std::chrono::nanoseconds(200ms), true, "", "tel"}, log.logger());
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  // Blocks the server for a second from another connection.
  std::thread sleeper([&] { server.Command({"DEBUG", "SLEEP", "1"}); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  h.produce(makeRecord("V", "VIN5", "slow"));
  auto took = std::chrono::steady_clock::now() - start;
  sleeper.join();
  EXPECT_LT(took, 700ms);
  EXPECT_TRUE(h.drain.Acked().empty());
  auto lines = log.With("redis_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].str("error").find("timed out"), std::string::npos);
  // The late connection was replaced: the next record goes through.
  h.produce(makeRecord("V", "VIN5", "fast"));
  EXPECT_EQ(h.drain.Acked().size(), 1u);
}

TEST(RedisProducer, ThePoolReadLimitCutsAPublishShort) {
  testing::LogCapture log(testing::LogCapture::Layout::kJSON);
  testing::RedisServer server({"--enable-debug-command", "yes"});
  ClientOptions options = plain(server);
  options.ReadTimeout = std::chrono::nanoseconds(200ms).count();
  // The publish timeout is the default 5 s; the read limit is shorter.
  Harness h(options, {0ns, true, "", "tel"}, log.logger());
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  std::thread sleeper([&] { server.Command({"DEBUG", "SLEEP", "1"}); });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  h.produce(makeRecord("V", "VIN7", "slow"));
  auto took = std::chrono::steady_clock::now() - start;
  sleeper.join();
  EXPECT_LT(took, 700ms);
  EXPECT_TRUE(h.drain.Acked().empty());
  ASSERT_EQ(log.With("redis_err").size(), 1u);
}

// Records of vehicles whose slots lie on every master of a 3-master cluster:
// each subscriber set is pruned and read on its own slot's owner, and the
// publishes reach a subscriber of any node.
TEST(RedisCluster, EachVehicleGoesToItsSlotOwner) {
  testing::RedisCluster cluster;
  testing::Subscriber sub(cluster.nodes[0]->port());
  ClientOptions options;
  options.Addrs = {cluster.nodes[0]->addr()};
  options.ClusterMode = true;
  Harness h(options, {0ns, true, "subs", "tel"}, nullptr);
  ASSERT_TRUE(h.err.ok()) << h.err.message();

  // One vehicle per master.
  std::map<size_t, std::string> vinOf;
  for (int i = 0; vinOf.size() < cluster.nodes.size() && i < 1000; ++i) {
    std::string vin = "TESTVIN" + std::to_string(i);
    vinOf.emplace(cluster.Owner(KeySlot(vin)), vin);
  }
  ASSERT_EQ(vinOf.size(), cluster.nodes.size());
  int64_t now = unixNow();
  for (const auto& [owner, vin] : vinOf) {
    cluster.nodes[owner]->Command({"ZADD", "subs_tel_V_{" + vin + "}", std::to_string(now + 60),
                                   "live_" + vin, std::to_string(now - 60), "old"});
  }
  for (const auto& [owner, vin] : vinOf) h.produce(makeRecord("V", vin, "m_" + vin));
  EXPECT_EQ(h.drain.Acked().size(), vinOf.size());

  std::set<std::string> channels;
  while (auto got = sub.Next(500ms)) channels.insert(got->first);
  for (const auto& [owner, vin] : vinOf) {
    SCOPED_TRACE(vin);
    EXPECT_TRUE(channels.contains("live_" + vin));
    EXPECT_TRUE(channels.contains("tel_V_{" + vin + "}"));
    auto left = cluster.nodes[owner]->Command({"ZRANGE", "subs_tel_V_{" + vin + "}", "0", "-1"});
    ASSERT_EQ(left.elements.size(), 1u);
    EXPECT_EQ(left.elements[0].str, "live_" + vin);
  }
}

// One slot moves from its master to another while records flow: during the
// migration the old owner answers ASK, afterwards MOVED, and every record
// still reaches the set where it now lives.
TEST(RedisCluster, FollowsAskAndMovedWhenASlotIsResharded) {
  testing::RedisCluster cluster;
  const std::string vin = "TESTVINM";
  const std::string key = "subs_tel_V_{" + vin + "}";
  uint16_t slot = KeySlot(vin);
  size_t from = cluster.Owner(slot);
  size_t to = (from + 1) % cluster.nodes.size();
  auto& source = *cluster.nodes[from];
  auto& target = *cluster.nodes[to];
  int64_t now = unixNow();
  source.Command({"ZADD", key, std::to_string(now + 60), "live", std::to_string(now - 60), "old"});

  ClientOptions options;
  options.Addrs = {cluster.nodes[0]->addr()};
  options.ClusterMode = true;
  Harness h(options, {0ns, false, "subs", "tel"}, nullptr);
  ASSERT_TRUE(h.err.ok()) << h.err.message();
  h.produce(makeRecord("V", vin, "1"));
  ASSERT_EQ(h.drain.Acked().size(), 1u);

  std::string slotText = std::to_string(slot);
  target.Command({"CLUSTER", "SETSLOT", slotText, "IMPORTING", cluster.NodeID(from)});
  source.Command({"CLUSTER", "SETSLOT", slotText, "MIGRATING", cluster.NodeID(to)});
  auto migrated = source.Command(
      {"MIGRATE", "127.0.0.1", std::to_string(target.port()), "", "0", "5000", "KEYS", key});
  ASSERT_EQ(migrated.str, "OK");
  target.Commands({{"ASKING"}, {"ZADD", key, std::to_string(now - 60), "old-ask"}});
  h.produce(makeRecord("V", vin, "2"));
  EXPECT_EQ(h.drain.Acked().size(), 2u) << "ASK is followed";
  EXPECT_EQ(target.Commands({{"ASKING"}, {"ZCARD", key}}).integer, 1);

  for (auto& n : cluster.nodes) {
    n->Command({"CLUSTER", "SETSLOT", slotText, "NODE", cluster.NodeID(to)});
  }
  target.Command({"ZADD", key, std::to_string(now - 60), "old-moved"});
  h.produce(makeRecord("V", vin, "3"));
  EXPECT_EQ(h.drain.Acked().size(), 3u) << "MOVED is followed";
  auto left = target.Command({"ZRANGE", key, "0", "-1"});
  ASSERT_EQ(left.elements.size(), 1u);
  EXPECT_EQ(left.elements[0].str, "live");
}

}  // namespace
}  // namespace lumatrace::datastore::redis
