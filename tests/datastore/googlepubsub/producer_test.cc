/*
 * Drives the Pub/Sub producer over gRPC against an in-process service, from topic provisioning
 * through publishing and acknowledgement to close. The fixture points PUBSUB_EMULATOR_HOST at its
 * own server before a producer is made, and runs the Produce coroutines on an IoThread whose drain
 * collects the acknowledgements. Results are read from the calls the service recorded, the
 * captured log and the metric counters. The collector is shared by all tests in the process, so
 * counters are compared with a value read beforehand.
 */
#include "datastore/googlepubsub/producer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/backends.h"
#include "datastore/googlepubsub/config.h"
#include "fake_publisher.h"
#include "reporting/reporter.h"
#include "support/ack_drain.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_collector.h"
#include "telemetry/record.h"

namespace lumatrace::datastore::googlepubsub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakePubsubServer;

// Sets or removes environment variables for one test and puts them back.
class ScopedEnv {
 public:
  // A value of nullopt removes the variable. The old value is copied before the change, because
  // the pointer from getenv may not survive a setenv. Scopes can nest: an inner one puts back what
  // the outer one had set.
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~ScopedEnv() {
    // Variables that did not exist before were saved as nullopt and are removed again.
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

testing::RecordingCollector& collector() {
  // One instance for the whole process, so counts carry over from test to test and a test has to
  // look at differences, not totals.
  static testing::RecordingCollector c;
  return c;
}

// Short enough that an unreachable service fails a record quickly, and that
// a returning one is reconnected to soon.
Options fastOptions() {
  Options o;
  o.publishTimeout = 1500ms;
  o.adminTimeout = 2s;
  o.minReconnectBackoff = 100ms;
  o.maxReconnectBackoff = 200ms;
  return o;
}

// Waits until every spawned Produce has returned.
bool allDone(const std::vector<std::shared_ptr<std::atomic<bool>>>& done,
             std::chrono::milliseconds timeout) {
  return testing::WaitFor(
      [&] {
        for (const auto& d : done) {
          if (!d->load()) return false;
        }
        return true;
      },
      timeout);
}

std::shared_ptr<telemetry::Record> vehicleRecord(std::string txType, std::string txid) {
  auto r = std::make_shared<telemetry::Record>();
  r->TxType = std::move(txType);
  r->Txid = std::move(txid);
  r->Vin = "00L0TEST000000042";
  r->ReceivedTimestamp = 1735560000123;
  r->Timestamp = 1735560000000;
  r->Version = 1;
  r->DeviceClientVersion = "9.9.1";
  // Bytes that are not text, so a copy that stops at a NUL would show.
  r->PayloadBytes = std::string("\x0a\x03\x00\xff\x10", 5);
  return r;
}

// Runs the coroutines on one I/O thread, with an acknowledgement task that
// records what it receives, as the server's does.
class IoThread {
 public:
  // Members are initialised in the order they are declared, with the thread last, so io_.run()
  // starts once the channel and the drain exist. The work guard keeps run() from returning while
  // nothing is queued.
  IoThread()
      : guard_(asio::make_work_guard(io_)),
        ackChan_(std::make_shared<telemetry::AckChannel>(io_.get_executor(), 0)),
        drain_(*ackChan_),
        thread_([this] { io_.run(); }) {}
  ~IoThread() {
    asio::post(io_, [this] { ackChan_->close(); });
    guard_.reset();
    // stop() makes run() return without waiting for coroutines that are still suspended. The join
    // must follow before the members go, since the thread is using io_.
    io_.stop();
    thread_.join();
  }

  std::shared_ptr<telemetry::AckChannel> ackChan() const { return ackChan_; }

  // The acknowledgements received so far. A record's acknowledgement is
  // handed over before its Produce ends, but the receiving coroutine resumes
  // later on the I/O thread: what is queued there runs first.
  std::vector<std::string> Acked() {
    // The promise is shared with the posted handler, so it still exists if that handler runs after
    // the 5 s wait has given up. Call this from outside the I/O thread: on it, the wait would
    // block the very handler it waits for.
    auto drained = std::make_shared<std::promise<void>>();
    asio::post(io_, [drained] { drained->set_value(); });
    drained->get_future().wait_for(std::chrono::seconds(5));
    return drain_.Acked();
  }

  // Starts `f` on the I/O thread; the returned flag turns true when it ends.
  template <class F>
  std::shared_ptr<std::atomic<bool>> Spawn(F f) {
    // The flag is set after a normal return only. An exception from `f` is dropped by
    // asio::detached, so the flag stays false and the test sees a timeout. `f` is moved into the
    // spawned lambda, which co_spawn keeps until the coroutine ends, so its captures last across
    // each suspension.
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        io_,
        [f = std::move(f), done]() -> asio::awaitable<void> {
          co_await f();
          done->store(true);
        },
        asio::detached);
    return done;
  }

  // Runs `f` to its end, 10 s at most.
  template <class F>
  bool Run(F f) {
    // True means that `f` ended, not that it succeeded: a record whose publish failed also gives
    // true, and the tests look for the failure in the log.
    auto done = Spawn(std::move(f));
    return testing::WaitFor([&] { return done->load(); }, 10s);
  }

  bool Produce(Producer& p, std::shared_ptr<const telemetry::Record> r) {
    return Run([&p, r]() { return p.Produce(r); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<telemetry::AckChannel> ackChan_;
  testing::AckDrain drain_;
  std::thread thread_;
};

class PubsubProducer : public ::testing::Test {
 protected:
  PubsubProducer()
      : env_({{"PUBSUB_EMULATOR_HOST", server_.address()},
              {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt}}) {}

  // Project and namespace are overwritten whatever the options hold, which is why the topics in
  // these tests are all "projects/proj/topics/tel_<type>". A failure is recorded with EXPECT and a
  // null pointer comes back, so callers assert on the pointer before using it.
  std::shared_ptr<Producer> newProducer(std::set<std::string> reliable = {},
                                        Options options = fastOptions()) {
    options.projectID = "proj";
    options.ns = "tel";
    auto p =
        NewProducer(options, &collector(),
                    ProducerDeps{"pubsub", log_.logger(), std::make_shared<reporting::Reporter>(),
                                 io_.ackChan(), std::move(reliable)});
    EXPECT_TRUE(p.ok()) << p.err.message();
    return p.value;
  }

  std::string counterKey(const std::string& metric, const std::string& type) {
    // For example, "pubsub_err" and "V" give "pubsub_err{record_type=V}".
    return metric + "{record_type=" + type + "}";
  }
  int64_t count(const std::string& metric, const std::string& type) {
    return collector().Get(counterKey(metric, type));
  }

  // The order matters. The server comes before env_, which needs its address, and io_ comes last
  // so that it is destroyed first: its thread is joined while the server and the log still exist.
  testing::LogCapture log_{testing::LogCapture::Layout::kJSON};
  FakePubsubServer server_;
  ScopedEnv env_;
  IoThread io_;
};

TEST_F(PubsubProducer, RegistersItsCountersAndLogsItsProjectAndNamespace) {
  auto p = newProducer();
  ASSERT_TRUE(p);
  auto lines = log_.With("pubsub_registered");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("project"), "proj");
  EXPECT_EQ(lines[0].str("namespace"), "tel");
  EXPECT_EQ(collector().Names(),
            (std::vector<std::string>{"pubsub_not_connected_total", "pubsub_publish_total",
                                      "pubsub_publish_total_bytes", "pubsub_err",
                                      "pubsub_reliable_ack_total"}));
  // The namespace "tel" and the type "V" give the topic name "tel_V", which is then put under the
  // project.
  EXPECT_EQ(p->TopicPath(p->TopicName("V")), "projects/proj/topics/tel_V");
}

TEST_F(PubsubProducer, ProvisionLeavesAnExistingTopicAndCreatesAMissingOne) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer();
  ASSERT_TRUE(p);
  Error err = p->ProvisionTopics({"V", "alerts"});
  ASSERT_FALSE(err) << err.message();
  // The existing topic costs one lookup. The missing one is looked up, answered with NOT_FOUND and
  // then created.
  EXPECT_EQ(server_.service().Calls(),
            (std::vector<std::string>{"GetTopic projects/proj/topics/tel_V",
                                      "GetTopic projects/proj/topics/tel_alerts",
                                      "CreateTopic projects/proj/topics/tel_alerts"}));
  EXPECT_EQ(server_.service().Topics(), (std::set<std::string>{"projects/proj/topics/tel_V",
                                                               "projects/proj/topics/tel_alerts"}));
  // Despite its name, the line is written for a topic that was found as well as for one that was
  // created, hence two lines for one CreateTopic.
  auto lines = log_.With("pubsub_topic_created");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].str("topic_name"), "tel_V");
  EXPECT_EQ(lines[0].str("txType"), "V");
  EXPECT_EQ(lines[1].str("topic_name"), "tel_alerts");
  EXPECT_EQ(lines[1].str("txType"), "alerts");
}

