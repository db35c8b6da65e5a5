// The server binary started as operators start it: from a working directory
// of its own, with or without options. Each run is bounded in time and the
// child is killed by its PID if it overruns.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/server_binary.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with a ServerBinary per test: googletest builds a new fixture object for each one, and a
// test writes its files into the server's directory before it starts the child.
class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing binary is reported
    // with this message and not as a failed run.
    ASSERT_TRUE(std::filesystem::exists(lumatrace::testing::ServerBinary::Path()))
        << lumatrace::testing::ServerBinary::Path()
        << " is missing; build the lumatrace target before this test";
  }

  // Names are relative to the run directory, which is how the tests can use bare names such as
  // cpu.prof in their configuration.
  void writeFile(const std::string& name, const std::string& contents) {
    lumatrace::testing::WriteFile(server_.dir / name, contents);
  }

  lumatrace::testing::ServerBinary::Run run(const std::vector<std::string>& args) {
    return server_.RunInDir(args);
  }

  lumatrace::testing::ServerBinary server_;
};

// No "tls" section: start-up ends before serving however far the server is
// built, so the run is short and its end deterministic.
TEST_F(BinaryTest, WithoutOptionsReadsConfigJsonFromWorkingDirectory) {
  // An unknown level does not stop start-up: the complaint comes out as text, and the later lines
  // checked here are already JSON.
  writeFile("config.json", R"({"log_level": "verbose", "json_log_enable": true})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  // The level is applied before the layout, so its complaint is still text.
  EXPECT_THAT(r.output, HasSubstr("msg=invalid_level"));
  EXPECT_THAT(r.output, HasSubstr(R"("msg":"starting_server")"));
  EXPECT_THAT(r.output, HasSubstr(R"("context":"lumatrace")"));
}

TEST_F(BinaryTest, MissingConfigFileEndsWithLoadFailure) {
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  // The two raw strings are joined into one, so the expected value reads "open config.json: no
  // such file or directory".
  EXPECT_THAT(r.output, HasSubstr(R"(error=load_service_config value="open config.json: )"
                                  R"(no such file or directory")"));
  EXPECT_THAT(r.output, Not(HasSubstr("starting_server")));
}

TEST_F(BinaryTest, ConfigOptionNamesTheFile) {
  std::string vins;
  // Builds "V0","V1" and so on up to "V20"; only the first goes without a leading comma. That
  // makes 21 distinct entries, which is over the limit named in the expected message.
  for (int i = 0; i < 21; ++i) vins += (i ? ",\"V" : "\"V") + std::to_string(i) + "\"";
  // A default file with an empty object stands next to other.json, so the error about the list can
  // only come from the file named by the option.
  writeFile("config.json", "{}");
  writeFile("other.json", "{\"vins_signal_tracking_enabled\": [" + vins + "]}");
  // Two forms of the option are tried: one dash with the value as the next argument, and two
  // dashes with an equals sign.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", "other.json"}, {"--config=other.json"}}) {
    auto r = run(args);
    ASSERT_TRUE(r.status.has_value()) << r.output;
    EXPECT_NE(*r.status, 0);
    EXPECT_THAT(r.output, HasSubstr("error=load_service_config value=\"set the value of "
                                    "`vins_signal_tracking_enabled` less than 20 unique vins\""));
  }
}

TEST_F(BinaryTest, HelpExitsZeroAndUndefinedOptionExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  // Asking for help counts as success, while an unknown option or one without its value ends with
  // status 2. The usage text is expected in all four cases.
  for (const Case& c : {Case{{"-h"}, 0, "Usage of"}, Case{{"--help"}, 0, "Usage of"},
                        Case{{"-x"}, 2, "flag provided but not defined: -x"},
                        Case{{"-config"}, 2, "flag needs an argument: -config"}}) {
    auto r = run(c.args);
    ASSERT_TRUE(r.status.has_value()) << c.args.front() << ": " << r.output;
    EXPECT_EQ(*r.status, c.status) << c.args.front();
    EXPECT_THAT(r.output, HasSubstr(c.text)) << c.args.front();
    EXPECT_THAT(r.output, HasSubstr("application configuration file")) << c.args.front();
    EXPECT_THAT(r.output, Not(HasSubstr("starting_server"))) << c.args.front();
  }
}

