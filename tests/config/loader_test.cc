/*
 * Checks loadApplicationConfig on real files, a FIFO and failing paths, then checks how
 * Config::configureLogger changes the process's logging. The loader tests put their input in a
 * temporary directory and look at either the loaded value or the error text. The logger tests
 * share a fixture whose capture must exist before configureLogger runs, since they read the level
 * and the written text afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "config/config.h"
#include "logger/logger.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace lumatrace::config {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteFile;

// Writes one file into the test's directory and returns its path.
std::string write(const TempDir& dir, const std::string& name, const std::string& contents) {
  WriteFile(dir / name, contents);
  return (dir / name).string();
}

TEST(LoadApplicationConfigTest, ReadsAndValidates) {
  TempDir dir;
  // RawSection hands the section over as text, which is why it is fetched below as a std::string
  // and compared with its inner spacing intact. The word "trailing" after the closing brace must
  // not make the load fail.
  const SectionDecoder sections[] = {RawSection("archive")};
  auto loaded = loadApplicationConfig(
      write(dir, "c.json",
            R"({"port": 8443, "records": {"V": ["logger"]}, "archive": {"dir": "/x"}} trailing)"),
      sections);
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  EXPECT_EQ(loaded.value->Port, 8443);
  const std::string* archive = loaded.value->Section<std::string>("archive");
  // Fatal on null, because the next line dereferences the pointer.
  ASSERT_NE(archive, nullptr) << "the back-ends' sections are decoded with the document";
  EXPECT_EQ(*archive, R"({"dir": "/x"})");
}

// A FIFO (or standard input) whose writer keeps its end open: reading stops
// at the end of the first value instead of waiting for the writer.
TEST(LoadApplicationConfigTest, AFifoIsReadUpToItsFirstValue) {
  TempDir dir;
  const std::string fifo = (dir / "config.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // The loader has to run on another thread: opening a FIFO for writing blocks until a reader has
  // opened it, so the open below would otherwise never return. The future is declared before the
  // writer on purpose. Locals are destroyed in reverse order, so an early return closes the
  // descriptor first, and only then does the future's destructor wait for the loader.
  auto loading = std::async(std::launch::async, [&] { return loadApplicationConfig(fifo); });
  // Closing the writer ends the loader's read whatever happens, so the test
  // never waits on it for longer than its own bound.
  struct Writer {
    int fd;
    ~Writer() { ::close(fd); }
  } writer{::open(fifo.c_str(), O_WRONLY)};
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  // In pieces, as a slow writer would send it.
  for (const char* piece : {R"({"port": 84)", R"(43, "records": {"V": ["logger"]}})"}) {
    // The cut falls inside a number, "84" then "43", so the loader must join what it reads to
    // arrive at 8443. strlen leaves out the terminating zero, which is not part of the document.
    ASSERT_GT(::write(writer.fd, piece, std::strlen(piece)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The writer is still open here, so a loader that reads until end of file would time out.
  ASSERT_EQ(loading.wait_for(std::chrono::seconds(3)), std::future_status::ready)
      << "the loader waited for the writer to close the FIFO";
  auto loaded = loading.get();
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  EXPECT_EQ(loaded.value->Port, 8443);
}

TEST(LoadApplicationConfigTest, FailuresCarryTheirCause) {
  TempDir dir;
  std::string vins;
  // Builds "V0","V1" and so on up to "V20", with a comma before each name but the first: 21
  // distinct names, one more than validation accepts.
  for (int i = 0; i < 21; ++i) vins += (i ? ",\"V" : "\"V") + std::to_string(i) + "\"";
  struct Case {
    std::string name;
    std::string path;
    std::string expected;
  };
  const std::string missing = (dir.path() / "missing.json").string();
  const std::vector<Case> cases = {
      {"missing file", missing, "open " + missing + ": no such file or directory"},
      {"directory", dir.path().string(), "read " + dir.path().string() + ": is a directory"},
      {"wrong type", write(dir, "t.json", R"({"status_port": "8080"})"), "status_port"},
      {"too many vins", write(dir, "v.json", "{\"vins_signal_tracking_enabled\": [" + vins + "]}"),
       "set the value of `vins_signal_tracking_enabled` less than 20 unique vins"},
  };
  for (const Case& c : cases) {
    auto loaded = loadApplicationConfig(c.path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    // A failed load must leave no partly filled configuration behind.
    EXPECT_EQ(loaded.value, nullptr) << c.name;
    EXPECT_THAT(loaded.err.message(), HasSubstr(c.expected)) << c.name;
  }
}

// The logger start-up configures, writing into a capture that puts level,
// layout and output back afterwards, so that other tests see the defaults.
class ConfigureLoggerTest : public ::testing::Test {
 protected:
  std::string output() const { return log_.Text(); }

  LogCapture log_;
  // Must stay below log_: members are initialised in declaration order, and this initialiser calls
  // into log_.
  const std::shared_ptr<logger::Logger>& logger_ = log_.logger();
};

TEST_F(ConfigureLoggerTest, LevelNamesIgnoreCase) {
  struct Case {
    std::string name;
    logger::Level level;
  };
  for (const Case& c :
       {Case{"DEBUG", logger::Level::kDebug}, Case{"Warning", logger::Level::kWarning},
        Case{"warn", logger::Level::kWarning}, Case{"ERROR", logger::Level::kError},
        Case{"trace", logger::Level::kTrace}, Case{"info", logger::Level::kInfo}}) {
    // The level belongs to the process, not to the Config, so it carries over between passes.
    // Without this reset "warn" would pass even if it were ignored, as "Warning" just before it
    // sets the same level.
    logger::sink::SetLevel(logger::Level::kInfo);
    Config config;
    config.LogLevel = c.name;
    config.configureLogger(*logger_);
    EXPECT_EQ(logger::sink::GetLevel(), c.level) << c.name;
  }
  // Covers what the level check cannot: "info" ends at the level it started from, so only the
  // absence of this message shows that the name was recognised.
  EXPECT_THAT(output(), Not(HasSubstr("invalid_level")));
}

TEST_F(ConfigureLoggerTest, UnknownOrAbsentLevelLogsAndStaysAtInfo) {
  // The empty name stands for a configuration that sets no level.
  for (const std::string name : {"verbose", ""}) {
    Config config;
    config.LogLevel = name;
    config.configureLogger(*logger_);
    EXPECT_EQ(logger::sink::GetLevel(), logger::Level::kInfo) << name;
  }
  // Read once after both passes, so these checks show that the messages appear somewhere in the
  // output, not which name caused each.
  std::string out = output();
  EXPECT_THAT(out, HasSubstr("level=error msg=invalid_level"));
  EXPECT_THAT(out, HasSubstr("verbose"));
  EXPECT_THAT(out, HasSubstr("context=lumatrace"));
}

TEST_F(ConfigureLoggerTest, JSONLayoutFollowsTheSetting) {
  Config config;
  // A valid level is needed, since an empty one would log an entry of its own ahead of the one
  // under test.
  config.LogLevel = "info";
  config.JSONLogEnable = true;
  config.configureLogger(*logger_);
  logger_->ActivityLog("starting_server", {});
  // Looks at the very start of the capture, so the first thing written must already be in the JSON
  // layout.
  EXPECT_THAT(output(), StartsWith("{"));
  EXPECT_THAT(output(), HasSubstr(R"("msg":"starting_server")"));
}

}  // namespace
}  // namespace lumatrace::config