TEST_F(PubsubProducer, AProvisioningFailureStopsAtThatTypeWithOneReport) {
  struct Case {
    const char* method;
    grpc::Status status;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"GetTopic", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access"),
       "GetTopic: PERMISSION_DENIED: no access"},
      {"CreateTopic", grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "topic quota"),
       "CreateTopic: RESOURCE_EXHAUSTED: topic quota"},
  };
  // One producer serves both cases, so reports and counts add up and each case works from its own
  // baseline.
  auto p = newProducer();
  ASSERT_TRUE(p);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The topic does not exist, so in the second case GetTopic answers NOT_FOUND by itself and
    // provisioning goes on to the CreateTopic that is set to fail.
    server_.service().Fail(c.method, c.status);
    size_t callsBefore = server_.service().Calls().size();
    size_t reportsBefore = log_.With("pubsub_topic_creation_error").size();
    int64_t before = count("pubsub_not_connected_total", "errors");

    Error err = p->ProvisionTopics({"errors", "alerts"});
    EXPECT_EQ(err.message(), c.wantError);
    auto reports = log_.With("pubsub_topic_creation_error");
    ASSERT_EQ(reports.size(), reportsBefore + 1);
    EXPECT_EQ(reports.back().str("topic_name"), "tel_errors");
    EXPECT_EQ(reports.back().str("txType"), "errors");
    EXPECT_EQ(reports.back().str("error"), c.wantError);
    EXPECT_EQ(count("pubsub_not_connected_total", "errors"), before + 1);
    // Looks at the calls this case added. "errors" comes before "alerts" in the list, so no call
    // may name tel_alerts once "errors" has failed.
    for (size_t i = callsBefore; i < server_.service().Calls().size(); ++i) {
      EXPECT_EQ(server_.service().Calls()[i].find("tel_alerts"), std::string::npos)
          << "a type after the failing one was provisioned";
    }
    // An OK status clears the failure. If GetTopic kept failing, the second case would stop before
    // it reached CreateTopic.
    server_.service().Fail(c.method, grpc::Status::OK);
  }
  EXPECT_TRUE(log_.With("pubsub_topic_created").empty());
}

