// The operator listeners of the real binary: status, metrics (checked by
// promtool and scraped by a real Prometheus server) and the usage report
// pushed to StatsD.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "monitored_server.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kLoopback = "127.0.0.1";
// Any address of 127/8 reaches the loopback interface, but a socket bound to
// 127.0.0.1 alone does not accept it: the way to tell "loopback only" from
// "every interface" without a second network interface.
const std::string kOtherLoopback = "127.0.0.2";

// Unpacks a complete gzip body in pieces of up to 16 KiB. Returns the text only when inflate
// reaches the end of the stream; a truncated, corrupt or empty input gives "", so a later search
// in the result fails.
std::string gunzip(const std::string& packed) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib expect a gzip header and trailer. A
  // bare zlib or raw deflate body is therefore rejected, which proves the encoding as well as the
  // content.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  char buf[16384];
  int rc = Z_OK;
  // Z_OK means the call made progress and the stream goes on. When the input runs out early,
  // inflate can make no progress and returns Z_BUF_ERROR, so the loop also ends on truncated data.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced: with 6384
    // bytes left of 16384, 10000 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

// The value of an unlabelled sample in a text exposition; -1 when absent.
double sampleValue(const std::string& exposition, const std::string& name) {
  std::smatch m;
  // `name` goes into the pattern unescaped, so a caller that passes labels must escape the braces.
  // Tying the name to a line start keeps "# TYPE num_tasks gauge" from being taken for the sample
  // "num_tasks 7".
  if (!std::regex_search(exposition, m, std::regex("(^|\n)" + name + " ([^\n]+)"))) return -1;
  // Group 1 is only the line start; group 2 holds the rest of the line after the space, which is
  // the value.
  return std::stod(m[2]);
}

TEST(StatusListener, AnswersOkOnEveryInterfaceAndNotFoundElsewhere) {
  uint16_t statusPort = FreeLoopbackPort();
  MonitoredServer server({{"status_port", statusPort}});
  ASSERT_TRUE(server.StartListening()) << server.Log();
  ASSERT_TRUE(server.WaitForLog("\"status_server_configured\"")) << server.Log();

  struct Case {
    std::string ip, method, target;
    int status;
    std::string body;
  };
  // The path must match exactly while the method does not matter: POST and DELETE get the same
  // "ok" as GET, but a trailing slash gives 404. The /metrics row checks that this port does not
  // serve the metrics too.
  const Case cases[] = {
      {kLoopback, "GET", "/status", 200, "ok"},
      {kOtherLoopback, "GET", "/status", 200, "ok"},
      {kLoopback, "POST", "/status", 200, "ok"},
      {kLoopback, "DELETE", "/status", 200, "ok"},
      {kLoopback, "GET", "/status/", 404, "404 page not found"},
      {kLoopback, "GET", "/", 404, "404 page not found"},
      {kLoopback, "GET", "/metrics", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.method + " " + c.target);
    std::optional<HttpReply> reply;
    // The listener task starts once the main loop runs; give it a moment.
    ASSERT_TRUE(WaitFor(
        [&] { return (reply = HttpRequest(c.ip, statusPort, c.method, c.target)).has_value(); },
        milliseconds(5000)));
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
  }
}

