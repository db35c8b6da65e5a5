// The profiler listener of the real binary: the standard routes read by
// google-pprof, the execution trace of a vehicle connection, the collection
// statistics and the tracing switch.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "monitored_server.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;

const std::string kLoopback = "127.0.0.1";
const std::string kBinary = ServerBinary::Path();

class ProfiledServer : public ::testing::Test {
 protected:
  void start(bool withProfilingPath) {
    profilerPort = FreeLoopbackPort();
    boost::json::object monitoring{{"profiler_port", profilerPort}};
    if (withProfilingPath) monitoring["profiling_path"] = (tmp / "live.trace").string();
    server = std::make_unique<MonitoredServer>(boost::json::object{{"monitoring", monitoring}});
    ASSERT_TRUE(server->StartListening()) << server->Log();
    ASSERT_TRUE(WaitFor([&] { return CanConnect(kLoopback, profilerPort); }, milliseconds(5000)))
        << server->Log();
  }
  void SetUp() override { start(true); }

  HttpReply get(const std::string& target, milliseconds timeout = milliseconds(5000)) {
    auto reply = HttpRequest(kLoopback, profilerPort, "GET", target, {}, "", timeout);
    EXPECT_TRUE(reply.has_value()) << target;
    return reply.value_or(HttpReply{});
  }

  // Runs a program to its end (bounded) and returns its status and output.
  std::pair<int, std::string> run(const std::vector<std::string>& argv) {
    Process p(argv, {}, tmp / "run.out", tmp / "run.err");
    // google-pprof reads the whole symbol table of a sanitizer build, which on a
    // loaded machine takes well over 20 s.
    auto status = p.WaitExit(milliseconds(120000));
    return {status.value_or(-1), ReadFile(tmp / "run.out") + ReadFile(tmp / "run.err")};
  }

  TempDir tmp;
  uint16_t profilerPort = 0;
  std::unique_ptr<MonitoredServer> server;
};