TEST_F(PubsubProducer, PublishesThePayloadWithTheSevenMetadataAttributes) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer();
  ASSERT_TRUE(p);
  auto r = vehicleRecord("V", "tx-1");
  // Read before producing, because earlier tests may already have counted records of this type.
  int64_t total = count("pubsub_publish_total", "V");
  int64_t bytes = count("pubsub_publish_total_bytes", "V");

  ASSERT_TRUE(io_.Produce(*p, r));

  auto published = server_.service().Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].topic(), "projects/proj/topics/tel_V");
  ASSERT_EQ(published[0].messages_size(), 1);
  const auto& m = published[0].messages(0);
  EXPECT_EQ(m.data(), r->PayloadBytes);
  EXPECT_EQ(m.ordering_key(), "");
  // Copied into an ordered map so that the comparison covers the whole set: an extra attribute
  // fails as well as a missing one.
  std::map<std::string, std::string> attributes(m.attributes().begin(), m.attributes().end());
  EXPECT_EQ(attributes, (std::map<std::string, std::string>{
                            {"vin", "00L0TEST000000042"},
                            {"receivedat", "1735560000123"},
                            {"timestamp", "1735560000000"},
                            {"txid", "tx-1"},
                            {"txtype", "V"},
                            {"version", "1"},
                            {"device_client_version", "9.9.1"},
                        }));
  EXPECT_EQ(count("pubsub_publish_total", "V"), total + 1);
  // The payload has five bytes with a NUL as the third, so a length taken up to the NUL would add
  // 2 instead of 5.
  EXPECT_EQ(count("pubsub_publish_total_bytes", "V"), bytes + 5);
  EXPECT_TRUE(log_.With("pubsub_err").empty());
  EXPECT_TRUE(io_.Acked().empty()) << "V is not a reliable-ack type of this producer";
}