// The status listener is reachable by anyone; its clean-path redirect must
// not let a request write headers or markup into the answer.
TEST(StatusListener, RedirectsWithoutEchoingHostileBytes) {
  uint16_t statusPort = FreeLoopbackPort();
  MonitoredServer server({{"status_port", statusPort}});
  ASSERT_TRUE(server.StartListening()) << server.Log();
  ASSERT_TRUE(server.WaitForLog("\"status_server_configured\"")) << server.Log();

  struct Case {
    std::string target, location;
  };
  // The "/./" segment makes each path unclean and so triggers the redirect. The expected locations
  // keep line breaks, quotes and angle brackets percent-encoded, with %0d%0a coming back as
  // %0D%0A, and the last row shows that the query survives the cleaning.
  const Case cases[] = {
      {"/./x%0d%0aSet-Cookie:%20pwned=1", "/x%0D%0ASet-Cookie:%20pwned=1"},
      {"/./%22%3E%3Cscript%3E", "/%22%3E%3Cscript%3E"},
      {"/./status?a=1", "/status?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<HttpReply> reply;
    ASSERT_TRUE(WaitFor(
        [&] { return (reply = HttpRequest(kLoopback, statusPort, "GET", c.target)).has_value(); },
        milliseconds(5000)));
    EXPECT_EQ(reply->status, 301);
    // If the encoded line break were written out raw, the rest of the target would start a header
    // line of its own, and the client would list it here under its lower-case name.
    EXPECT_EQ(reply->headers.count("set-cookie"), 0u);
    EXPECT_EQ(reply->headers["location"], c.location);
    // The same encoded location stands inside the href, where a decoded quote would end the
    // attribute and let markup follow.
    EXPECT_EQ(reply->body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
  }
}

// Port 0 has to act as "no status listener", so the message that the other status tests wait for
// must not be in the log.
TEST(StatusListener, AbsentWithoutPort) {
  MonitoredServer server({{"status_port", 0}});
  ASSERT_TRUE(server.StartListening()) << server.Log();
  EXPECT_EQ(server.Log().find("status_server_configured"), std::string::npos) << server.Log();
}

// A listener whose port is taken logs its own failure once, and the server
// goes on serving everything else.
TEST(OperatorListeners, PortInUseLeavesTheRestServing) {
  struct Case {
    const char* name;
    const char* failure;
    // Gives the taken port to the listener under test and the free one to a different listener, so
    // one server shows both the failure and the service that goes on.
    std::function<boost::json::object(uint16_t held, uint16_t free)> config;
    // The listener that must still serve, at the free port.
    std::string target;
  };
  const Case cases[] = {
      {"status", "\"msg\":\"status\"",
       [](uint16_t held, uint16_t free) {
         return boost::json::object{{"status_port", held},
                                    {"monitoring", {{"prometheus_metrics_port", free}}}};
       },
       "/metrics"},
      {"metrics", "\"msg\":\"metrics_server_err\"",
       [](uint16_t held, uint16_t free) {
         return boost::json::object{{"status_port", free},
                                    {"monitoring", {{"prometheus_metrics_port", held}}}};
       },
       "/status"},
      {"profiler", "\"msg\":\"profiler_listen_error\"",
       [](uint16_t held, uint16_t free) {
         return boost::json::object{
             {"monitoring", {{"profiler_port", held}, {"prometheus_metrics_port", free}}}};
       },
       "/metrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPort held;
    // Port 0 means the holder could not bind or listen; the case would then prove nothing.
    ASSERT_NE(held.port(), 0);
    uint16_t free = FreeLoopbackPort();
    MonitoredServer server(c.config(held.port(), free));
    ASSERT_TRUE(server.StartListening()) << server.Log();
    ASSERT_TRUE(server.WaitForLog(c.failure)) << server.Log();
    EXPECT_NE(server.Log().find("address already in use"), std::string::npos) << server.Log();
    std::optional<HttpReply> reply;
    ASSERT_TRUE(
        WaitFor([&] { return (reply = HttpRequest(kLoopback, free, "GET", c.target)).has_value(); },
                milliseconds(5000)))
        << server.Log();
    EXPECT_EQ(reply->status, 200);
    // Asked last, after the failure was logged and the other listener answered, to show that the
    // failed bind did not end the process.
    EXPECT_TRUE(server.process->Running());
  }
}

TEST(MetricsListener, BindsTheConfiguredHostOrLoopback) {
  struct Case {
    const char* host;  // null: not configured
    std::string served, refused;
  };
  const Case cases[] = {{nullptr, kLoopback, kOtherLoopback},
                        {"127.0.0.2", kOtherLoopback, kLoopback}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "default");
    uint16_t metricsPort = FreeLoopbackPort();
    boost::json::object monitoring{{"prometheus_metrics_port", metricsPort}};
    // The key is left out for the null case, not set to an empty value, so that the server's own
    // default is what gets tested.
    if (c.host) monitoring["prometheus_metrics_host"] = c.host;
    MonitoredServer server({{"monitoring", monitoring}});
    ASSERT_TRUE(server.StartListening()) << server.Log();
    std::optional<HttpReply> reply;
    ASSERT_TRUE(WaitFor(
        [&] { return (reply = HttpRequest(c.served, metricsPort, "GET", "/metrics")).has_value(); },
        milliseconds(5000)))
        << server.Log();
    EXPECT_EQ(reply->status, 200);
    // Checked only after the served address has answered. Before that, a refused connection could
    // just mean that the listener had not started yet.
    EXPECT_FALSE(CanConnect(c.refused, metricsPort));
  }
}

// Starts a separate server for each test, with metrics on a port of its own, so counters begin
// afresh and the test controls who scrapes. The 200 ms report period gets the usage gauges set
// soon after the start.
class ScrapedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    metricsPort = FreeLoopbackPort();
    server = std::make_unique<MonitoredServer>(boost::json::object{
        {"monitoring",
         {{"prometheus_metrics_port", metricsPort}, {"usage_report_period_ms", 200}}}});
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests can take a
    // listening server for granted.
    ASSERT_TRUE(server->StartListening()) << server->Log();
  }

  // A scrape once the first usage report has set its gauges.
  std::string reportedScrape() {
    // Holds the latest answer even if the condition is never met. After a timeout the caller gets
    // that text, or "" if nothing answered, and its own assertions report what is missing.
    std::string body;
    WaitFor(
        [&] {
          auto reply = HttpRequest(kLoopback, metricsPort, "GET", "/metrics");
          if (reply) body = reply->body;
          // The usage gauges and the application's own are set one after
          // the other in a report; a scrape may fall between them.
          return reply && sampleValue(body, "num_tasks") > 0 &&
                 sampleValue(body, "num_connections") >= 0 && sampleValue(body, "uptime_sec") >= 0;
        },
        milliseconds(5000));
    return body;
  }

  uint16_t metricsPort = 0;
  std::unique_ptr<MonitoredServer> server;
};

