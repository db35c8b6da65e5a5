/*
 * Checks the StatsD collector end to end: metrics are updated through the public interface and the
 * resulting UDP datagrams are read back from a local receiver. Updates gather in a buffer that is
 * sent when the next line no longer fits, when the flush period ends or on Shutdown, so tests pick
 * a long period when Shutdown alone should send. Connection, write and overflow errors come back
 * through an error callback, captured line by line. The last tests cover the cap on tag sets per
 * metric, both on the wire and directly under threads, and the text form of durations.
 */
#include "metrics/adapter/statsd/statsd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/adapter/series_cap.h"
#include "udp_receiver_helper.h"

namespace lumatrace::metrics::adapter::statsd {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects the client's "[STATSD] ..." lines.
class ErrorLines {
 public:
  // The returned callback keeps a pointer to this object, so an ErrorLines must outlive the client
  // that logs to it. The tests declare it before the collector, which is therefore destroyed
  // first.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      changed_.notify_all();
    };
  }
  // The predicate is tested before the first wait, so a line logged before this call counts as
  // well. Returns false if no line containing the needle exists when the timeout ends.
  bool WaitFor(std::string_view needle, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return findLocked(needle) != nullptr; });
  }
  // Returns a copy of the first match, so the caller can use it while new lines arrive. No match
  // gives an empty string.
  std::string Find(std::string_view needle) {
    std::lock_guard lock(mu_);
    const std::string* line = findLocked(needle);
    return line ? *line : std::string();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The caller must hold mu_ and be done with the pointer before releasing it: a later
  // emplace_back may reallocate the vector and leave the pointer dangling.
  const std::string* findLocked(std::string_view needle) const {
    for (const std::string& line : lines_) {
      if (line.find(needle) != std::string::npos) return &line;
    }
    return nullptr;
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Only the address, prefix and flush period are set; whatever else a test depends on, such as the
// queue capacity, it has to set itself.
ClientOptions optionsFor(const testing::UdpReceiver& receiver, std::string prefix,
                         milliseconds flush_period) {
  ClientOptions options;
  options.address = receiver.address();
  options.prefix = std::move(prefix);
  options.flush_period = flush_period;
  return options;
}

// One update and the exact lines it must put on the wire, in sending order. An empty expected list
// means that the update must send nothing.
struct LineCase {
  std::string label;
  std::string prefix;
  std::function<void(MetricCollector&)> update;
  std::vector<std::string> expected;
};

class StatsdLineTest : public ::testing::TestWithParam<LineCase> {};

// Each update is flushed by Shutdown; once it has returned the datagrams have
// been handed to the loopback interface, so a short extra wait is enough to
// catch a line that should not be there.
TEST_P(StatsdLineTest, SendsExactLines) {
  const LineCase& c = GetParam();
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // Ten seconds is far longer than a case runs, so the lines leave through Shutdown and not
  // through the timer.
  Collector collector(optionsFor(receiver, c.prefix, milliseconds(10000)));
  c.update(collector);
  collector.Shutdown();
  // Both results are ignored on purpose: the comparison below decides, and on failure it prints
  // the lines that did arrive.
  receiver.WaitForLines(c.expected.size(), milliseconds(2000));
  receiver.WaitForLines(c.expected.size() + 1, milliseconds(100));
  EXPECT_THAT(receiver.lines(), ElementsAreArray(c.expected));
}

// Builds options without labels, for the cases where only the name matters.
CollectorOptions named(std::string name) { return {std::move(name), "help", {}}; }

// In the StatsD protocol a signed gauge value is a change and an unsigned one an absolute value.
// Add and Sub therefore write an explicit sign, even "+0", while Set(5) writes a bare 5. Set(-5)
// cannot be sent as "-5" alone, since that would subtract 5 from the current value; it sends 0
// first and then -5. A counter is different: adding 0 changes nothing and sends no line.
INSTANTIATE_TEST_SUITE_P(
    Updates, StatsdLineTest,
    ::testing::Values(
        LineCase{"CounterInc",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterCounter(named("records"))->Inc({}); },
                 {"svc.records:1|c"}},
        LineCase{"CounterIncWithLabel",
                 "svc.",
                 [](MetricCollector& m) {
                   m.RegisterCounter(named("records"))->Inc({{"record_type", "alerts"}});
                 },
                 {"svc.records,record_type=alerts:1|c"}},
        LineCase{"CounterAddZeroSendsNothing",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterCounter(named("records"))->Add(0, {}); },
                 {}},
        LineCase{"CounterAdd",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterCounter(named("bytes"))->Add(1234, {}); },
                 {"svc.bytes:1234|c"}},
        LineCase{"GaugeSetNegativeResetsFirst",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Set(-5, {}); },
                 {"svc.temp:0|g", "svc.temp:-5|g"}},
        LineCase{"GaugeSetPositive",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Set(5, {}); },
                 {"svc.temp:5|g"}},
        LineCase{"GaugeSetZero",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Set(0, {}); },
                 {"svc.temp:0|g"}},
        LineCase{"GaugeAddPositive",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Add(5, {}); },
                 {"svc.temp:+5|g"}},
        LineCase{"GaugeAddZero",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Add(0, {}); },
                 {"svc.temp:+0|g"}},
        LineCase{"GaugeAddNegative",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Add(-5, {}); },
                 {"svc.temp:-5|g"}},
        LineCase{"GaugeSub",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Sub(5, {}); },
                 {"svc.temp:-5|g"}},
        LineCase{"GaugeSubNegative",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Sub(-5, {}); },
                 {"svc.temp:+5|g"}},
        LineCase{"GaugeSubMinimum",
                 "svc.",
                 [](MetricCollector& m) {
                   // The negation of the smallest int64_t, 9223372036854775808, is one more than
                   // the type can hold, so the magnitude has to be written without negating in
                   // int64_t.
                   m.RegisterGauge(named("temp"))->Sub(std::numeric_limits<int64_t>::min(), {});
                 },
                 {"svc.temp:+9223372036854775808|g"}},
        LineCase{"GaugeInc",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("temp"))->Inc({}); },
                 {"svc.temp:+1|g"}},
        LineCase{"TimerObserve",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterTimer(named("latency"))->Observe(12, {}); },
                 {"svc.latency:12|ms"}},
        LineCase{"PrefixJoinedWithNothing",
                 "svc.",
                 [](MetricCollector& m) { m.RegisterGauge(named("uptime_sec"))->Set(3, {}); },
                 {"svc.uptime_sec:3|g"}},
        LineCase{"EmptyPrefix",
                 "",
                 [](MetricCollector& m) { m.RegisterGauge(named("uptime_sec"))->Set(3, {}); },
                 {"uptime_sec:3|g"}},
        LineCase{"RegistrationSendsNothing",
                 "svc.",
                 [](MetricCollector& m) {
                   // The handles are dropped at once; only updates produce traffic.
                   m.RegisterCounter({"a", "help", {"x"}});
                   m.RegisterGauge(named("b"));
                   m.RegisterTimer(named("c"));
                 },
                 {}},
        LineCase{"UpdatesKeepTheirOrder",
                 "",
                 [](MetricCollector& m) {
                   // Three updates give four lines, because Set(-1) sends its reset first. Both
                   // lines must stay together between the two counter lines, or another update of
                   // the gauge could slip in between.
                   auto counter = m.RegisterCounter(named("n"));
                   auto gauge = m.RegisterGauge(named("g"));
                   counter->Inc({});
                   gauge->Set(-1, {});
                   counter->Add(2, {});
                 },
                 {"n:1|c", "g:0|g", "g:-1|g", "n:2|c"}}),
    [](const auto& info) { return info.param.label; });