TEST_F(ProfiledServer, ServesTheStandardRoutesAndOrdinaryNotFound) {
  struct Case {
    std::string target;
    int status;
    std::string contains;
  };
  const Case cases[] = {
    {"/debug/pprof/", 200, "profile?seconds="},
    {"/debug/pprof/cmdline", 200, std::string("-config") + '\0'},
    {"/debug/pprof/symbol", 200, "num_symbols: 1\n"},
#if LUMATRACE_SERVER_HAS_TCMALLOC
    {"/debug/pprof/heap", 200, "heap profile:"},
#else
    {"/debug/pprof/heap", 501, "tcmalloc"},
#endif
    {"/debug/pprof/nosuch", 404, "Unknown profile"},
    {"/debug/pprof/profile?seconds=0", 400, "seconds"},
    {"/debug/pprof/trace?seconds=x", 400, "seconds"},
    {"/debug", 404, "404 page not found"},
    {"/status", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = get(c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
  }
}

TEST_F(ProfiledServer, CollectionStatisticsOfAProcessWithoutCollector) {
  HttpReply reply = get("/gc_stats");
  ASSERT_EQ(reply.status, 200);
  auto doc = boost::json::parse(reply.body).as_object();
  EXPECT_EQ(doc.size(), 6u) << reply.body;
  EXPECT_EQ(doc.at("NumGC").as_int64(), 0);
  EXPECT_EQ(doc.at("PauseTotal").as_int64(), 0);
  EXPECT_TRUE(doc.at("Pause").as_array().empty());
  EXPECT_TRUE(doc.at("PauseEnd").as_array().empty());
  EXPECT_TRUE(doc.at("PauseQuantiles").is_null());
  EXPECT_EQ(doc.at("LastGC").as_string(), "0001-01-01T00:00:00Z");
}

// One CPU profile at a time; the one taken is a file google-pprof reads.
TEST_F(ProfiledServer, CpuProfileIsReadByPprofAndASecondCallerIsRefused) {
  // Two callers at once: whichever comes second is refused, in either order.
  auto take = [&] {
    return std::async(std::launch::async, [&] {
      return HttpRequest(kLoopback, profilerPort, "GET", "/debug/pprof/profile?seconds=2", {}, "",
                         milliseconds(8000));
    });
  };
  auto one = take();
  auto other = take();

  // Work for the profiler to sample: an idle server gives an empty profile.
  const auto busyUntil = std::chrono::steady_clock::now() + milliseconds(700);
  while (std::chrono::steady_clock::now() < busyUntil) {
    HttpRequest(kLoopback, profilerPort, "GET", "/debug/pprof/heap");
  }

  auto first = one.get();
  auto second = other.get();
  auto said = [](const std::optional<HttpReply>& r) {
    return r ? std::to_string(r->status) : std::string("no answer");
  };
  ASSERT_TRUE(first && second) << "one caller: " << said(first) << ", the other: " << said(second);
  if (first->status != 200) std::swap(first, second);
  EXPECT_EQ(second->status, 409);
  EXPECT_NE(second->body.find("already"), std::string::npos) << second->body;
  auto& profile = first;
  ASSERT_EQ(profile->status, 200) << profile->body;
  EXPECT_EQ(profile->headers["content-type"], "application/octet-stream");
  WriteFile(tmp / "cpu.prof", profile->body);
  auto [status, output] =
      run({"/usr/bin/google-pprof", "--text", kBinary, (tmp / "cpu.prof").string()});
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Total:"), std::string::npos) << output;

  // The slot is free again.
  HttpReply third = get("/debug/pprof/profile?seconds=1", milliseconds(5000));
  EXPECT_EQ(third.status, 200);
}

// The load address of the binary in the server's memory, from its maps.
uint64_t loadAddress(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(kBinary) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, perms, offset;
    fields >> range >> perms >> offset;
    if (std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  return 0;
}

TEST_F(ProfiledServer, SymbolLookupNamesAnAddressOfTheProgram) {
  auto [status, nm] = run({"/usr/bin/nm", "--defined-only", kBinary});
  ASSERT_EQ(status, 0);
  // The program's own entry point, exported like every function of ours.
  std::istringstream lines(nm);
  uint64_t offset = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 7 && line.compare(line.size() - 7, 7, " T main") == 0) {
      offset = std::stoull(line.substr(0, line.find(' ')), nullptr, 16);
    }
  }
  ASSERT_NE(offset, 0u) << "no main in the symbol table";
  uint64_t base = loadAddress(server->process->pid());
  ASSERT_NE(base, 0u);
  auto reply = HttpRequest(kLoopback, profilerPort, "POST", "/debug/pprof/symbol", {},
                           fmt::format("{:#x}+0x1", base + offset + 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, fmt::format("num_symbols: 1\n{:#x} main\n", base + offset + 1));
}

std::set<std::string> spanNames(const boost::json::object& trace) {
  std::set<std::string> names;
  for (const auto& e : trace.at("traceEvents").as_array()) {
    const auto& event = e.as_object();
    if (event.at("ph").as_string() == "X") names.insert(std::string(event.at("name").as_string()));
  }
  return names;
}

TEST_F(ProfiledServer, TraceHoldsTheSpansOfAVehicleConnection) {
  auto traced = std::async(std::launch::async, [&] {
    return HttpRequest(kLoopback, profilerPort, "GET", "/debug/pprof/trace?seconds=2", {}, "",
                       milliseconds(8000));
  });
  // Vehicles come and go until the trace ends, so that some fall inside it
  // however late the trace request starts.
  while (traced.wait_for(milliseconds(200)) != std::future_status::ready) {
    SendOneRecord(*server);
  }

  auto reply = traced.get();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  auto trace = boost::json::parse(reply->body).as_object();
  auto names = spanNames(trace);
  for (const char* span : {"handshake", "read", "decode", "dispatch", "ack_write"}) {
    EXPECT_TRUE(names.count(span)) << span << " missing from " << reply->body;
  }
}

// Every row of the switch's table, in one sequence from "off".
TEST_F(ProfiledServer, LiveProfilerFollowsTheSwitchTable) {
  struct Step {
    std::string query;
    int status;
    std::string body;
  };
  const Step steps[] = {
      {"?mode=off", 304, ""},                             // off, "off": nothing to do
      {"?mode=sideways", 304, ""},                        // off, other: nothing to do
      {"?mode=on", 200, R"({"result":"mode on"})"},       // off, "on": starts
      {"?mode=on", 304, ""},                              // on, "on": nothing to do
      {"?mode=a%22b", 200, R"({"result":"mode a\"b"})"},  // on, other: state off
      {"?mode=on", 200, R"({"result":"mode on"})"},       // off again, "on"
      {"?mode=off", 200, R"({"result":"mode off"})"},     // on, "off": stops
      {"", 400, R"({"error":"mode not specified"})"},
      {"?mode=", 400, R"({"error":"mode not specified"})"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.query);
    HttpReply reply = get("/live_profiler" + s.query);
    EXPECT_EQ(reply.status, s.status);
    EXPECT_EQ(reply.body, s.body);
    if (!reply.body.empty()) {
      EXPECT_NO_THROW(boost::json::parse(reply.body));
    }
  }
  // The stopped trace went into the profiling file.
  auto trace = boost::json::parse(ReadFile(tmp / "live.trace")).as_object();
  EXPECT_TRUE(trace.contains("traceEvents"));
}

// A trace the switch left on is not lost when the server stops.
TEST_F(ProfiledServer, LiveTraceStillRunningAtExitIsWrittenToTheProfilingFile) {
  ASSERT_EQ(get("/live_profiler?mode=on").status, 200);
  SendOneRecord(*server);
  ASSERT_EQ(::kill(server->process->pid(), SIGTERM), 0);
  auto status = server->process->WaitExit(milliseconds(10000));
  ASSERT_TRUE(status.has_value()) << server->Log();
  EXPECT_EQ(*status, 0) << server->Log();
  auto names = spanNames(boost::json::parse(ReadFile(tmp / "live.trace")).as_object());
  EXPECT_TRUE(names.count("decode"));
  EXPECT_TRUE(names.count("ack_write"));
}

TEST_F(ProfiledServer, LiveProfilerWithoutProfilingFileIsNotConfigured) {
  server.reset();
  start(false);
  HttpReply reply = get("/live_profiler?mode=on");
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, R"({"error":"profiler not configured"})");
}

}  // namespace
}  // namespace lumatrace::testing