TEST_F(ScrapedServer, ExposesGaugesProcessFiguresAndItsOwnCounter) {
  std::string body = reportedScrape();
  ASSERT_GT(sampleValue(body, "num_tasks"), 1) << body;
  EXPECT_GT(sampleValue(body, "memory_heap"), 0) << body;
  EXPECT_EQ(sampleValue(body, "memory_heap"), sampleValue(body, "memory_allocated_bytes")) << body;
  EXPECT_GT(sampleValue(body, "memory_stack"), 0) << body;
  // The total pause is exported as a real 0, unlike the two rates below, where the -1 of
  // sampleValue stands for a sample that is not there at all.
  EXPECT_EQ(sampleValue(body, "gc_total_pause"), 0) << body;
  EXPECT_EQ(sampleValue(body, "num_connections"), 0) << body;
  EXPECT_GE(sampleValue(body, "uptime_sec"), 0) << body;
  // No collection ever happens, so the rates are never set.
  EXPECT_EQ(sampleValue(body, "gc_per_second"), -1) << body;
  EXPECT_EQ(sampleValue(body, "gc_pause_per_second"), -1) << body;
  EXPECT_GT(sampleValue(body, "process_resident_memory_bytes"), 0) << body;

  // The braces are escaped because the name becomes part of a regular expression. Nothing else
  // scrapes this port, so the next request must show exactly one more: 4 after a reading of 3.
  double before = sampleValue(body, "promhttp_metric_handler_requests_total\\{code=\"200\"\\}");
  auto again = HttpRequest(kLoopback, metricsPort, "GET", "/metrics");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sampleValue(again->body, "promhttp_metric_handler_requests_total\\{code=\"200\"\\}"),
            before + 1);
}

TEST_F(ScrapedServer, CompressesForAScraperThatAcceptsGzip) {
  // Waits for the first usage report, so the requests below reach a server whose gauges are
  // already set.
  std::string plain = reportedScrape();
  // gzip is listed second on purpose: the server has to pick it out of the list, not just look at
  // the first entry.
  auto packed =
      HttpRequest(kLoopback, metricsPort, "GET", "/metrics", {"Accept-Encoding: deflate, gzip"});
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->headers["content-encoding"], "gzip");
  std::string text = gunzip(packed->body);
  EXPECT_NE(text.find("# TYPE num_tasks gauge"), std::string::npos) << text;

  // A quality of 0 means "not acceptable" in HTTP, so a server that merely looked for the word
  // gzip would wrongly compress here.
  auto refused =
      HttpRequest(kLoopback, metricsPort, "GET", "/metrics", {"Accept-Encoding: gzip;q=0"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->headers.count("content-encoding"), 0u);
  EXPECT_NE(refused->body.find("# TYPE num_tasks gauge"), std::string::npos);
}

TEST_F(ScrapedServer, PassesPromtoolCheck) {
  // A record first, so that the labelled series of the streaming side are in
  // the scrape too, not only the process figures.
  SendOneRecord(*server);
  std::string body = reportedScrape();
  ASSERT_NE(body.find("num_tasks"), std::string::npos);
  ASSERT_NE(body.find("record_total{record_type=\"V\"} 1"), std::string::npos) << body;
  TempDir tmp;
  WriteFile(tmp / "scrape.txt", body);
  // The shell is there for the input redirection, since promtool reads the metrics from standard
  // input. With exec it is replaced by promtool, so the process waited for below is promtool
  // itself.
  Process promtool(
      {"/bin/sh", "-c", "exec promtool check metrics < " + (tmp / "scrape.txt").string()}, {},
      tmp / "out", tmp / "err");
  auto status = promtool.WaitExit(milliseconds(20000));
  ASSERT_TRUE(status.has_value());
  // Exit status 3 means lint findings only, 1 a format error. The two names
  // promtool's lint dislikes are kept on purpose: dashboards already read
  // uptime_sec and signal_count by those names. Any other finding fails.
  std::string findings = ReadFile(tmp / "out") + ReadFile(tmp / "err");
  EXPECT_TRUE(*status == 0 || *status == 3) << *status << " " << findings;
  const std::set<std::string> kept = {
      "uptime_sec metric names should not contain abbreviated units",
      "signal_count non-histogram and non-summary metrics should not have \"_count\" suffix"};
  // Each line of output must equal one of the kept findings in full; a changed wording, an extra
  // notice or a finding about another metric fails the test.
  std::istringstream lines(findings);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(kept.count(line)) << line;
  }
}