// The order of the two tags is left open here: the line is split and the pairs are compared as a
// set.
TEST(StatsdClient, TwoLabelsGiveExactlyTwoPairs) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  Collector collector(optionsFor(receiver, "svc.", milliseconds(10000)));
  collector.RegisterCounter({"records", "", {"record_type", "vin"}})
      ->Inc({{"record_type", "V"}, {"vin", "ABC"}});
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(1, milliseconds(2000)));
  std::vector<std::string> lines = receiver.lines();
  ASSERT_EQ(lines.size(), 1u);

  const std::string& line = lines[0];
  // Neither the name nor the tag values contain a colon, so the first one starts the value.
  std::string head = line.substr(0, line.find(':'));
  EXPECT_EQ(line.substr(head.size()), ":1|c");
  std::vector<std::string> parts;
  // Splits the head at commas: "svc.records,record_type=V,vin=ABC" gives three parts. On the last
  // one comma is npos, so the length passed to substr is huge and gets clipped to the end of the
  // string; the break comes before start could be computed from npos.
  for (size_t start = 0, comma;; start = comma + 1) {
    comma = head.find(',', start);
    parts.push_back(head.substr(start, comma - start));
    if (comma == std::string::npos) break;
  }
  // The count is checked first, because the set below would hide a pair that was sent twice.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], "svc.records");
  EXPECT_EQ(std::set<std::string>(parts.begin() + 1, parts.end()),
            (std::set<std::string>{"record_type=V", "vin=ABC"}));
}