TEST_F(PubsubProducer, AFailedPublishIsReportedAndNeverAcknowledged) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  server_.service().Fail("Publish", grpc::Status(grpc::StatusCode::INTERNAL, "disk on fire"));
  // V is a reliable type here, so the missing acknowledgement at the end is due to the failure and
  // not to the type.
  auto p = newProducer({"V"});
  ASSERT_TRUE(p);
  int64_t errs = count("pubsub_err", "V");
  int64_t total = count("pubsub_publish_total", "V");

  ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", "tx-fail")));

  auto lines = log_.With("pubsub_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("topic_name"), "tel_V");
  EXPECT_EQ(lines[0].str("txid"), "tx-fail");
  // The text is built from the method, the name of the status code and the service's message.
  EXPECT_EQ(lines[0].str("error"), "Publish: INTERNAL: disk on fire");
  EXPECT_EQ(count("pubsub_err", "V"), errs + 1);
  EXPECT_EQ(count("pubsub_publish_total", "V"), total);
  EXPECT_TRUE(io_.Acked().empty());
}

TEST_F(PubsubProducer, AReliableRecordIsAcknowledgedOnlyAfterTheServiceConfirms) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer({"V"});
  ASSERT_TRUE(p);
  int64_t acks = count("pubsub_reliable_ack_total", "V");
  server_.service().HoldPublishes();

  // Spawned instead of run to its end, because Produce cannot finish while the service holds its
  // answer.
  auto done = io_.Spawn([p]() { return p->Produce(vehicleRecord("V", "tx-reliable")); });
  ASSERT_TRUE(server_.service().WaitForPublishCalls(1, 5s));
  // The service has the message but has not answered.
  std::this_thread::sleep_for(50ms);
  // Acked() first lets the handlers already queued on the I/O thread run, so an acknowledgement
  // sent too early would be seen here.
  EXPECT_TRUE(io_.Acked().empty());
  EXPECT_FALSE(done->load());

  server_.service().ReleasePublishes();
  ASSERT_TRUE(testing::WaitFor([&] { return done->load(); }, 5s));
  EXPECT_EQ(io_.Acked(), std::vector<std::string>{"tx-reliable"});
  EXPECT_EQ(count("pubsub_reliable_ack_total", "V"), acks + 1);
}

