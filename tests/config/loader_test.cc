#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "logger/logger.h"

namespace lumatrace::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lt-config-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& contents) const {
    std::ofstream(path_ / name) << contents;
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

TEST(LoadApplicationConfigTest, ReadsValidatesAndCreatesRunTimeMembers) {
  TempDir dir;
  auto loaded = loadApplicationConfig(
      dir.write("c.json", R"({"port": 8443, "records": {"V": ["logger"]}} trailing text)"));
  ASSERT_TRUE(loaded.ok()) << loaded.err.message();
  EXPECT_EQ(loaded.value->Port, 8443);
  EXPECT_NE(loaded.value->AckChan, nullptr);
  EXPECT_NE(loaded.value->MetricCollector, nullptr);
  ASSERT_NE(loaded.value->LoggerConfig, nullptr);
  EXPECT_FALSE(loaded.value->LoggerConfig->Verbose);
}

TEST(LoadApplicationConfigTest, FailuresCarryTheirCause) {
  TempDir dir;
  std::string vins;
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
      {"wrong type", dir.write("t.json", R"({"redis": {"publish_timeout": "2s"}})"),
       "redis.publish_timeout"},
      {"too many vins", dir.write("v.json", "{\"vins_signal_tracking_enabled\": [" + vins + "]}"),
       "set the value of `vins_signal_tracking_enabled` less than 20 unique vins"},
  };
  for (const Case& c : cases) {
    auto loaded = loadApplicationConfig(c.path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.value, nullptr) << c.name;
    EXPECT_THAT(loaded.err.message(), HasSubstr(c.expected)) << c.name;
  }
}

// Points the process-wide sink at an in-memory file and restores level,
// layout and output afterwards, so that other tests see the defaults.
class ConfigureLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::memfd_create("log", 0);
    ASSERT_GE(fd_, 0);
    logger::sink::SetOutputFd(fd_);
    logger::sink::SetLevel(logger::Level::kInfo);
    auto built = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
    ASSERT_TRUE(built.ok()) << built.err.message();
    logger_ = built.value;
  }
  void TearDown() override {
    logger::sink::SetOutputFd(2);
    logger::sink::SetLevel(logger::Level::kInfo);
    logger_->SetJSONFormatter(false);
    ::close(fd_);
  }
  std::string output() const {
    logger::sink::Flush();
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }

  int fd_ = -1;
  std::shared_ptr<logger::Logger> logger_;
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
    logger::sink::SetLevel(logger::Level::kInfo);
    Config config;
    config.LogLevel = c.name;
    config.configureLogger(*logger_);
    EXPECT_EQ(logger::sink::GetLevel(), c.level) << c.name;
  }
  EXPECT_THAT(output(), Not(HasSubstr("invalid_level")));
}

TEST_F(ConfigureLoggerTest, UnknownOrAbsentLevelLogsAndStaysAtInfo) {
  for (const std::string name : {"verbose", ""}) {
    Config config;
    config.LogLevel = name;
    config.configureLogger(*logger_);
    EXPECT_EQ(logger::sink::GetLevel(), logger::Level::kInfo) << name;
  }
  std::string out = output();
  EXPECT_THAT(out, HasSubstr("level=error msg=invalid_level"));
  EXPECT_THAT(out, HasSubstr("verbose"));
  EXPECT_THAT(out, HasSubstr("context=lumatrace"));
}

TEST_F(ConfigureLoggerTest, JSONLayoutFollowsTheSetting) {
  Config config;
  config.LogLevel = "info";
  config.JSONLogEnable = true;
  config.configureLogger(*logger_);
  logger_->ActivityLog("starting_server", {});
  EXPECT_THAT(output(), StartsWith("{"));
  EXPECT_THAT(output(), HasSubstr(R"("msg":"starting_server")"));
}

}  // namespace
}  // namespace lumatrace::config