TEST(StatsdClient, DatagramsStayWithinThePacketLimitAndCarryWholeLines) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  ClientOptions options = optionsFor(receiver, "lumatrace.", milliseconds(10000));
  // Leaves room for the whole burst, which is produced faster than the sender may drain it; a
  // datagram dropped on overflow would fail the comparison below.
  options.send_queue_capacity = 10000;
  // About 45 datagrams: well within a default socket receive buffer.
  constexpr int kLines = 1500;
  // Every line has a tag set of its own: room for all of them.
  Collector collector(std::move(options), CollectorSettings{.MaxSeriesPerMetric = kLines});
  auto counter = collector.RegisterCounter({"records_total", "", {"record_type"}});
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    std::string type = "type" + std::to_string(i);
    // A different value per line makes a swapped or repeated line visible. Starting at 1 matters
    // too, since adding 0 would send nothing.
    counter->Add(i + 1, {{"record_type", type}});
    expected.push_back("lumatrace.records_total,record_type=" + type + ":" + std::to_string(i + 1) +
                       "|c");
  }
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(kLines, milliseconds(5000)));

  std::vector<std::string> datagrams = receiver.datagrams();
  ASSERT_GT(datagrams.size(), 1u);
  size_t longest_line = 0;
  // The extra byte is the newline that ends a line inside a datagram.
  for (const std::string& line : expected) longest_line = std::max(longest_line, line.size() + 1);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(datagrams[i].size(), 1432u);
    EXPECT_EQ(datagrams[i].back(), '\n');
    // A datagram goes out only when the next line no longer fits.
    if (i + 1 < datagrams.size()) {
      // The longest line, "lumatrace.records_total,record_type=type1499:1500|c" with its newline,
      // has 52 bytes, so a datagram followed by another must hold at least 1381. The last one is
      // exempt because Shutdown sends whatever is left.
      EXPECT_GT(datagrams[i].size() + longest_line, 1432u);
    }
  }
  EXPECT_THAT(receiver.lines(), ElementsAreArray(expected));
  EXPECT_EQ(collector.client().lost_packets(), 0u);
}

TEST(StatsdClient, ADatagramMayBeExactlyThePacketLimit) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  Collector collector(optionsFor(receiver, "", milliseconds(10000)));
  // 353 + ":1|c\n" = 358 bytes: four lines are exactly 1432.
  auto counter = collector.RegisterCounter(named(std::string(353, 'q')));
  // Nine lines split into 4 + 4 + 1. If the limit were exclusive, only three would fit and the
  // sizes would start with 1074.
  for (int i = 0; i < 9; ++i) counter->Inc({});
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(9, milliseconds(2000)));
  std::vector<size_t> sizes;
  for (const std::string& datagram : receiver.datagrams()) sizes.push_back(datagram.size());
  EXPECT_THAT(sizes, ElementsAre(1432u, 1432u, 358u));
}

TEST(StatsdClient, ALineThatCanNeverFitIsDroppedAndCounted) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  Collector collector(optionsFor(receiver, "", milliseconds(10000)));
  // With value, type and newline this line takes 1505 bytes, more than an empty buffer can hold,
  // so waiting for the next datagram would not help.
  collector.RegisterCounter(named(std::string(1500, 'x')))->Inc({});
  // A normal line after the oversized one shows that the drop leaves the buffer usable.
  collector.RegisterCounter(named("small"))->Inc({});
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(1, milliseconds(2000)));
  EXPECT_THAT(receiver.lines(), ElementsAre("small:1|c"));
  // An oversized line is counted in the same counter as datagrams lost to a full queue.
  EXPECT_EQ(collector.client().lost_packets(), 1u);
}