TEST_F(PubsubProducer, AnUnreachableServiceFailsRecordsInTimeAndPublishingResumes) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer({"V"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", "tx-before")));

  // Stopping the server keeps the service's topics and the port, so the later Start needs no new
  // topic and the producer's address stays valid.
  server_.Stop();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", "tx-down")));
  // The publish timeout is 1500 ms, so with the margin the failed record has 2 s to end.
  EXPECT_LE(std::chrono::steady_clock::now() - start, fastOptions().publishTimeout + 500ms);
  auto lines = log_.With("pubsub_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("txid"), "tx-down");

  server_.Start();
  // The channel reconnects on its own backoff; a record or two may still
  // find it down.
  bool resumed = false;
  // Sends up to 20 records, pausing 50 ms after each that was not acknowledged. "tx-before" is the
  // first acknowledgement, so a size of 2 means that one record has got through since the restart,
  // and the loop stops there.
  for (int i = 0; i < 20 && !resumed; ++i) {
    ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", "tx-after-" + std::to_string(i))));
    resumed = io_.Acked().size() == 2;
    if (!resumed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(resumed) << "publishing did not resume once the service returned";
  EXPECT_EQ(io_.Acked().front(), "tx-before");
}

TEST_F(PubsubProducer, ADeletedTopicFailsEveryLaterRecordOfItsType) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer();
  ASSERT_TRUE(p);
  // The topic exists at this point, so provisioning looks it up without creating it. Any
  // CreateTopic found at the end would therefore come from publishing.
  ASSERT_FALSE(p->ProvisionTopics({"V"}));
  server_.service().DeleteTopic("projects/proj/topics/tel_V");

  for (const char* txid : {"tx-a", "tx-b"}) {
    ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", txid)));
  }
  auto lines = log_.With("pubsub_err");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].str("txid"), "tx-b");
  EXPECT_EQ(lines[1].str("error"), "Publish: NOT_FOUND: Topic not found");
  for (const auto& call : server_.service().Calls()) {
    // rfind with position 0 tests for a prefix: it returns 0 only if the call starts with
    // "CreateTopic".
    EXPECT_NE(call.rfind("CreateTopic", 0), 0u) << "the topic was created again: " << call;
  }
}

TEST_F(PubsubProducer, ConcurrentRecordsFromManyThreadsAreEachConfirmed) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer();
  ASSERT_TRUE(p);
  int64_t total = count("pubsub_publish_total", "V");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::unique_ptr<IoThread>> threads;
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  for (int t = 0; t < kThreads; ++t) {
    // Each IoThread has its own io_context, so four threads enter the one producer at the same
    // time. No type is reliable here, so nothing goes to the fixture's acknowledgement channel.
    threads.push_back(std::make_unique<IoThread>());
    for (int i = 0; i < kPerThread; ++i) {
      auto r = vehicleRecord("V", "tx-" + std::to_string(t) + "-" + std::to_string(i));
      done.push_back(threads.back()->Spawn([p, r]() { return p->Produce(r); }));
    }
  }
  ASSERT_TRUE(allDone(done, 10s));
  // The multiset keeps duplicates and the set made from it drops them, so equal sizes mean that no
  // txid was sent twice. Messages are counted and not requests, because one request may carry
  // several: 4 threads with 25 records each give 100.
  std::multiset<std::string> txids;
  for (const auto& request : server_.service().Published()) {
    for (const auto& m : request.messages()) txids.insert(m.attributes().at("txid"));
  }
  EXPECT_EQ(txids.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(std::set<std::string>(txids.begin(), txids.end()).size(), txids.size())
      << "a message was published twice";
  EXPECT_EQ(count("pubsub_publish_total", "V"), total + kThreads * kPerThread);
}

// Gives one inner list per accepted request, in the order the service took them, which makes
// visible which messages travelled together.
std::vector<std::vector<std::string>> txidsPerRequest(testing::FakePublisher& service) {
  std::vector<std::vector<std::string>> out;
  for (const auto& request : service.Published()) {
    auto& ids = out.emplace_back();
    for (const auto& m : request.messages()) ids.push_back(m.attributes().at("txid"));
  }
  return out;
}

TEST_F(PubsubProducer, WhileAPublishIsOutMessagesOfItsTopicWaitAndGoTogether) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  Options options = fastOptions();
  // With one request allowed out at a time, a held publish makes the following records of the
  // topic wait in the producer.
  options.maxOutstandingPublishes = 1;
  auto p = newProducer({"V"}, options);
  ASSERT_TRUE(p);
  // Sends the first txid, waits until its request is held at the service, then produces the rest
  // and checks that no second request leaves before the release.
  auto produceAll = [&](std::vector<std::string> txids) {
    server_.service().HoldPublishes();
    // The second round starts with the calls of the first already recorded, so the checks are
    // relative to this number.
    size_t calls = server_.service().Calls().size();
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    done.push_back(io_.Spawn([p, id = txids[0]]() { return p->Produce(vehicleRecord("V", id)); }));
    // Without this wait the later records could join the first request, and the grouping would
    // depend on timing.
    EXPECT_TRUE(
        testing::WaitFor([&] { return server_.service().Calls().size() == calls + 1; }, 5s));
    for (size_t i = 1; i < txids.size(); ++i) {
      done.push_back(
          io_.Spawn([p, id = txids[i]]() { return p->Produce(vehicleRecord("V", id)); }));
    }
    // Gives a request sent too early time to arrive; the call count below would then be one
    // higher.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_.service().Calls().size(), calls + 1) << "sent past the one outstanding";
    server_.service().ReleasePublishes();
    EXPECT_TRUE(allDone(done, 5s));
  };

  produceAll({"tx-1", "tx-2", "tx-3"});
  EXPECT_EQ(txidsPerRequest(server_.service()),
            (std::vector<std::vector<std::string>>{{"tx-1"}, {"tx-2", "tx-3"}}));
  auto acked = io_.Acked();
  // Compared as sets, since the order of the acknowledgements is not what is being tested.
  EXPECT_EQ(std::set<std::string>(acked.begin(), acked.end()),
            (std::set<std::string>{"tx-1", "tx-2", "tx-3"}));

  // A request that fails fails each of its messages, each reported once.
  server_.service().Fail("Publish", grpc::Status(grpc::StatusCode::INTERNAL, "refused"));
  // Two requests fail this time, {"tx-4"} and then {"tx-5", "tx-6"}, yet three errors are
  // expected: one for each message and not one for each request.
  produceAll({"tx-4", "tx-5", "tx-6"});
  std::set<std::string> failed;
  for (const auto& line : log_.With("pubsub_err")) failed.insert(line.str("txid"));
  EXPECT_EQ(failed, (std::set<std::string>{"tx-4", "tx-5", "tx-6"}));
  // The set above hides duplicates, so the number of lines is checked as well.
  EXPECT_EQ(log_.With("pubsub_err").size(), 3u);
  // Still the three acknowledgements of the first round; the failed records added none.
  EXPECT_EQ(io_.Acked().size(), 3u);
}

