#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/adapter/adapter.h"
#include "metrics/adapter/prometheus/prometheus.h"
#include "metrics/adapter/prometheus/registry.h"

namespace lumatrace::metrics::adapter {
namespace {

using ::testing::HasSubstr;

std::vector<std::pair<std::string, std::string>> pairs(LabelsView view) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Label& label : view) out.emplace_back(label.name, label.value);
  return out;
}

// Short values live inside the std::string object and long ones on the heap;
// both must be owned by the set, whatever happens to its source.
const std::string kShort = "alerts";
const std::string kLong(100, 'x');

LabelSet fromTemporaries() {
  std::string name = "record_type";
  std::string short_value = kShort;
  std::string long_value = kLong;
  std::string vin_name = "vin";
  LabelSet set({{name, short_value}, {vin_name, long_value}});
  // Scribble over the sources before they go, so that a view into them
  // would show the difference even where the memory is not given back.
  name.assign(name.size(), '?');
  short_value.assign(short_value.size(), '?');
  long_value.assign(long_value.size(), '?');
  return set;
}

TEST(LabelSet, OwnsItsStringsAfterTheSourcesAreGone) {
  const std::vector<std::pair<std::string, std::string>> expected = {{"record_type", kShort},
                                                                     {"vin", kLong}};
  LabelSet set = fromTemporaries();
  EXPECT_EQ(pairs(set), expected);

  // Copies and moves each keep views into their own strings.
  auto original = std::make_unique<LabelSet>(set);
  LabelSet copy(*original);
  LabelSet assigned;
  assigned = *original;
  original.reset();
  EXPECT_EQ(pairs(copy), expected);
  EXPECT_EQ(pairs(assigned), expected);
  LabelSet moved(std::move(copy));
  EXPECT_EQ(pairs(moved), expected);
  LabelSet move_assigned;
  move_assigned = std::move(moved);
  EXPECT_EQ(pairs(move_assigned), expected);

  auto from_view = std::make_unique<LabelSet>(LabelsView(move_assigned));
  LabelSet kept(*from_view);
  from_view.reset();
  EXPECT_EQ(pairs(kept), expected);
}

TEST(LabelSet, SetReplacesOrAddsAndKeepsEveryViewValid) {
  LabelSet set({{"a", "1"}});
  // Enough additions to make both vectors reallocate.
  for (int i = 0; i < 20; ++i) set.Set(fmt::format("k{}", i), std::string(i * 5, 'v'));
  set.Set("a", "replaced");
  ASSERT_EQ(set.size(), 21u);
  EXPECT_EQ(*set.Find("a"), "replaced");
  EXPECT_EQ(set.begin()->name, "a");
  EXPECT_EQ(set.begin()->value, "replaced");
  for (int i = 0; i < 20; ++i) {
    const Label& label = set.begin()[i + 1];
    EXPECT_EQ(label.name, fmt::format("k{}", i));
    EXPECT_EQ(label.value, std::string(i * 5, 'v'));
  }
  EXPECT_EQ(set.Find("missing"), nullptr);
  EXPECT_EQ(set, LabelSet(LabelsView(set)));
  EXPECT_NE(set, LabelSet({{"a", "replaced"}}));
}

// A kept set updates the same series as the braced form of the same labels.
TEST(LabelSet, UpdatesTheSameSeriesAsABracedList) {
  prometheus::Registry registry;
  prometheus::Collector collector(registry);
  auto counter = collector.RegisterCounter({"kept_total", "", {"record_type", "vin"}});
  LabelSet kept = fromTemporaries();
  counter->Inc(kept);
  counter->Add(2, {{"vin", kLong}, {"record_type", kShort}});
  counter->Inc(kept);
  EXPECT_THAT(registry.Expose(),
              HasSubstr("kept_total{record_type=\"alerts\",vin=\"" + kLong + "\"} 4\n"));
}

}  // namespace
}  // namespace lumatrace::metrics::adapter