TEST_F(ScrapedServer, IsScrapedByPrometheus) {
  TempDir tmp;
  uint16_t promPort = FreeLoopbackPort();
  WriteFile(tmp / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: lumatrace\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(metricsPort) + "']\n");
  // The process object is declared after the temporary directory, so it is destroyed first, while
  // its configuration and data paths still have their owner.
  Process prometheus({"/usr/bin/prometheus", "--config.file=" + (tmp / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (tmp / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
                     {}, tmp / "out", tmp / "err");
  std::string last;
  bool up = WaitFor(
      [&] {
        // The encoded query reads up{job="lumatrace"}. The 1 s limit keeps one slow answer from
        // using up the 30 s allowed for the whole wait.
        auto reply = HttpRequest(kLoopback, promPort, "GET",
                                 "/api/v1/query?query=up%7Bjob%3D%22lumatrace%22%7D", {}, "",
                                 milliseconds(1000));
        if (!reply || reply->status != 200) return false;
        last = reply->body;
        auto doc = boost::json::parse(reply->body).as_object();
        const auto& result = doc["data"].as_object()["result"].as_array();
        // The result list is empty until the first scrape, so its size is tested before element 0
        // is touched. A value is a pair of time and string, such as [1.5, "1"]; "0" would mean
        // that the scrape failed.
        return result.size() == 1 &&
               result[0].as_object().at("value").as_array()[1].as_string() == "1";
      },
      milliseconds(30000));
  EXPECT_TRUE(up) << last << ReadFile(tmp / "err");
  // The server's own gauges came through the scrape, not only "up".
  auto tasks = HttpRequest(kLoopback, promPort, "GET", "/api/v1/query?query=num_tasks");
  ASSERT_TRUE(tasks);
  EXPECT_NE(tasks->body.find("\"__name__\":\"num_tasks\""), std::string::npos) << tasks->body;
}

// A UDP socket on loopback that gathers StatsD lines.
class StatsdReceiver {
 public:
  // Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
  // getsockname so that a test can put it in the server's configuration.
  StatsdReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StatsdReceiver() { ::close(fd_); }
  uint16_t port() const { return port_; }

  // Reads datagrams until `done` holds for what was gathered, or the timeout.
  std::string ReceiveUntil(const std::function<bool(const std::string&)>& done,
                           milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before any waiting, so text gathered by an earlier call can satisfy
    // it at once. The 50 ms poll slices bring control back here to notice the deadline even when
    // nothing arrives.
    while (!done(text_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Larger than any UDP payload, so recv never cuts a datagram short.
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The added newline keeps the last line of one datagram from running into the first line of
      // the next.
      if (n > 0) text_.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return text_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string text_;
};

TEST(UsageReport, PushesTheGaugesToStatsdEachPeriod) {
  // Created before the server, because its port goes into the configuration, and the socket is
  // then already open when the first report is pushed.
  StatsdReceiver statsd;
  MonitoredServer server({{"monitoring",
                           {{"statsd",
                             {{"host", "127.0.0.1:" + std::to_string(statsd.port())},
                              {"prefix", "lt."},
                              {"flush_period", 10}}},
                            {"usage_report_period_ms", 300}}}});
  ASSERT_TRUE(server.StartListening()) << server.Log();
  // The prefix carries its own dot, and the colon ends the name, so a longer name cannot match.
  // Only the total pause has a fixed value; the "|g" marks it as a gauge.
  const char* gauges[] = {"lt.uptime_sec:",       "lt.num_connections:",        "lt.num_tasks:",
                          "lt.memory_heap:",      "lt.memory_allocated_bytes:", "lt.memory_stack:",
                          "lt.gc_total_pause:0|g"};
  // Asks for two occurrences of each gauge, the second searched from one character past the first.
  // A single push at startup is thus not enough; the report has to repeat.
  auto allTwice = [&](const std::string& text) {
    for (const char* g : gauges) {
      size_t first = text.find(g);
      if (first == std::string::npos || text.find(g, first + 1) == std::string::npos) return false;
    }
    return true;
  };
  std::string text = statsd.ReceiveUntil(allTwice, milliseconds(8000));
  EXPECT_TRUE(allTwice(text)) << text;
  // These searches cover all the text gathered over at least two reports when the wait succeeded,
  // so a rate that only appears from the second report on would be found as well.
  EXPECT_EQ(text.find("gc_per_second"), std::string::npos) << text;
  EXPECT_EQ(text.find("gc_pause_per_second"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumatrace::testing