// Requests of one topic that are out together travel on separate
// connections, up to the configured number of channels.
TEST_F(PubsubProducer, OutstandingPublishesAreSpreadOverTheChannels) {
  struct Case {
    int channels;
    size_t peers;
  };
  // Runs on through both cases to keep txids distinct and to match the counter, which has moved by
  // 3 after the first case and by 6 after the second.
  int n = 0;
  const int64_t before = count("pubsub_publish_total", "V");
  // Three requests are out together in both cases. With one channel they share a connection and
  // the service sees one peer; with three channels it sees three.
  for (Case c : {Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.channels);
    // A fresh server for each case starts with no calls and no peers recorded. The inner ScopedEnv
    // points the new producer at it, and the fixture's address returns when the iteration ends.
    FakePubsubServer server;
    server.service().AddTopic("projects/proj/topics/tel_V");
    ScopedEnv env({{"PUBSUB_EMULATOR_HOST", server.address()}});
    Options options = fastOptions();
    options.channels = c.channels;
    // Must allow all three requests at once: with fewer, the wait for the next call in the loop
    // would time out while the publishes are held.
    options.maxOutstandingPublishes = 3;
    auto p = newProducer({}, options);
    ASSERT_TRUE(p);
    server.service().HoldPublishes();
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    for (size_t i = 0; i < 3; ++i) {
      std::string txid = "tx-" + std::to_string(++n);
      done.push_back(io_.Spawn([p, txid]() { return p->Produce(vehicleRecord("V", txid)); }));
      // One request per record: each is sent before the next is produced.
      ASSERT_TRUE(testing::WaitFor([&] { return server.service().Calls().size() == i + 1; }, 5s));
    }
    server.service().ReleasePublishes();
    ASSERT_TRUE(allDone(done, 5s));
    // A peer is an address with its port, so two connections from the same process count as two.
    EXPECT_EQ(server.service().PublishPeers().size(), c.peers);
    EXPECT_EQ(count("pubsub_publish_total", "V") - before, n);
  }
}

