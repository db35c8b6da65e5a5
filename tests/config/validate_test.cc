/*
 * Checks that validateConfig limits tracked VINs by distinct values rather than by list length,
 * and that VinsToTrack yields the same kind of duplicate-free set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"

namespace lumatrace::config {
namespace {

// Returns VIN0 up to VIN(n-1), so n is also the distinct count.
std::vector<std::string> distinctVins(int n) {
  std::vector<std::string> vins;
  for (int i = 0; i < n; ++i) vins.push_back("VIN" + std::to_string(i));
  return vins;
}

TEST(ValidateConfigTest, CountsDistinctVins) {
  const std::string tooMany =
      "set the value of `vins_signal_tracking_enabled` less than 20 unique vins";
  struct Case {
    std::string name;
    std::vector<std::string> vins;
    bool accepted;
  };
  std::vector<std::string> twentyWithDuplicates = distinctVins(20);
  // Now 24 entries but still 20 distinct, which a check on the list's size would reject.
  twentyWithDuplicates.insert(twentyWithDuplicates.end(), {"VIN0", "VIN19", "VIN7", "VIN0"});
  std::vector<std::string> twentyAndEmpty = distinctVins(20);
  // Twenty names plus the empty string make 21 distinct values, one over the limit.
  twentyAndEmpty.push_back("");
  const std::vector<Case> cases = {
      {"none", {}, true},
      {"twenty distinct plus duplicates", twentyWithDuplicates, true},
      {"twenty-one distinct", distinctVins(21), false},
      {"the empty string counts as a vin", twentyAndEmpty, false},
  };
  for (const Case& c : cases) {
    Config config;
    config.VinsSignalTrackingEnabled = c.vins;
    Error err = validateConfig(config);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), tooMany) << c.name;
    }
  }
}

TEST(VinsToTrackTest, DuplicatesCountOnce) {
  Config config;
  config.VinsSignalTrackingEnabled = {"B", "A", "B", "", "A"};
  // Five entries shrink to three, and the empty string is kept.
  EXPECT_EQ(config.VinsToTrack(), (std::set<std::string>{"", "A", "B"}));
}

}  // namespace
}  // namespace lumatrace::config
