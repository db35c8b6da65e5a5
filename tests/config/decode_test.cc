/*
 * Decodes JSON documents and checks either the resulting Config or the text of the error. Two
 * tables carry the bulk of the work: a row of the first brings a function that inspects the
 * decoded object, a row of the second brings fragments that the error must contain. Both go
 * through one helper that adds the section decoders of the back-ends, and small accessors fetch a
 * back-end's section by name and type. Two plain tests at the end cover an error after a good key
 * and extreme nesting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/backends.h"
#include "config/config.h"
#include "datastore/googlepubsub/config.h"
#include "datastore/kinesis/config.h"
#include "datastore/mqtt/config.h"
#include "datastore/redis/config.h"
#include "datastore/simple/config.h"

namespace lumatrace::config {
namespace {

using ::testing::AllOf;

// The document as the server decodes it: with the sections of its back-ends.
Result<std::shared_ptr<Config>> decode(std::string_view json) {
  // Built on the first call and shared by the later ones; the sections do not depend on the
  // document.
  static const std::vector<SectionDecoder> sections = app::BackendSections();
  return DecodeConfig(json, sections);
}

// Gives null when the document has no such section, so the cases assert on the pointer before they
// read a field. The other accessors follow the same pattern with their own key and type.
const datastore::redis::Section* redisOf(const Config& c) {
  return c.Section<datastore::redis::Section>("redis");
}
const datastore::kinesis::Section* kinesisOf(const Config& c) {
  return c.Section<datastore::kinesis::Section>("kinesis");
}
const datastore::googlepubsub::Section* pubsubOf(const Config& c) {
  return c.Section<datastore::googlepubsub::Section>("pubsub");
}
const datastore::mqtt::Section* mqttOf(const Config& c) {
  return c.Section<datastore::mqtt::Section>("mqtt");
}
// Null for an absent section and also for an explicit null; in both cases the back-end runs on its
// defaults.
const datastore::simple::Section* loggerOf(const Config& c) {
  return c.Section<datastore::simple::Section>("logger");
}
// The kafka and zmq sections are held as the JSON text of their value, not as a decoded struct. A
// string value therefore comes back with its quotes.
const std::string* kafkaOf(const Config& c) { return c.Section<std::string>("kafka"); }
const std::string* zmqOf(const Config& c) { return c.Section<std::string>("zmq"); }
using ::testing::HasSubstr;

// A row of the success table. The name becomes part of the test's name, so googletest needs it to
// be unique and made of letters, digits and underscores.
struct DecodeCase {
  std::string name;
  std::string json;
  std::function<void(const Config&)> check;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesDocument) {
  const DecodeCase& c = GetParam();
  auto decoded = decode(c.json);
  // Fatal, because the check function reads the decoded object; the decoder's message is printed
  // to show why a document was refused.
  ASSERT_TRUE(decoded.ok()) << decoded.err.message();
  ASSERT_NE(decoded.value, nullptr);
  // An ASSERT that fails in the check function leaves only that function, which is enough as
  // nothing follows the call.
  c.check(*decoded.value);
}

// The lambda at the end names each test after its row, so a single one can be run with a filter
// such as Documents/DecodeTest.DecodesDocument/EverySection.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeTest,
    ::testing::Values(
        DecodeCase{"EmptyObjectGivesDefaults", "{}",
                   [](const Config& c) {
                     // Absent keys leave empty strings, zeros, false flags and empty containers,
                     // and absent sections are null. The two timeouts are the exception, with
                     // defaults that are not zero.
                     EXPECT_EQ(c.Host, "");
                     EXPECT_EQ(c.Port, 0);
                     EXPECT_EQ(c.StatusPort, 0);
                     // Durations are whole nanoseconds: 10 times 1,000,000,000 makes ten seconds.
                     EXPECT_EQ(c.StopGracePeriod, 10'000'000'000) << "ten seconds unless set";
                     EXPECT_FALSE(c.ProxyProtocol) << "PROXY headers are off unless asked for";
                     EXPECT_EQ(c.EffectiveHandshakeTimeout(), 10'000'000'000)
                         << "ten seconds unless set";
                     EXPECT_FALSE(c.TLS);
                     EXPECT_FALSE(c.UseDefaultEngCA);
                     EXPECT_FALSE(c.RateLimit);
                     EXPECT_FALSE(kafkaOf(c));
                     EXPECT_FALSE(kinesisOf(c));
                     EXPECT_FALSE(pubsubOf(c));
                     EXPECT_FALSE(zmqOf(c));
                     EXPECT_FALSE(redisOf(c));
                     EXPECT_FALSE(c.Monitoring);
                     EXPECT_FALSE(c.Airbrake);
                     EXPECT_FALSE(mqttOf(c));
                     EXPECT_EQ(c.LogLevel, "");
                     EXPECT_FALSE(c.JSONLogEnable);
                     EXPECT_FALSE(c.TransmitDecodedRecords);
                     EXPECT_TRUE(c.Records.empty());
                     EXPECT_TRUE(c.ReliableAckSources.empty());
                     EXPECT_TRUE(c.VinsSignalTrackingEnabled.empty());
                     // The logging back-end is built with its defaults then.
                     EXPECT_FALSE(loggerOf(c));
                   }},
        DecodeCase{"KeysIgnoreLetterCase", R"({"Port": 443, "STATUS_PORT": 8080, "Host": "h"})",
                   [](const Config& c) {
                     EXPECT_EQ(c.Port, 443);
                     EXPECT_EQ(c.StatusPort, 8080);
                     EXPECT_EQ(c.Host, "h");
                   }},
        DecodeCase{"LaterSpellingOfSameKeyWins", R"({"port": 1, "PORT": 2})",
                   [](const Config& c) { EXPECT_EQ(c.Port, 2); }},
        DecodeCase{"UnknownKeysIgnored",
                   R"({"port": 7, "portt": 9, "nonsense": {"x": [1, "two", null]},
                       "redis": {"addrs": ["a:1"], "extra": true}})",
                   [](const Config& c) {
                     // If portt were taken for port, the later 9 would win. Unknown keys are
                     // skipped inside a known section too, and their values may have a shape that
                     // no member has.
                     EXPECT_EQ(c.Port, 7);
                     ASSERT_TRUE(redisOf(c));
                     EXPECT_EQ(redisOf(c)->Addrs, std::vector<std::string>{"a:1"});
                   }},
        DecodeCase{"EmptyRateLimitIsPresentAndDisabled", R"({"rate_limit": {}})",
                   [](const Config& c) {
                     // An empty object still creates the section, so a test for presence does not
                     // tell whether the limit is on; Enabled does.
                     ASSERT_TRUE(c.RateLimit);
                     EXPECT_FALSE(c.RateLimit->Enabled);
                     EXPECT_EQ(c.RateLimit->MessageLimit, 0);
                     EXPECT_EQ(c.RateLimit->MessageIntervalTimeSecond, 0);
                   }},
        DecodeCase{"RateLimitWindowKeyIsMemberNameInAnyCase",
                   R"({"rate_limit": {"enabled": true, "message_limit": 5,
                       "message_interval_time": 7, "messageintervaltimesecond": 60000000000}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.RateLimit);
                     EXPECT_TRUE(c.RateLimit->Enabled);
                     EXPECT_EQ(c.RateLimit->MessageLimit, 5);
                     // This key and the window key below differ only in their last part and fill
                     // two separate members, so 7 must not end up in the window.
                     EXPECT_EQ(c.RateLimit->MessageInterval, 7);
                     // In spite of the word Second in the key, the number is in nanoseconds:
                     // 60,000,000,000 is one minute.
                     EXPECT_EQ(c.RateLimit->MessageIntervalTimeSecond, 60'000'000'000);
                   }},
        DecodeCase{"SnakeCaseWindowKeyIsNotTheWindow",
                   R"({"rate_limit": {"message_interval_time_second": 5}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.RateLimit);
                     // Letter case is ignored when keys are matched, but underscores are not. The
                     // snake-case key is therefore an unknown one, skipped without an error, and
                     // the window stays at 0.
                     EXPECT_EQ(c.RateLimit->MessageIntervalTimeSecond, 0);
                   }},
        DecodeCase{"AirbrakeSectionByMemberName",
                   R"({"AIRBRAKE": {"host": "https://errors.example", "project_key": "k",
                       "environment": "prod", "project_id": 9007199254740993,
                       "tls": {"ca_file": "ca.pem"}}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.Airbrake);
                     EXPECT_EQ(c.Airbrake->Host, "https://errors.example");
                     EXPECT_EQ(c.Airbrake->ProjectKey, "k");
                     EXPECT_EQ(c.Airbrake->Environment, "prod");
                     // This is 2 to the power of 53, plus 1, the first whole number a double
                     // cannot hold. Going through floating point would give 9007199254740992, so
                     // the check proves that integers are read exactly.
                     EXPECT_EQ(c.Airbrake->ProjectID, 9007199254740993);
                     ASSERT_TRUE(c.Airbrake->TLS);
                     EXPECT_EQ(c.Airbrake->TLS->CAFile, "ca.pem");
                   }},
        DecodeCase{"AirbrakeLowerCase", R"({"airbrake": {"project_id": 3}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.Airbrake);
                     EXPECT_EQ(c.Airbrake->ProjectID, 3);
                     EXPECT_FALSE(c.Airbrake->TLS);
                   }},
        DecodeCase{"EmptyKinesisRetriesOnce", R"({"kinesis": {}})",
                   [](const Config& c) {
                     ASSERT_TRUE(kinesisOf(c));
                     // The member stays unset when the key is absent, which keeps "not given"
                     // apart from an explicit 0. Only the effective value turns it into one retry.
                     EXPECT_FALSE(kinesisOf(c)->MaxRetries);
                     EXPECT_EQ(kinesisOf(c)->EffectiveMaxRetries(), 1);
                   }},
        DecodeCase{"KinesisExplicitZeroRetries",
                   R"({"kinesis": {"max_retries": 0, "override_host": "http://127.0.0.1:4567",
                       "streams": {"V": "vehicle-data", "alerts": "a"}}})",
                   [](const Config& c) {
                     ASSERT_TRUE(kinesisOf(c));
                     // A given 0 is kept as no retries and is not replaced by the default of one.
                     EXPECT_EQ(kinesisOf(c)->EffectiveMaxRetries(), 0);
                     EXPECT_EQ(kinesisOf(c)->OverrideHost, "http://127.0.0.1:4567");
                     EXPECT_EQ(kinesisOf(c)->Streams.at("V"), "vehicle-data");
                     EXPECT_EQ(kinesisOf(c)->Streams.at("alerts"), "a");
                   }},
        DecodeCase{"DurationsAreNanoseconds",
                   R"({"redis": {"publish_timeout": 2000000000,
                       "pool": {"read_timeout": 1, "conn_max_lifetime": 3600000000000}}})",
                   [](const Config& c) {
                     ASSERT_TRUE(redisOf(c));
                     // Converting both sides to std::chrono checks the unit as well as the number:
                     // 2,000,000,000 nanoseconds are two seconds.
                     EXPECT_EQ(std::chrono::nanoseconds(redisOf(c)->PublishTimeout),
                               std::chrono::seconds(2));
                     ASSERT_TRUE(redisOf(c)->Pool);
                     EXPECT_EQ(redisOf(c)->Pool->ReadTimeout, 1);
                     // 3,600,000,000,000 nanoseconds are 3,600 seconds, or one hour.
                     EXPECT_EQ(std::chrono::nanoseconds(redisOf(c)->Pool->ConnMaxLifetime),
                               std::chrono::hours(1));
                   }},
        DecodeCase{"RawSectionsKeepTheirText",
                   R"({"kafka": { "brokers" : ["a", "b"], "n": 1.50 }, "ZMQ": "tcp://x"})",
                   [](const Config& c) {
                     ASSERT_TRUE(kafkaOf(c));
                     // The value is kept exactly as written, from the opening to the closing
                     // brace, with its inner spaces. Parsing it and writing it out again could
                     // lose them and turn 1.50 into 1.5.
                     EXPECT_EQ(*kafkaOf(c), R"({ "brokers" : ["a", "b"], "n": 1.50 })");
                     ASSERT_TRUE(zmqOf(c));
                     EXPECT_EQ(*zmqOf(c), R"("tcp://x")");
                   }},
        DecodeCase{"RawSectionUnderEscapedKeyAndRepeated",
                   R"({"k\u0061fka": [1, {"x": "}"}], "kafka": 2, "zmq": null})",
                   [](const Config& c) {
                     ASSERT_TRUE(kafkaOf(c));
                     // The escape in the first key spells the letter a, so both keys are kafka and
                     // the later value replaces the earlier one; raw sections are not merged. The
                     // brace inside the string must not be taken for the end of the first value.
                     EXPECT_EQ(*kafkaOf(c), "2");
                     // A null gives no section at all, not the four characters of the word.
                     EXPECT_FALSE(zmqOf(c));
                   }},
        DecodeCase{"OnlyTheFirstValueIsRead",
                   R"({"port": 1} {"port": 2} and then some garbage {{{)",
                   [](const Config& c) { EXPECT_EQ(c.Port, 1); }},
        DecodeCase{"NullLeavesMembersAtZero",
                   R"({"host": null, "port": null, "tls": null, "records": {"V": null},
                       "vins_signal_tracking_enabled": ["a", null], "logger": null,
                       "kinesis": {"max_retries": null}})",
                   [](const Config& c) {
                     EXPECT_EQ(c.Host, "");
                     EXPECT_EQ(c.Port, 0);
                     EXPECT_FALSE(c.TLS);
                     // The key with a null list still makes an entry in the map, and the list in
                     // it is empty.
                     ASSERT_EQ(c.Records.count("V"), 1u);
                     EXPECT_TRUE(c.Records.at("V").empty());
                     // A null element keeps its place as an empty string, so the list has two
                     // entries and not one.
                     EXPECT_EQ(c.VinsSignalTrackingEnabled, (std::vector<std::string>{"a", ""}));
                     EXPECT_FALSE(loggerOf(c)) << "null: the defaults";
                     ASSERT_TRUE(kinesisOf(c));
                     // Null counts as not given, so the effective number of retries is one here as
                     // well, not zero.
                     EXPECT_FALSE(kinesisOf(c)->MaxRetries);
                   }},
        DecodeCase{"NullRemovesAnEarlierSection", R"({"tls": {"ca_file": "x"}, "TLS": null})",
                   [](const Config& c) { EXPECT_FALSE(c.TLS); }},
        // A repeated key decodes into what the earlier one gave, however it
        // is spelt: sections keep the members the later value leaves out,
        // maps gain entries, and the last value of a member wins.
        DecodeCase{"RepeatedSectionDecodesIntoTheSameSection",
                   R"({"tls": {"ca_file": "a", "server_key": "k"},
                       "tls": {"server_cert": "s", "ca_file": "b"}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.TLS);
                     // Only ca_file is in both objects, so b replaces a; the other two members
                     // come from one object each.
                     EXPECT_EQ(c.TLS->CAFile, "b");
                     EXPECT_EQ(c.TLS->ServerCert, "s");
                     EXPECT_EQ(c.TLS->ServerKey, "k");
                   }},
        DecodeCase{"RepeatedSectionInAnotherCase",
                   R"({"tls": {"ca_file": "a", "server_key": "k"}, "TLS": {"server_cert": "s"}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.TLS);
                     // The second object is spelt TLS and has no ca_file. Treating it as a new
                     // section would leave CAFile and ServerKey empty.
                     EXPECT_EQ(c.TLS->CAFile, "a");
                     EXPECT_EQ(c.TLS->ServerCert, "s");
                     EXPECT_EQ(c.TLS->ServerKey, "k");
                   }},
        DecodeCase{"RepeatedKeysInterleavedWithACaseVariant",
                   R"({"tls": {"ca_file": "a", "server_key": "k1"},
                       "TLS": {"server_key": "k2", "server_cert": "s1"},
                       "tls": {"server_cert": "s2"}})",
                   [](const Config& c) {
                     ASSERT_TRUE(c.TLS);
                     // The three objects are applied in document order: ca_file stays from the
                     // first, k2 from the second replaces k1, and s2 from the third replaces s1.
                     // Taking both tls objects before TLS would end with s1, and taking TLS first
                     // would end with k1, so grouping by spelling is wrong either way.
                     EXPECT_EQ(c.TLS->CAFile, "a");
                     EXPECT_EQ(c.TLS->ServerKey, "k2");
                     EXPECT_EQ(c.TLS->ServerCert, "s2");
                   }},
        DecodeCase{"RepeatedNestedSectionAndMap",
                   R"({"redis": {"pool": {"pool_size": 3}, "db": 1},
                       "redis": {"pool": {"min_idle_conns": 2}},
                       "records": {"V": ["a"]}, "records": {"alerts": ["b"], "v": ["c"]}})",
                   [](const Config& c) {
                     ASSERT_TRUE(redisOf(c));
                     // The second redis object has no db, so the 1 from the first one stays.
                     EXPECT_EQ(redisOf(c)->DB, 1);
                     ASSERT_TRUE(redisOf(c)->Pool);
                     // Merging goes down into nested sections: the size comes from the first pool
                     // object and the idle count below from the second.
                     EXPECT_EQ(redisOf(c)->Pool->PoolSize, 3);
                     EXPECT_EQ(redisOf(c)->Pool->MinIdleConns, 2);
                     // Entries from both records objects are gathered. V and v remain two entries,
                     // because letter case is ignored for the known key names but not for the keys
                     // of a map, which are data.
                     EXPECT_EQ(c.Records, (std::map<std::string, std::vector<std::string>>{
                                              {"V", {"a"}}, {"alerts", {"b"}}, {"v", {"c"}}}));
                   }},
        DecodeCase{"EverySection",
                   R"({
                     "host": "0.0.0.0", "port": 8443, "status_port": 8080, "namespace": "tel",
                     "stop_grace_period": 2500000000, "proxy_protocol": true,
                     "handshake_timeout": 3000000000,
                     "tls": {"ca_file": "ca.pem", "server_cert": "s.pem", "server_key": "s.key"},
                     "use_default_eng_ca": true, "log_level": "debug", "json_log_enable": true,
                     "transmit_decoded_records": true,
                     "records": {"V": ["logger", "kinesis", "kinesis"], "alerts": []},
                     "reliable_ack_sources": {"V": "kinesis"},
                     "vins_signal_tracking_enabled": ["VIN1", "VIN2", "VIN1"],
                     "pubsub": {"gcp_project_id": "proj"},
                     "logger": {"verbose": true},
                     "redis": {"addrs": ["a:1", "b:2"], "username": "u", "password": "p",
                               "db": 3, "tls": {"ca_file": "r.pem"},
                               "override_tls_server_name": true, "cluster_mode": true,
                               "publish_vin_topics": true, "subscriber_set_prefix": "subs",
                               "pool": {"pool_size": 1, "min_idle_conns": 2,
                                        "max_idle_conns": 3, "max_active_conns": 4,
                                        "write_timeout": 5, "pool_timeout": 6,
                                        "conn_max_idle_time": 7}},
                     "monitoring": {"prometheus_metrics_port": 9090,
                                    "prometheus_metrics_host": "127.0.0.1",
                                    "profiler_port": 6060, "profiler_host": "localhost",
                                    "profiling_path": "/tmp/p",
                                    "statsd": {"host": "127.0.0.1:8125", "prefix": "lt.",
                                               "flush_period": 250}},
                     "mqtt": {"broker": "tcp://b:1883", "client_id": "c", "username": "mu",
                              "password": "mp", "topic_base": "t", "qos": 255,
                              "retained": true, "connect_timeout_ms": 1,
                              "publish_timeout_ms": 2, "disconnect_timeout_ms": 3,
                              "connect_retry_interval_ms": 4, "keep_alive_seconds": 5}
                   })",
                   [](const Config& c) {
                     EXPECT_EQ(c.Host, "0.0.0.0");
                     EXPECT_EQ(c.Port, 8443);
                     EXPECT_EQ(c.StatusPort, 8080);
                     // 2,500,000,000 nanoseconds are 2.5 seconds, so a loss of the fraction would
                     // show here.
                     EXPECT_EQ(c.StopGracePeriod, 2'500'000'000);
                     EXPECT_TRUE(c.ProxyProtocol);
                     // A value that is set takes the place of the ten-second default.
                     EXPECT_EQ(c.EffectiveHandshakeTimeout(), 3'000'000'000);
                     EXPECT_EQ(c.Namespace, "tel");
                     ASSERT_TRUE(c.TLS);
                     EXPECT_EQ(c.TLS->CAFile, "ca.pem");
                     EXPECT_EQ(c.TLS->ServerCert, "s.pem");
                     EXPECT_EQ(c.TLS->ServerKey, "s.key");
                     EXPECT_TRUE(c.UseDefaultEngCA);
                     EXPECT_EQ(c.LogLevel, "debug");
                     EXPECT_TRUE(c.JSONLogEnable);
                     EXPECT_TRUE(c.TransmitDecodedRecords);
                     // The decoder keeps order and duplicates: kinesis is listed twice and stays
                     // twice.
                     EXPECT_EQ(c.Records.at("V"),
                               (std::vector<std::string>{"logger", "kinesis", "kinesis"}));
                     // The empty list leaves its key in the map; without the entry, at() would
                     // throw.
                     EXPECT_TRUE(c.Records.at("alerts").empty());
                     EXPECT_EQ(c.ReliableAckSources.at("V"), "kinesis");
                     // VIN1 appears twice and is kept, so whoever needs distinct entries has to
                     // count them after decoding.
                     EXPECT_EQ(c.VinsSignalTrackingEnabled,
                               (std::vector<std::string>{"VIN1", "VIN2", "VIN1"}));
                     ASSERT_TRUE(pubsubOf(c));
                     EXPECT_EQ(pubsubOf(c)->ProjectID, "proj");
                     ASSERT_TRUE(loggerOf(c));
                     EXPECT_TRUE(loggerOf(c)->Verbose);

                     ASSERT_TRUE(redisOf(c));
                     const datastore::redis::Section& r = *redisOf(c);
                     EXPECT_EQ(r.Addrs, (std::vector<std::string>{"a:1", "b:2"}));
                     EXPECT_EQ(r.Username, "u");
                     EXPECT_EQ(r.Password, "p");
                     EXPECT_EQ(r.DB, 3);
                     ASSERT_TRUE(r.TLS);
                     // Redis has a TLS object of its own; r.pem must not mix with the ca.pem of
                     // the top-level section.
                     EXPECT_EQ(r.TLS->CAFile, "r.pem");
                     EXPECT_TRUE(r.OverrideTLSServerName);
                     EXPECT_TRUE(r.ClusterMode);
                     EXPECT_TRUE(r.PublishVINTopics);
                     EXPECT_EQ(r.SubscriberSetPrefix, "subs");
                     ASSERT_TRUE(r.Pool);
                     // The pool's numbers run from 1 to 7 with no repeat, so two keys bound to
                     // each other's members would fail a check. The same holds for the mqtt
                     // numbers 1 to 5 below.
                     EXPECT_EQ(r.Pool->PoolSize, 1);
                     EXPECT_EQ(r.Pool->MinIdleConns, 2);
                     EXPECT_EQ(r.Pool->MaxIdleConns, 3);
                     EXPECT_EQ(r.Pool->MaxActiveConns, 4);
                     EXPECT_EQ(r.Pool->WriteTimeout, 5);
                     EXPECT_EQ(r.Pool->PoolTimeout, 6);
                     EXPECT_EQ(r.Pool->ConnMaxIdleTime, 7);

                     ASSERT_TRUE(c.Monitoring);
                     const metrics::MonitoringConfig& m = *c.Monitoring;
                     EXPECT_EQ(m.PrometheusMetricsPort, 9090);
                     EXPECT_EQ(m.PrometheusMetricsHost, "127.0.0.1");
                     EXPECT_EQ(m.ProfilerPort, 6060);
                     EXPECT_EQ(m.ProfilerHost, "localhost");
                     EXPECT_EQ(m.ProfilingPath, "/tmp/p");
                     // Decoding stores the path only and leaves the file member null, even though
                     // a path is given.
                     EXPECT_EQ(m.ProfilerFile, nullptr);
                     ASSERT_TRUE(m.Statsd);
                     EXPECT_EQ(m.Statsd->HostPort, "127.0.0.1:8125");
                     EXPECT_EQ(m.Statsd->Prefix, "lt.");
                     // The failure table expects a plain int64 for this key, without the note on
                     // nanoseconds that the duration keys get.
                     EXPECT_EQ(m.Statsd->FlushPeriod, 250);

                     ASSERT_TRUE(mqttOf(c));
                     const datastore::mqtt::Section& q = *mqttOf(c);
                     EXPECT_EQ(q.Broker, "tcp://b:1883");
                     EXPECT_EQ(q.ClientID, "c");
                     EXPECT_EQ(q.Username, "mu");
                     EXPECT_EQ(q.Password, "mp");
                     EXPECT_EQ(q.TopicBase, "t");
                     // 255 is the largest uint8; the failure table has 256 and -1, just outside
                     // the range on either side. Only the range of the type is enforced here, as
                     // MQTT itself defines no level above 2.
                     EXPECT_EQ(q.QoS, 255);
                     EXPECT_TRUE(q.Retained);
                     // The keys ending in _ms are stored as given, with no scaling to the
                     // nanoseconds used for other durations: 1 means one millisecond.
                     EXPECT_EQ(q.ConnectTimeout, 1);
                     EXPECT_EQ(q.PublishTimeout, 2);
                     EXPECT_EQ(q.DisconnectTimeout, 3);
                     EXPECT_EQ(q.ConnectRetryInterval, 4);
                     EXPECT_EQ(q.KeepAlive, 5);
                   }}),
    [](const auto& info) { return info.param.name; });

// A row of the failure table. Its fragments pin down the value, the path of the key and the
// expected type, and leave the wording around them free.
struct FailCase {
  std::string name;
  std::string json;
  std::vector<std::string> fragments;  // each must appear in the error
};

class DecodeFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(DecodeFailureTest, NamesKeyAndExpectedType) {
  const FailCase& c = GetParam();
  auto decoded = decode(c.json);
  // Fatal, since without an error there is no message to look into.
  ASSERT_FALSE(decoded.ok()) << "decoded without error";
  EXPECT_EQ(decoded.value, nullptr);
  for (const std::string& fragment : c.fragments) {
    // Not fatal, so a failing row reports each missing fragment and not just the first.
    EXPECT_THAT(decoded.err.message(), HasSubstr(fragment));
  }
}

// Whole numbers in another notation, 443.0 and 1e3, are refused for integer members.
// 9223372036854775808 is one more than the largest int64. Paths use the canonical spelling and not
// the document's, so AirBrake, TLS and CA_FILE are reported as Airbrake.tls.ca_file; list elements
// are counted from 0, which makes the 5 in the logger list records.V[1]. The space that ends
// fragments such as "field port " marks the end of the path; without it a longer name with the
// same beginning would match too.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeFailureTest,
    ::testing::Values(
        FailCase{"DurationAsString",
                 R"({"redis": {"publish_timeout": "2s"}})",
                 {"cannot unmarshal string", "redis.publish_timeout", "int64 (nanoseconds)"}},
        FailCase{"IntAsString", R"({"port": "443"})", {"string", "field port ", "int64"}},
        FailCase{"IntWithFraction", R"({"port": 1.5})", {"number 1.5", "port", "int64"}},
        FailCase{"IntWrittenAsFloat", R"({"port": 443.0})", {"number 443.0", "port", "int64"}},
        FailCase{"IntWithExponent", R"({"status_port": 1e3})", {"status_port", "int64"}},
        FailCase{"IntOutOfRange",
                 R"({"port": 9223372036854775808})",
                 {"number 9223372036854775808", "port", "int64"}},
        FailCase{"Uint8TooLarge", R"({"mqtt": {"qos": 256}})", {"number 256", "mqtt.qos", "uint8"}},
        FailCase{"Uint8Negative", R"({"mqtt": {"qos": -1}})", {"number -1", "mqtt.qos", "uint8"}},
        FailCase{"BoolAsString",
                 R"({"json_log_enable": "true"})",
                 {"string", "json_log_enable", "bool"}},
        FailCase{"SectionAsString", R"({"tls": "certs/"})", {"string", "field tls ", "object"}},
        FailCase{"SectionAsArray", R"({"rate_limit": []})", {"array", "rate_limit", "object"}},
        FailCase{"ListAsString",
                 R"({"records": {"V": "logger"}})",
                 {"string", "records.V", "array of string"}},
        FailCase{"ListElementNotString",
                 R"({"records": {"V": ["logger", 5]}})",
                 {"number 5", "records.V[1]", "string"}},
        FailCase{"MapValueNotString",
                 R"({"reliable_ack_sources": {"V": ["kinesis"]}})",
                 {"array", "reliable_ack_sources.V", "string"}},
        FailCase{"VinListAsObject",
                 R"({"vins_signal_tracking_enabled": {}})",
                 {"object", "vins_signal_tracking_enabled", "array of string"}},
        FailCase{"NestedKeyUsesCanonicalPath",
                 R"({"AirBrake": {"TLS": {"CA_FILE": 1}}})",
                 {"Airbrake.tls.ca_file", "string"}},
        FailCase{"WindowAsString",
                 R"({"rate_limit": {"messageIntervalTimeSecond": "1m"}})",
                 {"rate_limit.MessageIntervalTimeSecond", "int64 (nanoseconds)"}},
        FailCase{"DeepStatsd",
                 R"({"monitoring": {"statsd": {"flush_period": true}}})",
                 {"bool", "monitoring.statsd.flush_period", "int64"}},
        FailCase{
            "LoggerVerboseAsNumber", R"({"logger": {"verbose": 1}})", {"logger.verbose", "bool"}},
        FailCase{"KinesisRetriesAsString",
                 R"({"kinesis": {"max_retries": "1"}})",
                 {"kinesis.max_retries", "int64"}},
        FailCase{"SyntaxError", R"({"port": 1,})", {"json:", "syntax"}},
        FailCase{"Truncated", R"({"port": )", {"unexpected end of input"}},
        FailCase{"EmptyInput", "", {"unexpected end of input"}},
        FailCase{"TopLevelNull", "null", {"null", "object"}},
        FailCase{"TopLevelArray", "[{}]", {"array", "object"}},
        FailCase{"TopLevelString", R"("config")", {"string", "object"}}),
    [](const auto& info) { return info.param.name; });

// The error must come from the first bad key met, with everything decoded so
// far thrown away: a half-applied configuration must never reach start-up.
TEST(DecodeConfigTest, FailureReturnsNoConfiguration) {
  // The first key is good, the second holds a number where a string belongs, and the third is bad
  // as well but must not be the one named.
  auto decoded = decode(R"({"port": 1, "host": 2, "status_port": "x"})");
  ASSERT_FALSE(decoded.ok());
  // The word string is the type that host expects, not the kind of value found there.
  EXPECT_THAT(decoded.err.message(), AllOf(HasSubstr("field host "), HasSubstr("string")));
  EXPECT_EQ(decoded.value, nullptr);
}

TEST(DecodeConfigTest, DeeplyNestedRawValueIsRefusedNotCrashing) {
  // The brackets balance, 100,000 opened and as many closed, so the document is well formed and
  // only its depth can be the reason for refusal. A parser that recurses without a limit could
  // exhaust the stack on it.
  std::string deep = R"({"kafka": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto decoded = decode(deep);
  EXPECT_FALSE(decoded.ok());
}

}  // namespace
}  // namespace lumatrace::config