TEST(StatsdClient, PartialBufferIsSentEveryFlushPeriodNotOnEveryLine) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // The period must be well above the 200 ms checked below and well below the 3 s allowed for the
  // flush.
  Collector collector(optionsFor(receiver, "", milliseconds(500)));
  auto counter = collector.RegisterCounter(named("hits"));
  counter->Inc({});
  counter->Inc({});
  // Well inside the first period nothing may have gone out yet...
  EXPECT_FALSE(receiver.WaitForLines(1, milliseconds(200)));
  // ...and without Shutdown the period alone sends both lines, together.
  ASSERT_TRUE(receiver.WaitForLines(2, milliseconds(3000)));
  // Compares datagrams rather than lines: two separate datagrams would carry the same lines but
  // show a send per update.
  EXPECT_THAT(receiver.datagrams(), ElementsAre("hits:1|c\nhits:1|c\n"));
  collector.Shutdown();
}

TEST(StatsdClient, ShutdownFlushesAndLaterUpdatesAreIgnored) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // With a period of one minute, the line can only arrive within the wait below because Shutdown
  // sent it.
  Collector collector(optionsFor(receiver, "", milliseconds(60000)));
  auto gauge = collector.RegisterGauge(named("level"));
  gauge->Set(7, {});
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(1, milliseconds(2000)));
  // The handle outlives the shutdown and may still be called; the update is discarded.
  gauge->Set(8, {});
  // A second Shutdown must return normally and must not send the discarded update.
  collector.Shutdown();
  EXPECT_FALSE(receiver.WaitForLines(2, milliseconds(200)));
  EXPECT_THAT(receiver.lines(), ElementsAre("level:7|g"));
}

TEST(StatsdClient, ConcurrentUpdatesAllArrive) {
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  // A short period lets timer flushes mix with those caused by a full buffer while the threads are
  // writing.
  ClientOptions options = optionsFor(receiver, "", milliseconds(20));
  options.send_queue_capacity = 100000;
  Collector collector(std::move(options));
  auto counter = collector.RegisterCounter({"ops", "", {"worker"}});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string worker = std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) counter->Inc({{"worker", worker}});
    });
  }
  // Shutdown has to come after the joins, since updates made after it are ignored and the totals
  // would fall short.
  for (auto& thread : threads) thread.join();
  collector.Shutdown();
  ASSERT_TRUE(receiver.WaitForLines(kThreads * kPerThread, milliseconds(5000)));
  std::vector<int> per_worker(kThreads);
  for (const std::string& line : receiver.lines()) {
    // The pattern has to match the whole line, so text torn or merged by a race fails here. It
    // also protects the index below, and its single digit ties it to at most ten threads.
    ASSERT_THAT(line, ::testing::MatchesRegex("ops,worker=[0-7]:1\\|c"));
    // The prefix has 11 characters, so the digit sits at index 11: "ops,worker=5:1|c" adds one to
    // per_worker[5].
    ++per_worker[line[std::string_view("ops,worker=").size()] - '0'];
  }
  EXPECT_THAT(per_worker, ::testing::Each(kPerThread));
}

TEST(StatsdClient, CreatingDoesNotContactTheServerAndConnectErrorsAreReported) {
  ErrorLines errors;
  ClientOptions options;
  // Without a colon and a port the address cannot be used, so any attempt to connect fails without
  // depending on the network.
  options.address = "no-port-here";
  options.flush_period = milliseconds(10);
  options.error_log = errors.sink();
  Collector collector(std::move(options));
  // Many flush periods pass with an empty buffer: nothing to send, no attempt.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_THAT(errors.all(), IsEmpty());

  // The first real line makes the next flush try to connect, and only then does the bad address
  // show up.
  collector.RegisterCounter(named("hits"))->Inc({});
  ASSERT_TRUE(errors.WaitFor("[STATSD] Error connecting to server: ", milliseconds(3000)));
  EXPECT_THAT(errors.Find("[STATSD]"), HasSubstr("no-port-here"));
  collector.Shutdown();
}

