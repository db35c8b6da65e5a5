/*
 * Runs a table of command lines through parseConfigFlags and checks the three things it returns:
 * an exit status, the text to write and the configuration path. A row without a status is a
 * successful parse and is checked for its path and for empty output. A row with one is checked for
 * the start of its message and for the usage text after it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace lumatrace::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct FlagCase {
  std::string name;
  std::vector<std::string> args;
  std::string path;           // when the parse succeeds
  std::optional<int> status;  // when the process is to exit
  std::string outputStart;    // first line written for an exit
};

class FlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagsTest, Parses) {
  // The reference is to the row gtest holds for this instance, so nothing is copied.
  const FlagCase& c = GetParam();
  ConfigFlags flags = parseConfigFlags("lumatrace", c.args);
  EXPECT_EQ(flags.exitStatus, c.status);
  // This tests whether a status is present, not its value, so the help rows with status 0 take
  // this branch too. Their path is not compared.
  if (c.status) {
    EXPECT_THAT(flags.output, StartsWith(c.outputStart));
    // Every exit prints the usage with the option, its text and default.
    EXPECT_THAT(flags.output, HasSubstr("Usage of lumatrace:\n  -config string\n"));
    EXPECT_THAT(flags.output,
                HasSubstr("application configuration file (default \"config.json\")"));
  } else {
    EXPECT_EQ(flags.path, c.path);
    EXPECT_EQ(flags.output, "");
  }
}

// In the status column {} means no exit, while 0 is an exit with success. "-config=x=y.json" gives
// "x=y.json", so only the first equals sign separates name from value. The lambda turns each row's
// name into part of the test's name, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagsTest,
    ::testing::Values(
        FlagCase{"NoArguments", {}, "config.json", {}, ""},
        FlagCase{"OneDashBlank", {"-config", "a.json"}, "a.json", {}, ""},
        FlagCase{"OneDashEquals", {"-config=b.json"}, "b.json", {}, ""},
        FlagCase{"TwoDashesBlank", {"--config", "c.json"}, "c.json", {}, ""},
        FlagCase{"TwoDashesEquals", {"--config=d.json"}, "d.json", {}, ""},
        FlagCase{"EqualsInValue", {"-config=x=y.json"}, "x=y.json", {}, ""},
        FlagCase{"EmptyValue", {"-config="}, "", {}, ""},
        FlagCase{"ValueMayStartWithDash", {"-config", "-odd.json"}, "-odd.json", {}, ""},
        FlagCase{"LastOccurrenceWins", {"-config", "a", "--config=b"}, "b", {}, ""},
        FlagCase{"StopsAtFirstNonOption", {"serve", "-config", "a.json"}, "config.json", {}, ""},
        FlagCase{
            "ArgumentsAfterOptionsIgnored", {"-config", "a.json", "extra", "-x"}, "a.json", {}, ""},
        FlagCase{"DoubleDashEndsOptions", {"--", "-config", "a.json"}, "config.json", {}, ""},
        FlagCase{"LoneDashIsNotAnOption", {"-", "-config", "a.json"}, "config.json", {}, ""},
        FlagCase{"ShortHelp", {"-h"}, "", 0, "Usage of lumatrace:"},
        FlagCase{"LongHelp", {"-help"}, "", 0, "Usage of lumatrace:"},
        FlagCase{"DashDashHelp", {"--help"}, "", 0, "Usage of lumatrace:"},
        FlagCase{"HelpAfterConfig", {"-config", "a", "-h"}, "", 0, "Usage of lumatrace:"},
        FlagCase{"UndefinedOption", {"-x"}, "", 2, "flag provided but not defined: -x\n"},
        FlagCase{"UndefinedLongOptionWithValue",
                 {"--verbose=1"},
                 "",
                 2,
                 "flag provided but not defined: -verbose\n"},
        FlagCase{"MissingValue", {"-config"}, "", 2, "flag needs an argument: -config\n"},
        FlagCase{"ThreeDashes", {"---config", "a"}, "", 2, "bad flag syntax: ---config\n"},
        FlagCase{"EqualsWithoutName", {"-=a"}, "", 2, "bad flag syntax: -=a\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::config