TEST_F(PubsubProducer, CloseWaitsForMessagesInFlightThenRefusesNewOnes) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer({"V"});
  ASSERT_TRUE(p);
  server_.service().HoldPublishes();
  auto produced = io_.Spawn([p]() { return p->Produce(vehicleRecord("V", "tx-in-flight")); });
  ASSERT_TRUE(server_.service().WaitForPublishCalls(1, 5s));

  // Starts out as an error, so the check for no error below passes only if Close has really
  // returned a result.
  Error closeErr(std::string("not run"));
  auto closed = io_.Spawn([&]() -> asio::awaitable<void> {
    closeErr = co_await p->Close(std::chrono::steady_clock::now() + 5s);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed->load()) << "Close returned while a message was unconfirmed";
  server_.service().ReleasePublishes();
  ASSERT_TRUE(testing::WaitFor([&] { return closed->load() && produced->load(); }, 5s));
  EXPECT_FALSE(closeErr) << closeErr.message();
  EXPECT_EQ(io_.Acked(), std::vector<std::string>{"tx-in-flight"});

  // Produce still ends for a closed producer. The record is reported as failed, and the service's
  // count of one request shows that it was not sent.
  ASSERT_TRUE(io_.Produce(*p, vehicleRecord("V", "tx-late")));
  auto lines = log_.With("pubsub_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("error"), "pubsub producer is closed");
  EXPECT_EQ(server_.service().Published().size(), 1u);
}

TEST_F(PubsubProducer, CloseGivesUpAtItsDeadline) {
  server_.service().AddTopic("projects/proj/topics/tel_V");
  auto p = newProducer();
  ASSERT_TRUE(p);
  server_.service().HoldPublishes();
  auto produced = io_.Spawn([p]() { return p->Produce(vehicleRecord("V", "tx-held")); });
  ASSERT_TRUE(server_.service().WaitForPublishCalls(1, 5s));
  Error closeErr;
  ASSERT_TRUE(io_.Run([&]() -> asio::awaitable<void> {
    // The deadline is far shorter than the 5 s for which the service holds a publish, so Close has
    // to give up first.
    closeErr = co_await p->Close(std::chrono::steady_clock::now() + 100ms);
  }));
  EXPECT_EQ(closeErr.message(), "pubsub closed with 1 messages unconfirmed");
  // The unanswered message was cancelled, not left to call back later.
  EXPECT_TRUE(testing::WaitFor([&] { return produced->load(); }, 2s));
  auto lines = log_.With("pubsub_err");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].str("txid"), "tx-held");
  // Compares the beginning only, because the text after the status code comes from the gRPC
  // library.
  EXPECT_EQ(lines[0].str("error").rfind("Publish: CANCELLED", 0), 0u) << lines[0].str("error");
  // The client has given up, but the service's handler is still waiting for the hold to end and is
  // let go here.
  server_.service().ReleasePublishes();
}

