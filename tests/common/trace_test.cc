// The connection trace: what a recording keeps, its bound, and the JSON it
// writes.
#include "common/trace.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace lumatrace::trace {
namespace {

// Picks the events whose ph field equals the phase and keeps their order, which lets the tests
// index the result. A missing key makes at() throw, so a malformed trace fails the test.
boost::json::array spans(const boost::json::object& trace, const char* phase) {
  boost::json::array out;
  for (const auto& e : trace.at("traceEvents").as_array()) {
    if (e.as_object().at("ph").as_string() == phase) out.push_back(e);
  }
  return out;
}

TEST(Trace, RecordsOnlyWhileRecordingAndStaysWithinItsBound) {
  { Span before("read", "conn-0"); }  // nobody records: dropped silently
  EXPECT_FALSE(Active());

  // The bound is two spans. One dispatch and four reads make five, so two are kept and three are
  // counted as dropped.
  auto recording = Recording::Start(2);
  EXPECT_TRUE(Active());
  {
    // The quotes and the newline need escaping in JSON; the checks below read them back through a
    // parser.
    Span d("dispatch", "conn \"1\"");
    d.Detail("back-end \"x\"\n");
  }
  for (int i = 0; i < 4; ++i) Span s("read", "conn-2");
  std::string text = recording->Stop();
  EXPECT_FALSE(Active());
  EXPECT_EQ(recording->Stop(), text);  // a second stop gives the same trace
  { Span after("read", "conn-3"); }

  boost::json::object trace = boost::json::parse(text).as_object();
  auto complete = spans(trace, "X");
  ASSERT_EQ(complete.size(), 2u) << text;
  EXPECT_EQ(complete[0].as_object().at("name").as_string(), "dispatch");
  EXPECT_EQ(complete[0].as_object().at("args").as_object().at("detail").as_string(),
            "back-end \"x\"\n");
  EXPECT_EQ(complete[1].as_object().at("name").as_string(), "read");
  EXPECT_GE(complete[1].as_object().at("dur").as_int64(), 0);
  // The count is written as a JSON string. The span made before Start is not part of it, or it
  // would be 4.
  EXPECT_EQ(trace.at("otherData").as_object().at("dropped_events").as_string(), "3");

  // Each connection is a named track.
  auto names = spans(trace, "M");
  // The track names come on top of the two spans and do not use up the bound.
  ASSERT_EQ(names.size(), 2u) << text;
  EXPECT_EQ(names[0].as_object().at("args").as_object().at("name").as_string(), "conn \"1\"");
  EXPECT_EQ(names[1].as_object().at("args").as_object().at("name").as_string(), "conn-2");
  EXPECT_NE(complete[0].as_object().at("tid"), complete[1].as_object().at("tid"));
}

TEST(Trace, TwoRecordingsEachGetTheSpansOfTheirOwnTime) {
  auto first = Recording::Start();
  { Span s("decode", "c"); }
  auto second = Recording::Start();
  { Span s("ack_write", "c"); }
  // The first recording stops while the second still runs: ack_write falls into both, decode only
  // into the first and read only into the second.
  auto one = boost::json::parse(first->Stop()).as_object();
  { Span s("read", "c"); }
  auto two = boost::json::parse(second->Stop()).as_object();
  EXPECT_EQ(spans(one, "X").size(), 2u);
  ASSERT_EQ(spans(two, "X").size(), 2u);
  EXPECT_EQ(spans(two, "X")[0].as_object().at("name").as_string(), "ack_write");
  EXPECT_EQ(spans(two, "X")[1].as_object().at("name").as_string(), "read");
}

}  // namespace
}  // namespace lumatrace::trace
