/*
 * Tests the Prometheus adapter from single updates up to the served text. A Collector registers
 * metric families in a Registry, the handles it returns update series held by a MetricVec, and
 * Expose renders them as exposition text, which the tests compare whole, search with sample() or
 * pass to promtool. Most arithmetic and refusal tests use a private Registry, so exact text can be
 * expected; those on process and scrape metrics need the default one, whose state is shared by the
 * whole process. Further tests drive MetricVec directly to check series identity, label checks and
 * the cap on the number of series.
 */
#include "metrics/adapter/prometheus/prometheus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/adapter/prometheus/registry.h"
#include "support/process.h"

namespace lumatrace::metrics::adapter::prometheus {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A status of -1 means that promtool gave no exit code: the pipe could not be opened, or the
// command did not exit normally.
struct PromtoolResult {
  int status = -1;
  std::string output;
};

// Feeds the exposition to `promtool check metrics` on its standard input,
// which parses it and lints it (HELP present, counter suffixes, ...).
PromtoolResult promtoolCheck(const std::string& exposition) {
  lumatrace::testing::TempDir dir;
  const auto path = dir / "exposition.txt";
  lumatrace::testing::WriteFile(path, exposition);
  PromtoolResult result;
  // Standard error is merged into the pipe, so lint messages and parse errors both end up in
  // output.
  const std::string command = "/usr/bin/promtool check metrics < " + path.string() + " 2>&1";
  // The pipe is read to its end before pclose, so a long report cannot block the child on a full
  // pipe.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) result.output.append(buf, n);
    // pclose returns a wait status, not an exit code; WEXITSTATUS has a meaning only when
    // WIFEXITED holds.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// The value of the first sample line that starts with `series` and a space.
std::optional<double> sample(const std::string& exposition, const std::string& series) {
  size_t pos = 0;
  while (pos < exposition.size()) {
    size_t end = exposition.find('\n', pos);
    // A last line without a newline still counts: end becomes the size, and pos then moves past it
    // and ends the loop.
    if (end == std::string::npos) end = exposition.size();
    std::string line = exposition.substr(pos, end - pos);
    // The added space makes the match cover the whole series name. Looking for "requests_total"
    // skips both "requests_total_x 1" and "requests_total{code=\"200\"} 4", so labelled series
    // must be given with their braces, labels in the order of the exposition.
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

TEST(PrometheusExposition, WritesFamiliesSortedWithHelpTypeAndSamples) {
  Registry registry;
  Collector collector(registry);
  auto requests =
      collector.RegisterCounter({"requests_total", "Requests served.", {"method", "code"}});
  // This series and the Add(3) below it are the same one, giving 1 + 3 = 4. The 500 series gets
  // its labels in another order and stays apart at 2.
  requests->Inc({{"method", "get"}, {"code", "200"}});
  requests->Add(2, {{"code", "500"}, {"method", "get"}});
  requests->Add(3, {{"method", "get"}, {"code", "200"}});
  auto temperature = collector.RegisterGauge({"temperature", "Current temperature.", {}});
  temperature->Set(-3, {});
  auto latency = collector.RegisterTimer({"latency_ms", "Handling time.", {"route"}});
  latency->Observe(10, {{"route", "/b"}});
  latency->Observe(5, {{"route", "/b"}});
  latency->Observe(1, {{"route", "/a"}});
  // A labelled or unlabelled family with no update has no series, and is then left out entirely,
  // HELP and TYPE lines included.
  collector.RegisterCounter({"unused_total", "Never updated.", {}});

  // The whole text is compared, so order matters: families by name, series by label values, and
  // labels by name, which puts code before method although method was registered first. Route /b
  // shows 10 + 5 = 15 over 2 observations.
  EXPECT_EQ(registry.Expose(),
            "# HELP latency_ms Handling time.\n"
            "# TYPE latency_ms summary\n"
            "latency_ms_sum{route=\"/a\"} 1\n"
            "latency_ms_count{route=\"/a\"} 1\n"
            "latency_ms_sum{route=\"/b\"} 15\n"
            "latency_ms_count{route=\"/b\"} 2\n"
            "# HELP requests_total Requests served.\n"
            "# TYPE requests_total counter\n"
            "requests_total{code=\"200\",method=\"get\"} 4\n"
            "requests_total{code=\"500\",method=\"get\"} 2\n"
            "# HELP temperature Current temperature.\n"
            "# TYPE temperature gauge\n"
            "temperature -3\n");
}

TEST(PrometheusExposition, DefaultRegistryPassesPromtoolWithEscapesAndSummaries) {
  // Without an argument the collector registers in Registry::Default(), next to the process
  // metrics.
  Collector collector;
  auto events = collector.RegisterCounter(
      {"lt_promtool_events_total", "Events, with a backslash \\ and\na newline.", {"path"}});
  events->Inc({{"path", "a\\b"}});
  events->Inc({{"path", "say \"hi\""}});
  events->Inc({{"path", "two\nlines"}});
  events->Inc({{"path", "caf\xC3\xA9"}});
  collector.RegisterGauge({"lt_promtool_queue_depth", "Queued items.", {}})->Set(12, {});
  collector.RegisterTimer({"lt_promtool_handling_seconds", "Handling time.", {"stage"}})
      ->Observe(40, {{"stage", "decode"}});

  std::string text = Registry::Default().Expose();
  // HELP text gets its backslash doubled and its newline written as a backslash and an n, so that
  // it stays on one line. Label values need the same and also escaped quotes.
  EXPECT_THAT(text, HasSubstr("# HELP lt_promtool_events_total Events, with a backslash \\\\ "
                              "and\\na newline.\n"));
  EXPECT_THAT(text, HasSubstr("lt_promtool_events_total{path=\"a\\\\b\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("lt_promtool_events_total{path=\"say \\\"hi\\\"\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("lt_promtool_events_total{path=\"two\\nlines\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("lt_promtool_events_total{path=\"caf\xC3\xA9\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE lt_promtool_handling_seconds summary\n"
                              "lt_promtool_handling_seconds_sum{stage=\"decode\"} 40\n"
                              "lt_promtool_handling_seconds_count{stage=\"decode\"} 1\n"));
  // Timers are exposed as summaries with a sum and a count only, without quantile series.
  EXPECT_THAT(text, Not(HasSubstr("quantile")));

  PromtoolResult check = promtoolCheck(text);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;
  // Lint remarks would show up here, so empty output is a stricter demand than exit status 0.
  EXPECT_EQ(check.output, "");

  // Shutdown takes out this collector's three families and leaves the process metrics, so the text
  // that remains must still pass promtool.
  collector.Shutdown();
  std::string after = Registry::Default().Expose();
  EXPECT_THAT(after, Not(HasSubstr("lt_promtool_")));
  EXPECT_THAT(after, HasSubstr("process_open_fds"));
  check = promtoolCheck(after);
  EXPECT_EQ(check.status, 0) << check.output;
}

TEST(PrometheusExposition, ProcessMetricsReflectTheProcess) {
  std::string text = Registry::Default().Expose();
  const std::pair<std::string, std::string> families[] = {
      {"process_cpu_seconds_total", "counter"},
      {"process_max_fds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
  };
  for (const auto& [name, type] : families) {
    EXPECT_THAT(text, HasSubstr("# TYPE " + name + " " + type + "\n"));
    EXPECT_TRUE(sample(text, name).has_value()) << name;
  }
  // time() cuts off the fraction of a second, so the start time gets one second of slack.
  double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(*sample(text, "process_start_time_seconds"), now + 1);
  EXPECT_GT(*sample(text, "process_start_time_seconds"), now - 24 * 3600);
  EXPECT_GT(*sample(text, "process_resident_memory_bytes"), 1e5);
  EXPECT_GE(*sample(text, "process_virtual_memory_bytes"),
            *sample(text, "process_resident_memory_bytes"));
  EXPECT_GE(*sample(text, "process_cpu_seconds_total"), 0);

  // The count taken at the start of the test is the baseline. Three more open descriptors must
  // raise it by exactly 3, which shows that the value is read anew on each exposition.
  double before = *sample(text, "process_open_fds");
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  double during = *sample(Registry::Default().Expose(), "process_open_fds");
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(during, before + 3);
}

TEST(PrometheusExposition, ScrapesCountThemselves) {
  std::string first = ServeScrape();
  std::string second = ServeScrape();
  // The scrape being served is in flight; it is counted once it is done.
  EXPECT_EQ(sample(first, "promhttp_metric_handler_requests_in_flight"), 1);
  // The total is compared with its own earlier value because other tests in the process may have
  // served scrapes too. The first text does not count its own scrape; the second one does, hence
  // before + 1.
  double before = *sample(first, "promhttp_metric_handler_requests_total{code=\"200\"}");
  EXPECT_EQ(sample(second, "promhttp_metric_handler_requests_total{code=\"200\"}"), before + 1);
  // The error codes are present with value 0 before any such response; a missing series would give
  // nullopt and fail the comparison.
  EXPECT_EQ(sample(second, "promhttp_metric_handler_requests_total{code=\"500\"}"), 0);
  EXPECT_EQ(sample(second, "promhttp_metric_handler_requests_total{code=\"503\"}"), 0);
  EXPECT_THAT(second, HasSubstr("process_open_fds"));
  PromtoolResult check = promtoolCheck(second);
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output, "");
}

TEST(PrometheusExposition, ShutdownRemovesOnlyItsOwnMetricsOnce) {
  Registry registry;
  // Both collectors share one registry, so the test can tell removing one collector's metrics from
  // clearing the registry.
  Collector first(registry);
  Collector second(registry);
  auto a = first.RegisterCounter({"first_total", "From the first.", {}});
  auto b = second.RegisterGauge({"second_level", "From the second.", {}});
  a->Inc({});
  b->Set(1, {});
  first.Shutdown();
  // A second Shutdown must be harmless and must leave the other collector's gauge in place.
  first.Shutdown();
  // A handle stays usable after its collector is shut down.
  a->Inc({});
  std::string text = registry.Expose();
  EXPECT_THAT(text, Not(HasSubstr("first_total")));
  EXPECT_THAT(text, HasSubstr("second_level 1\n"));
  // The name is free again.
  first.RegisterCounter({"first_total", "Again.", {}})->Inc({});
  // The value is 1 and not 3, so the new registration starts a fresh series instead of taking over
  // the two increments made through the old handle.
  EXPECT_THAT(registry.Expose(), HasSubstr("first_total 1\n"));
}

TEST(PrometheusUpdates, GaugeAndCounterArithmetic) {
  Registry registry;
  Collector collector(registry);
  auto gauge = collector.RegisterGauge({"level", "", {}});
  gauge->Set(10, {});
  gauge->Add(5, {});
  gauge->Sub(20, {});
  gauge->Inc({});
  // Subtracting a negative amount adds: 10 + 5 - 20 + 1 + 2 = -2.
  gauge->Sub(-2, {});
  auto counter = collector.RegisterCounter({"count_total", "", {}});
  counter->Add(0, {});
  counter->Add(7, {});
  counter->Add(-3, {});  // ignored: a counter never goes down
  counter->Inc({});
  std::string text = registry.Expose();
  EXPECT_EQ(sample(text, "level"), -2);
  // The zero changes nothing and the -3 is dropped, leaving 7 + 1 = 8.
  EXPECT_EQ(sample(text, "count_total"), 8);
}

TEST(PrometheusUpdates, LabelOrderDoesNotMatterButValuesDo) {
  MetricVec vec(MetricType::kCounter, "x_total", "", {"a", "b"});
  // With returns a reference to the stored series, so comparing addresses tells whether two label
  // sets lead to the same one.
  Series& ab = vec.With({{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(&vec.With({{"b", "2"}, {"a", "1"}}), &ab);
  EXPECT_NE(&vec.With({{"a", "2"}, {"b", "1"}}), &ab);
  // Values are compared whole, not as a concatenation.
  EXPECT_NE(&vec.With({{"a", "12"}, {"b", ""}}), &vec.With({{"a", "1"}, {"b", "2"}}));
  EXPECT_NE(&vec.With({{"a", "12"}, {"b", ""}}), &vec.With({{"a", ""}, {"b", "12"}}));
}

TEST(PrometheusUpdates, SeriesSurviveIndexGrowth) {
  constexpr int kSeries = 5000;
  // The cap equals the number of ids, so each id gets its own series and none is folded.
  MetricVec vec(MetricType::kCounter, "grow_total", "", {"id"}, SeriesLimit{.max_series = kSeries});
  std::vector<Series*> first(kSeries);
  for (int i = 0; i < kSeries; ++i) {
    std::string id = std::to_string(i);
    first[i] = &vec.With({{"id", id}});
    // Each series is marked with its own index, so the second loop can also detect a mix-up of
    // values.
    first[i]->value.fetch_add(i);
  }
  for (int i = 0; i < kSeries; ++i) {
    std::string id = std::to_string(i);
    Series& again = vec.With({{"id", id}});
    // The pointers were taken while the index was still growing. They must stay valid, since
    // callers hold references to a series while other series are being added. The id strings are
    // built anew here, so the lookup has to match by content.
    ASSERT_EQ(&again, first[i]) << i;
    ASSERT_EQ(again.value.load(), i);
  }
}

TEST(PrometheusUpdates, ConcurrentUpdatesAndSeriesCreationLoseNothing) {
  Registry registry;
  Collector collector(registry);
  auto counter = collector.RegisterCounter({"hits_total", "", {"key"}});
  auto timer = collector.RegisterTimer({"work", "", {"key"}});
  constexpr int kThreads = 8;
  constexpr int kKeys = 64;
  // A multiple of kKeys, so that every key gets the same share.
  constexpr int kPerThread = kKeys * 300;
  std::vector<std::string> keys;
  for (int k = 0; k < kKeys; ++k) keys.push_back(fmt::format("k{}", k));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads start; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The shift by 7 per thread starts the threads on different keys, so creating series and
        // updating existing ones overlap. Over 19200 steps each thread still visits each of the 64
        // keys 300 times.
        const std::string& key = keys[(i + t * 7) % kKeys];
        counter->Inc({{"key", key}});
        timer->Observe(2, {{"key", key}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string text = registry.Expose();
  // 8 * 19200 / 64 = 2400 updates per key; with observations of 2 the sum is 4800.
  constexpr double kEach = kThreads * kPerThread / kKeys;
  for (const std::string& key : keys) {
    EXPECT_EQ(sample(text, "hits_total{key=\"" + key + "\"}"), kEach) << key;
    EXPECT_EQ(sample(text, "work_count{key=\"" + key + "\"}"), kEach) << key;
    EXPECT_EQ(sample(text, "work_sum{key=\"" + key + "\"}"), 2 * kEach) << key;
  }
}

TEST(PrometheusText, FormatValue) {
  // Negative zero loses its sign, and 1234567 and 1767071339.57 keep all their digits instead of
  // being rounded to six significant ones. Very small and very large values use an exponent, and
  // the non-finite ones take the spellings of the exposition format.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1234567, "1234567"},
      {0.5, "0.5"},
      {1767071339.57, "1767071339.57"},
      {1e-7, "1e-07"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatValue(value), text) << value;
}

TEST(PrometheusText, Escapes) {
  // A tab passes through unchanged; only backslash, quote and newline are rewritten here. HELP
  // text, below, keeps its quotes as they are.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd\te"), "a\\\\b\\\"c\\nd\te");
  EXPECT_EQ(EscapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
  // Bytes that are not UTF-8 (a lone continuation byte, a truncated
  // sequence, an overlong form) become U+FFFD; valid sequences pass.
  EXPECT_EQ(EscapeLabelValue("x\x80y"), "x\xEF\xBF\xBDy");
  // Each byte of a broken sequence is replaced on its own: the two bytes of the truncated sequence
  // give two U+FFFD, as do the two of the overlong form.
  EXPECT_EQ(EscapeLabelValue("x\xE2\x82"), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(EscapeLabelValue("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(EscapeLabelValue("\xE2\x82\xAC \xF0\x9F\x9A\x97"), "\xE2\x82\xAC \xF0\x9F\x9A\x97");
}

TEST(PrometheusText, NameValidation) {
  for (const char* name : {"a", "_a", ":a", "a1:b_c", "process_open_fds"}) {
    EXPECT_TRUE(IsValidMetricName(name)) << name;
  }
  // The colon is accepted in metric names but refused in label names further down. The accented
  // letter fails because only ASCII letters are allowed.
  for (const char* name : {"", "1a", "a-b", "a b", "é"}) {
    EXPECT_FALSE(IsValidMetricName(name)) << name;
  }
  for (const char* name : {"a", "_a", "record_type", "A9"}) {
    EXPECT_TRUE(IsValidLabelName(name)) << name;
  }
  for (const char* name : {"", "1a", "a:b", "a-b"}) EXPECT_FALSE(IsValidLabelName(name)) << name;
}

// An input for a refused metric and the exact message expected for it.
struct BadMetric {
  MetricType type;
  std::string name;
  std::vector<std::string> labels;
  std::string error;
};

TEST(PrometheusRefusals, BadNamesAreErrorValues) {
  // The summary case is refused for the label quantile, which that type reserves. The last case
  // repeats one name 17 times yet reports the number of labels, so the limit of 16 is tested
  // before duplicates.
  const BadMetric cases[] = {
      {MetricType::kCounter, "bad-name", {}, "\"bad-name\" is not a valid metric name"},
      {MetricType::kCounter, "", {}, "\"\" is not a valid metric name"},
      {MetricType::kGauge,
       "ok",
       {"__reserved"},
       "\"__reserved\" is not a valid label name for metric \"ok\""},
      {MetricType::kGauge, "ok", {"a-b"}, "\"a-b\" is not a valid label name for metric \"ok\""},
      {MetricType::kGauge, "ok", {"a", "b", "a"}, "duplicate label name \"a\" for metric \"ok\""},
      {MetricType::kSummary,
       "ok",
       {"quantile"},
       "\"quantile\" is not allowed as label name in summary \"ok\""},
      {MetricType::kGauge, "ok", std::vector<std::string>(17, "l"),
       "metric \"ok\" has 17 label names, at most 16 are supported"},
  };
  for (const BadMetric& c : cases) {
    SCOPED_TRACE(c.error);
    // Check and New must give the same message, and New must hand out no object along with an
    // error.
    EXPECT_EQ(MetricVec::Check(c.type, c.name, c.labels).message(), c.error);
    auto made = MetricVec::New(c.type, c.name, "", c.labels);
    EXPECT_EQ(made.err.message(), c.error);
    EXPECT_EQ(made.value, nullptr);
  }
  EXPECT_TRUE(MetricVec::Check(MetricType::kSummary, "ok", {"a", "b"}).ok());
  // Device labels must be among the metric's own labels; the names alone are valid here, so the
  // refusal comes from the limit.
  EXPECT_EQ(MetricVec::New(MetricType::kCounter, "ok_total", "", {"a"},
                           SeriesLimit{.device_labels = {"b"}})
                .err.message(),
            "device label \"b\" is not a label of metric \"ok_total\"");
}

// A refused registration leaves the registry as it was and hands out a
// handle that takes every update without effect.
TEST(PrometheusRefusals, RefusedRegistrationsGiveHandlesThatDoNothing) {
  Registry registry;
  Collector collector(registry);
  auto first = collector.RegisterCounter({"dup_total", "The first.", {}});
  first->Inc({});
  // The name alone decides on a duplicate: the gauge has another type and other labels and is
  // still refused.
  auto duplicate = collector.RegisterGauge({"dup_total", "", {"x"}});
  auto bad = collector.RegisterCounter({"bad-name", "", {}});
  auto bad_timer = collector.RegisterTimer({"lat", "", {"quantile"}});
  // A refused registration still returns a handle, so callers can update it without a null check.
  ASSERT_NE(duplicate, nullptr);
  ASSERT_NE(bad, nullptr);
  ASSERT_NE(bad_timer, nullptr);
  duplicate->Set(42, {{"x", "1"}});
  bad->Add(5, {});
  bad_timer->Observe(3, {{"quantile", "0.5"}});
  first->Inc({});
  // The first counter still works after the refusals, giving 2, and neither the refused names nor
  // the value 42 leave a trace in the text.
  EXPECT_EQ(registry.Expose(),
            "# HELP dup_total The first.\n"
            "# TYPE dup_total counter\n"
            "dup_total 2\n");

  // The registry itself also refuses a taken name, here one that the default registry holds from
  // the start, and returns an error value.
  EXPECT_EQ(Registry::Default()
                .Register(std::make_shared<MetricVec>(MetricType::kGauge, "process_open_fds", "",
                                                      std::vector<std::string>{}))
                .message(),
            "duplicate metrics collector registration attempted: \"process_open_fds\" is "
            "already registered");
}

TEST(PrometheusRefusals, UpdatesWithOtherLabelNamesAreDroppedAndReportedOnce) {
  std::vector<std::string> reports;
  SeriesLimit limit;
  // The callback writes to the local vector by reference, so reports must outlive vec; it does,
  // being declared first.
  limit.update_refused = [&](const MetricVec& vec, const Error& err) {
    reports.push_back(vec.name() + ": " + err.message());
  };
  MetricVec vec(MetricType::kCounter, "typed_total", "", {"record_type", "vin"}, limit);
  // Too few labels, too many, a name differing in case, a repeated name with the right count, and
  // none at all. The count alone would not catch the third and fourth.
  const std::vector<std::vector<Label>> wrong = {
      {{"record_type", "V"}},
      {{"record_type", "V"}, {"vin", "x"}, {"extra", "y"}},
      {{"record_type", "V"}, {"VIN", "x"}},
      {{"record_type", "V"}, {"record_type", "x"}},
      {},
  };
  for (const auto& labels : wrong) {
    // With returns a series to write to even for refused labels, so the caller adds without
    // checking; the additions must not appear in the exposition.
    vec.With(Labels(labels.data(), labels.size())).value.fetch_add(1);
  }
  vec.With({{"vin", "x"}, {"record_type", "V"}}).value.fetch_add(1);
  std::vector<std::pair<std::string, std::string>> families;
  vec.Collect(families);
  ASSERT_EQ(families.size(), 1u);
  // Only the one valid update is visible. With empty help text the HELP line remains and ends in a
  // space.
  EXPECT_EQ(families[0].second,
            "# HELP typed_total \n"
            "# TYPE typed_total counter\n"
            "typed_total{record_type=\"V\",vin=\"x\"} 1\n");
  // Five updates are refused, but only the first one is reported, so a faulty caller cannot flood
  // the log through this callback.
  EXPECT_THAT(reports, ::testing::ElementsAre(
                           "typed_total: inconsistent label names for metric \"typed_total\": got "
                           "[record_type], registered with [record_type, vin]"));
}

struct CapCase {
  std::string label;
  std::vector<std::string> label_names;
  std::vector<std::string> device_labels;
  // Each update adds 1 to the series of these values (in label_names order).
  std::vector<std::vector<std::string>> updates;
  std::vector<std::string> samples;  // the exposition's sample lines
};

// Makes GoogleTest print the case by its label instead of dumping its bytes.
void PrintTo(const CapCase& c, std::ostream* os) { *os << c.label; }

class PrometheusSeriesCap : public ::testing::TestWithParam<CapCase> {};

// A cap of 3: three label sets count as given, later new ones are folded,
// and the sets seen before the cap keep counting after it.
TEST_P(PrometheusSeriesCap, FoldsNewLabelSetsPastTheCap) {
  const CapCase& c = GetParam();
  int reached = 0;
  // The limit applies to the sets counted as given; folded series come on top of these 3.
  SeriesLimit limit{.max_series = 3, .device_labels = c.device_labels};
  limit.cap_reached = [&](const MetricVec& vec) {
    EXPECT_EQ(vec.max_series(), 3u);
    ++reached;
  };
  auto made =
      MetricVec::New(MetricType::kCounter, "records_total", "", c.label_names, std::move(limit));
  ASSERT_TRUE(made.ok()) << made.err.message();
  MetricVec& vec = *made.value;
  for (const auto& values : c.updates) {
    // The labels are paired by position, so a row of values must not be longer than label_names.
    std::vector<Label> labels;
    for (size_t i = 0; i < values.size(); ++i) labels.push_back({c.label_names[i], values[i]});
    vec.With(Labels(labels.data(), labels.size())).value.fetch_add(1);
  }
  std::vector<std::pair<std::string, std::string>> families;
  vec.Collect(families);
  ASSERT_EQ(families.size(), 1u);
  std::vector<std::string> samples;
  std::istringstream lines(families[0].second);
  for (std::string line; std::getline(lines, line);) {
    // HELP and TYPE lines are skipped, which leaves the samples in the order of the exposition,
    // the order ElementsAreArray compares.
    if (!line.starts_with("#")) samples.push_back(line);
  }
  EXPECT_THAT(samples, ::testing::ElementsAreArray(c.samples));
  // Whether folding is expected is read from the expected samples. Filling the cap exactly does
  // not trigger the callback: the first case has three sets and expects 0 calls. The first set
  // beyond the cap triggers it, and later ones do not repeat it.
  bool folded = std::any_of(c.samples.begin(), c.samples.end(),
                            [](const std::string& s) { return s.find("other") != s.npos; });
  EXPECT_EQ(reached, folded ? 1 : 0);
}

// In the second case d, e and d again go to "other", giving 3. With record_type as the only device
// label, dispatcher keeps its value, so d and f share the kafka series while e gets one under
// logger: five series with a cap of 3. With no device labels declared, d and e fold into one
// series. The closing lambda names the instances by label, so labels must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrometheusSeriesCap,
    ::testing::Values(
        CapCase{"UnderTheCapNothingIsFolded",
                {"record_type"},
                {},
                {{"a"}, {"b"}, {"c"}, {"a"}},
                {"records_total{record_type=\"a\"} 2", "records_total{record_type=\"b\"} 1",
                 "records_total{record_type=\"c\"} 1"}},
        CapCase{"NewSetsPastTheCapShareOther",
                {"record_type"},
                {},
                {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"a"}, {"c"}, {"d"}},
                {"records_total{record_type=\"a\"} 2", "records_total{record_type=\"b\"} 1",
                 "records_total{record_type=\"c\"} 2", "records_total{record_type=\"other\"} 3"}},
        CapCase{"OnlyDeviceLabelsAreFolded",
                {"record_type", "dispatcher"},
                {"record_type"},
                {{"a", "kafka"},
                 {"b", "kafka"},
                 {"c", "kafka"},
                 {"d", "kafka"},
                 {"e", "logger"},
                 {"f", "kafka"}},
                {"records_total{dispatcher=\"kafka\",record_type=\"a\"} 1",
                 "records_total{dispatcher=\"kafka\",record_type=\"b\"} 1",
                 "records_total{dispatcher=\"kafka\",record_type=\"c\"} 1",
                 "records_total{dispatcher=\"kafka\",record_type=\"other\"} 2",
                 "records_total{dispatcher=\"logger\",record_type=\"other\"} 1"}},
        CapCase{"WithoutDeclaredDeviceLabelsEveryValueIsFolded",
                {"record_type", "dispatcher"},
                {},
                {{"a", "kafka"}, {"b", "kafka"}, {"c", "kafka"}, {"d", "kafka"}, {"e", "logger"}},
                {"records_total{dispatcher=\"kafka\",record_type=\"a\"} 1",
                 "records_total{dispatcher=\"kafka\",record_type=\"b\"} 1",
                 "records_total{dispatcher=\"kafka\",record_type=\"c\"} 1",
                 "records_total{dispatcher=\"other\",record_type=\"other\"} 2"}}),
    [](const ::testing::TestParamInfo<CapCase>& info) { return info.param.label; });

// Racing first updates of distinct label sets: exactly the cap of them get a
// series of their own and the rest share one folded series.
TEST(PrometheusSeriesCapRace, ConcurrentNewLabelSetsStayWithinTheCap) {
  // Atomic because the callback may run on any of the updating threads.
  std::atomic<int> reached{0};
  SeriesLimit limit{.max_series = 50};
  limit.cap_reached = [&](const MetricVec&) { reached.fetch_add(1); };
  MetricVec vec(MetricType::kCounter, "race_total", "", {"id"}, std::move(limit));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and loop index together make each of the 800 ids unique, so each update is the
        // first for its label set.
        std::string id = fmt::format("{}-{}", t, i);
        vec.With({{"id", id}}).value.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::pair<std::string, std::string>> families;
  vec.Collect(families);
  const std::string& text = families.at(0).second;
  // Two newlines belong to HELP and TYPE; what remains is 50 series of their own plus the folded
  // one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') - 2, 51) << text;
  // Which 50 ids win depends on timing, but the rest is fixed: 800 - 50 = 750 updates in the
  // shared series, none lost.
  EXPECT_EQ(sample(text, "race_total{id=\"other\"}"), kThreads * kPerThread - 50);
  EXPECT_EQ(reached.load(), 1);
}

}  // namespace
}  // namespace lumatrace::metrics::adapter::prometheus