// What start-up refuses, before anything reaches a service.
TEST(PubsubConnect, Refusals) {
  // An empty directory that the last case uses as HOME, so that credentials of the user running
  // the test are not picked up.
  testing::TempDir home;
  struct Case {
    const char* name;
    std::string project;
    std::map<std::string, std::optional<std::string>> env;
    std::string want;  // the start of the error
  };
  const std::vector<Case> cases = {
      {"empty project",
       "",
       {{"PUBSUB_EMULATOR_HOST", "127.0.0.1:1"}, {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt}},
       "pubsub_connect_error GCP Project ID cannot be empty"},
      {"both set",
       "proj",
       {{"PUBSUB_EMULATOR_HOST", "127.0.0.1:1"}, {"GOOGLE_APPLICATION_CREDENTIALS", "/k.json"}},
       "pubsub_connect_error pubsub cannot initialize with both emulator and GCP resource"},
      {"both present though empty",
       "proj",
       {{"PUBSUB_EMULATOR_HOST", ""}, {"GOOGLE_APPLICATION_CREDENTIALS", ""}},
       "pubsub_connect_error pubsub cannot initialize with both emulator and GCP resource"},
      // No key file, no gcloud user file under $HOME, and (off Google Cloud)
      // no metadata server.
      {"no credentials for the real service",
       "proj",
       {{"PUBSUB_EMULATOR_HOST", std::nullopt},
        {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
        {"HOME", home.path().string()}},
       "pubsub_connect_error no Google credentials found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Options options = fastOptions();
    options.projectID = c.project;
    options.ns = "tel";
    auto p =
        NewProducer(options, &collector(), ProducerDeps{"pubsub", nullptr, nullptr, nullptr, {}});
    // An optional holding an empty string still counts as set, so of these cases only the last can
    // get here. GTEST_SKIP returns from the whole test, which costs nothing as long as that case
    // stays last.
    if (p.ok() && c.project == "proj" && !c.env.at("PUBSUB_EMULATOR_HOST")) {
      GTEST_SKIP() << "this machine has a metadata server, so credentials were found";
    }
    EXPECT_FALSE(p.ok());
    EXPECT_FALSE(p.value);
    // Matches the start of the message, so details that follow may differ between machines.
    EXPECT_EQ(p.err.message().rfind(c.want, 0), 0u) << p.err.message();
  }
}

// The back-end's row: built from the configuration, topics made at set-up,
// and a failed set-up ends start-up.
TEST_F(PubsubProducer, StartUpBuildsTheProducerAndProvisionsTheTopicsOfItsTypes) {
  config::Config c;
  c.Namespace = "tel";
  c.Sections["pubsub"] = Section{"proj"};
  // V is routed to pubsub and the logger, alerts to the logger alone, so one topic is expected and
  // not two.
  c.Records = {{"V", {"pubsub", "logger"}}, {"alerts", {"logger"}}};
  app::Services services{log_.logger(), nullptr, nullptr, io_.ackChan()};

  auto built = app::ConfigureProducers(c, services, false);
  ASSERT_TRUE(built.ok()) << built.err.message();
  ASSERT_TRUE(built.value.ByName.contains("pubsub"));
  EXPECT_EQ(server_.service().Topics(), std::set<std::string>{"projects/proj/topics/tel_V"});

  // The last argument set to true skips the set-up. The producer is still built, but no topic is
  // looked up or created.
  auto skipped = app::ConfigureProducers(c, services, true);
  ASSERT_TRUE(skipped.ok()) << skipped.err.message();
  // The two calls are the GetTopic and CreateTopic of the first build.
  EXPECT_EQ(server_.service().Calls().size(), 2u) << "set-up ran though it was to be skipped";

  // The topic has to go first: if it were found, CreateTopic would not be called and the scripted
  // failure would have no effect.
  server_.service().DeleteTopic("projects/proj/topics/tel_V");
  server_.service().Fail("CreateTopic", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  auto failed = app::ConfigureProducers(c, services, false);
  EXPECT_EQ(failed.err.message(), "CreateTopic: PERMISSION_DENIED: no");
}

}  // namespace
}  // namespace lumatrace::datastore::googlepubsub