// A connected UDP socket learns that nobody listens from the ICMP reply to an
// earlier datagram: the next write fails. The client reports it and keeps
// sending, so a server that comes up later gets the lines.
TEST(StatsdClient, WriteErrorsAreReportedAndTheClientKeepsTrying) {
  // Binds a receiver just to learn a port, then closes it at the end of the scope, so that nobody
  // listens there when the client starts.
  uint16_t port = 0;
  {
    testing::UdpReceiver probe;
    ASSERT_TRUE(probe.ok());
    port = probe.port();
  }
  ErrorLines errors;
  ClientOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.flush_period = milliseconds(10);
  options.error_log = errors.sink();
  Collector collector(std::move(options));
  auto counter = collector.RegisterCounter(named("hits"));
  bool reported = false;
  // A single update is not enough, because the error appears on a later write. Up to 100 updates
  // with waits of 30 ms give it about three seconds.
  for (int i = 0; i < 100 && !reported; ++i) {
    counter->Inc({});
    reported = errors.WaitFor("[STATSD] Error writing to socket: ", milliseconds(30));
  }
  ASSERT_TRUE(reported);

  // Takes over the same port while the client keeps running. Another process may have bound it
  // since the probe closed, in which case the test is skipped rather than failed.
  testing::UdpReceiver receiver(port);
  if (!receiver.ok()) GTEST_SKIP() << "port " << port << " was taken in the meantime";
  bool received = false;
  // Repeated for the same reason as above: the first writes may still meet an error left over from
  // earlier datagrams.
  for (int i = 0; i < 100 && !received; ++i) {
    counter->Inc({});
    received = receiver.WaitForLines(1, milliseconds(30));
  }
  EXPECT_TRUE(received);
  collector.Shutdown();
}