TEST_F(BinaryTest, UnusableProfilingPathIsLoggedAndStartUpGoesOn) {
  // The parent directories do not exist, so the file cannot be created. The non-zero status is due
  // to the absent tls section, not to this path.
  writeFile("config.json", R"({"log_level": "info",
                               "monitoring": {"profiling_path": "no/such/dir/cpu.prof"}})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("msg=profiling_file_error"));
  EXPECT_THAT(r.output, HasSubstr("no/such/dir/cpu.prof"));
  EXPECT_THAT(r.output, HasSubstr("msg=starting_server"));
}

TEST_F(BinaryTest, ProfilingFileIsCreatedAndTruncated) {
  // The old bytes let the size check below tell a truncated file from one that was left alone or
  // appended to.
  writeFile("cpu.prof", "stale contents");
  writeFile("config.json",
            R"({"log_level": "info", "monitoring": {"profiling_path": "cpu.prof"}})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_THAT(r.output, Not(HasSubstr("profiling_file_error")));
  EXPECT_THAT(r.output, HasSubstr("msg=starting_server"));
  ASSERT_TRUE(std::filesystem::exists(server_.dir / "cpu.prof"));
  EXPECT_EQ(std::filesystem::file_size(server_.dir / "cpu.prof"), 0u);
}

// A one-shot notices service on loopback: takes one request, answers 201
// and keeps what it received. Every wait is bounded.
class NoticeSink {
 public:
  // The port in addr is 0, so the kernel picks a free one and getsockname reads it back. If a call
  // fails, port_ stays 0 and no thread starts; the test checks the port before it goes on.
  NoticeSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the members used by serveOne have been
    // constructed.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~NoticeSink() {
    // The join comes before the close because serveOne may still be waiting on fd_. If no client
    // ever connects, this can take the full 15 seconds.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the serving thread; the request as received.
  std::string request() {
    // The join puts the thread's writes to request_ before this read, so no lock is needed. A
    // second call finds nothing to join and returns the same text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  // Waits up to 15 seconds. A hang-up also makes poll return 1, and the read that follows then
  // reports the end of the stream.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 15000) == 1;
  }
  // Collects the request until the blank line after the headers and the number of body bytes named
  // by Content-Length have arrived. The text may come in pieces, so both are looked for again
  // after each read. A timeout or an early close ends the loop as well, and the reply is still
  // sent.
  void serveOne() {
    if (!readable(fd_)) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buffer[8192];
    while (readable(conn)) {
      ssize_t n = ::read(conn, buffer, sizeof buffer);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
      auto end = request_.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto at = request_.find("Content-Length: ");
      if (at == std::string::npos) at = request_.find("content-length: ");
      // Both spellings of the header name, with colon and space, are 16 characters long, so at +
      // 16 is where the number starts; stoul stops at the first character that is no digit.
      // Without the header the body counts as empty.
      size_t length = at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
      // The blank line takes four bytes: with end at 100 and a length of 50, the request is
      // complete at 154 bytes.
      if (request_.size() >= end + 4 + length) break;
    }
    const std::string reply =
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)!::write(conn, reply.data(), reply.size());
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string request_;
};

// Removes an environment variable for the lifetime of the object and then restores the old value.
// Only the pointer to the name is kept, so the name must outlive the object, as a string literal
// does.
class ScopedUnsetEnv {
 public:
  explicit ScopedUnsetEnv(const char* name) : name_(name) {
    // Copied before unsetenv, because the pointer from getenv may not stay valid once the
    // environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
  }
  ~ScopedUnsetEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The failure that ends the process reaches the error-tracking service as a
// critical notice before the process exits.
TEST_F(BinaryTest, FailureIsReportedAsCriticalNotice) {
  // A key in the surrounding environment could otherwise be the one in use, while the test expects
  // source=config_file.
  ScopedUnsetEnv key("AIRBRAKE_PROJECT_KEY");
  // Must exist before config.json is written, since the file contains its port.
  NoticeSink sink;
  ASSERT_GT(sink.port(), 0);
  writeFile("config.json",
            R"({"log_level": "info", "airbrake": {"host": "http://127.0.0.1:)" +
                std::to_string(sink.port()) +
                R"(", "project_id": 7, "project_key": "k", "environment": "test"}})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("msg=airbrake_configured"));
  EXPECT_THAT(r.output, HasSubstr("source=config_file"));
  EXPECT_THAT(r.output, HasSubstr("msg=starting_server"));
  EXPECT_THAT(r.output, Not(HasSubstr("airbrake_close_error")));

  // The last line is the failure text the process ended with.
  std::string output = r.output;
  while (!output.empty() && output.back() == '\n') output.pop_back();
  // rfind gives the newline before the last line. If there is only one line it gives npos, and
  // npos + 1 wraps to 0, so the whole text is taken.
  const std::string failure = output.substr(output.rfind('\n') + 1);
  ASSERT_FALSE(failure.empty());

  std::string request = sink.request();
  EXPECT_THAT(request, HasSubstr("POST /api/v3/projects/7/notices"));
  EXPECT_THAT(request, HasSubstr("critical"));
  EXPECT_THAT(request, HasSubstr(failure));
}