// The sender is held inside its first error report (the address cannot be
// resolved), so the queue fills and every further datagram is counted lost;
// the loss is reported once the report interval has passed.
TEST(StatsdClient, FullQueueDropsDatagramsAndReportsTheLoss) {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: entered tells the test that the sender is inside the callback,
  // released lets the callback return.
  bool entered = false;
  bool released = false;
  ErrorLines errors;
  auto record = errors.sink();
  ClientOptions options;
  options.address = "127.0.0.1:no-such-service";
  options.flush_period = milliseconds(10000);
  options.send_queue_capacity = 2;
  options.lost_report_interval = milliseconds(50);
  options.retry_timeout = milliseconds(60000);
  options.error_log = [&](std::string_view line) {
    // Recorded before blocking, so the line can already be found while the sender is held.
    record(line);
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The ten-second bound ends the hold even if a failed assertion leaves the test before
    // released is set. Once it is set, later reports pass straight through.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  };
  Collector collector(std::move(options));
  auto counter = collector.RegisterCounter(named(std::string(100, 'n')));
  // Sends at least the given number of datagrams. 13 lines take 1365 bytes and a 14th would make
  // 1470, above the limit of 1432, so lines left over from one round add to the next.
  auto fillDatagrams = [&](int datagrams) {
    // Lines of 105 bytes: 13 fit a datagram, the 14th sends them.
    for (int i = 0; i < datagrams * 14; ++i) counter->Add(1, {});
  };
  // Gives the sender its first datagram, whose failed connection brings it into the callback; one
  // line stays in the buffer.
  fillDatagrams(1);
  {
    std::unique_lock lock(mu);
    // Until the sender is known to be held, it could still take datagrams from the queue and the
    // loss would be unpredictable.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
  }
  // Together with the line left over there are 281 lines, enough to close 21 datagrams of 13. The
  // queue takes 2 of them, so the bound of 17 below leaves some slack.
  fillDatagrams(20);
  // Read while the sender is still held and with no further updates to come, so the number in the
  // later report must match it exactly.
  uint64_t lost = collector.client().lost_packets();
  EXPECT_GE(lost, 17u);
  {
    std::lock_guard lock(mu);
    // Set under the mutex so that the callback cannot miss the wake-up between testing the flag
    // and going to sleep.
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(errors.WaitFor("packets lost", milliseconds(3000)));
  EXPECT_EQ(errors.Find("packets lost"),
            "[STATSD] " + std::to_string(lost) + " packets lost (overflow)");
  // rfind with position 0 matches only at the start of the string, which makes this a prefix test.
  EXPECT_EQ(errors.Find("Error connecting").rfind("[STATSD] Error connecting to server: ", 0), 0u);
  collector.Shutdown();
}

// The options are kept apart from the update so that one function can serve metrics with different
// names or labels.
struct StatsdCapCase {
  std::string label;
  CollectorOptions options;
  std::function<void(MetricCollector&, const CollectorOptions&)> update;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument lookup and prints the label in failures instead of
// the raw bytes of the struct.
void PrintTo(const StatsdCapCase& c, std::ostream* os) { *os << c.label; }

class StatsdSeriesCap : public ::testing::TestWithParam<StatsdCapCase> {};

// A cap of 2 tag sets per metric: the aggregator behind StatsD keeps a series
// per tag set, so past the cap new sets go out with "other" and the ones seen
// before keep their own values.
TEST_P(StatsdSeriesCap, SendsFoldedTagsPastTheCap) {
  const StatsdCapCase& c = GetParam();
  testing::UdpReceiver receiver;
  ASSERT_TRUE(receiver.ok());
  Collector collector(optionsFor(receiver, "", milliseconds(10000)),
                      CollectorSettings{.MaxSeriesPerMetric = 2});
  c.update(collector, c.options);
  collector.Shutdown();
  // Waits as in the line tests: first for the expected count, then briefly for a line too many.
  receiver.WaitForLines(c.expected.size(), milliseconds(2000));
  receiver.WaitForLines(c.expected.size() + 1, milliseconds(100));
  EXPECT_THAT(receiver.lines(), ElementsAreArray(c.expected));
}

// With a cap of 2, a and b take both places, so c and d go out as "other". The repeated a and b
// come after the cap was reached and still keep their names: a, b, other, a, other, b.
void countTypes(MetricCollector& m, const CollectorOptions& options) {
  auto counter = m.RegisterCounter(options);
  for (const char* type : {"a", "b", "c", "a", "d", "b"}) counter->Inc({{"record_type", type}});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatsdSeriesCap,
    ::testing::Values(
        StatsdCapCase{"Counter",
                      {"records", "", {"record_type"}},
                      countTypes,
                      {"records,record_type=a:1|c", "records,record_type=b:1|c",
                       "records,record_type=other:1|c", "records,record_type=a:1|c",
                       "records,record_type=other:1|c", "records,record_type=b:1|c"}},
        StatsdCapCase{
            "EachMetricHasItsOwnCap",
            {"records", "", {"record_type"}},
            [](MetricCollector& m, const CollectorOptions& options) {
              // The first metric uses up both of its places. The second still passes c and d, and
              // folds only e, its third set.
              auto first = m.RegisterCounter(options);
              auto second = m.RegisterGauge({"signals", "", {"record_type"}});
              first->Inc({{"record_type", "a"}});
              first->Inc({{"record_type", "b"}});
              second->Set(4, {{"record_type", "c"}});
              second->Set(5, {{"record_type", "d"}});
              second->Set(6, {{"record_type", "e"}});
            },
            {"records,record_type=a:1|c", "records,record_type=b:1|c", "signals,record_type=c:4|g",
             "signals,record_type=d:5|g", "signals,record_type=other:6|g"}},
        StatsdCapCase{
            "TagOrderDoesNotMakeANewSet",
            {"records", "", {"record_type", "vin"}},
            [](MetricCollector& m, const CollectorOptions& options) {
              auto timer = m.RegisterTimer(options);
              timer->Observe(1, {{"record_type", "a"}, {"vin", "1"}});
              // The same two tags in reverse order count as the set already seen, but are sent in
              // the order given. That leaves a place for b, and only the fourth update is folded,
              // in both of its labels.
              timer->Observe(2, {{"vin", "1"}, {"record_type", "a"}});
              timer->Observe(3, {{"record_type", "b"}, {"vin", "1"}});
              timer->Observe(4, {{"record_type", "c"}, {"vin", "2"}});
            },
            {"records,record_type=a,vin=1:1|ms", "records,vin=1,record_type=a:2|ms",
             "records,record_type=b,vin=1:3|ms", "records,record_type=other,vin=other:4|ms"}},
        StatsdCapCase{
            "OnlyDeviceLabelsAreFolded",
            {"acks", "", {"record_type", "dispatcher"}, {"record_type"}},
            [](MetricCollector& m, const CollectorOptions& options) {
              // The last list in the options names record_type alone, so the third set loses that
              // value but keeps dispatcher=logger. Folding a label with few fixed values would
              // lose information without need.
              auto counter = m.RegisterCounter(options);
              counter->Inc({{"record_type", "a"}, {"dispatcher", "kafka"}});
              counter->Inc({{"record_type", "b"}, {"dispatcher", "kafka"}});
              counter->Inc({{"record_type", "c"}, {"dispatcher", "logger"}});
            },
            {"acks,record_type=a,dispatcher=kafka:1|c", "acks,record_type=b,dispatcher=kafka:1|c",
             "acks,record_type=other,dispatcher=logger:1|c"}},
        StatsdCapCase{"MetricsWithoutLabelsAreNotCapped",
                      {"uptime", "", {}},
                      [](MetricCollector& m, const CollectorOptions& options) {
                        auto gauge = m.RegisterGauge(options);
                        // Without labels there is only one series, so repeated updates past the
                        // number 2 go out unchanged.
                        for (int i = 1; i <= 4; ++i) gauge->Set(i, {});
                      },
                      {"uptime:1|g", "uptime:2|g", "uptime:3|g", "uptime:4|g"}}),
    [](const auto& info) { return info.param.label; });

// Racing first updates of distinct tag sets: exactly the cap of them pass as
// given, everything else is folded, and the cap is reported once.
TEST(SeriesCap, ConcurrentNewLabelSetsStayWithinTheCap) {
  std::atomic<int> reached{0};
  // The callback may run on whichever thread reaches the cap, hence the atomic counter.
  SeriesCap cap(50, {}, [&] { reached.fetch_add(1); });
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::mutex mu;
  std::set<std::string> passed;
  int folded = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The result may be a view of the argument, so the array outlives it.
        const Label given[] = {{"id", id}};
        std::vector<Label> scratch;
        LabelsView sent = cap.Admit(LabelsView(given, 1), scratch);
        // The same set again, now from the seen table or folded as before.
        std::vector<Label> again_scratch;
        // Uses a scratch vector of its own, so that building this result cannot disturb the first
        // one before the two are compared.
        LabelsView again = cap.Admit(LabelsView(given, 1), again_scratch);
        // Taken only after both Admit calls, so that the threads really race inside the cap; it
        // guards just passed and folded.
        std::lock_guard lock(mu);
        EXPECT_EQ(sent.begin()->value, again.begin()->value);
        // The ids are digits around a dash, such as "3-17", so none of them can be mistaken for
        // the folded value.
        if (sent.begin()->value == "other") {
          ++folded;
        } else {
          EXPECT_EQ(sent.begin()->value, id);
          passed.insert(id);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.size(), 50u);
  // 800 distinct ids compete for 50 places, which leaves 750 folded.
  EXPECT_EQ(folded, kThreads * kPerThread - 50);
  EXPECT_EQ(reached.load(), 1);
}

TEST(FormatDuration, WritesDurationsAsOperatorsReadThem) {
  using namespace std::chrono;
  // Below one second the largest fitting unit is used, with a decimal fraction if needed: 2500 ns
  // is "2.5µs". From a minute upwards the smaller units are written out even when they are zero,
  // so two hours read "2h0m0s". A negative duration gets a leading minus.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},         {nanoseconds(15), "15ns"},    {microseconds(1500), "1.5ms"},
      {nanoseconds(2500), "2.5µs"},   {milliseconds(100), "100ms"}, {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},   {seconds(90), "1m30s"},       {hours(2), "2h0m0s"},
      {-milliseconds(100), "-100ms"},
  };
  for (const auto& [duration, text] : cases) {
    // The raw count is added to the failure message, since the cases are given in different units.
    EXPECT_EQ(FormatDuration(duration), text) << duration.count() << "ns";
  }
}

}  // namespace
}  // namespace lumatrace::metrics::adapter::statsd