TEST_F(BinaryTest, UnusableAirbrakeSectionStopsBeforeServing) {
  // Unlike an unusable profiling path, a CA file that cannot be loaded ends the run, and does so
  // before starting_server is logged.
  writeFile("config.json", R"({"airbrake": {"host": "http://127.0.0.1:9",
                                            "tls": {"ca_file": "missing-ca.pem"}}})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("can't properly load ca cert (missing-ca.pem)"));
  EXPECT_THAT(r.output, Not(HasSubstr("starting_server")));
}

// Position of `text` in `output`, for checking the order of lines.
size_t at(const std::string& output, const std::string& text) {
  // Text that is missing is reported by a non-fatal check, as ASSERT cannot be used in a function
  // that returns a value. The npos returned then is greater than a real position.
  size_t pos = output.find(text);
  EXPECT_NE(pos, std::string::npos) << "missing " << text << " in:\n" << output;
  return pos;
}

TEST_F(BinaryTest, ListenerFailureClosesProducersThenStops) {
  // The port is held by this test, so the server's listener cannot have it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The bind above asked for port 0; this reads back the port the kernel chose, so that the same
  // one can go into the configuration.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  // The certificate and key let start-up get past the tls section and on to the listener. Both
  // record types name the same back-end, which is why a single close is expected below.
  writeFile("config.json", R"({"log_level": "info", "host": "127.0.0.1", "port": )" +
                               std::to_string(ntohs(addr.sin_port)) +
                               R"(, "tls": {"server_cert": ")" + server_.pki.serverCert.string() +
                               R"(", "server_key": ")" + server_.pki.serverKey.string() + R"("},
                               "records": {"V": ["logger"], "alerts": ["logger"]}})");
  auto r = run({});
  ::close(holder);
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  size_t starting = at(r.output, "msg=starting_server");
  size_t closing = at(r.output, "msg=attempting_to_close");
  size_t stopped = at(r.output, "msg=stopped_server");
  EXPECT_LT(starting, closing);
  EXPECT_LT(closing, stopped);
  EXPECT_THAT(r.output, HasSubstr("dispatcher=logger"));
  EXPECT_THAT(r.output, Not(HasSubstr("producer_close_error")));
  // One producer, closed once.
  EXPECT_EQ(r.output.find("msg=attempting_to_close", closing + 1), std::string::npos);
}

TEST_F(BinaryTest, BackendErrorEndsStartUpWithoutClosing) {
  // The list names kinesis, but there is no section for it. The valid logger before it in the list
  // does not lead to a closing message either.
  writeFile("config.json", R"({"log_level": "info", "records": {"V": ["logger", "kinesis"]}})");
  auto r = run({});
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_NE(*r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("msg=starting_server"));
  EXPECT_THAT(r.output, HasSubstr("expected Kinesis to be configured"));
  EXPECT_THAT(r.output, Not(HasSubstr("attempting_to_close")));
  EXPECT_THAT(r.output, Not(HasSubstr("stopped_server")));
}

}  // namespace
