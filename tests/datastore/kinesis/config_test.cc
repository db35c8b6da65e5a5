// The stream each record type goes to, and the "kinesis" section.
#include "datastore/kinesis/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace lumatrace::datastore::kinesis {
namespace {

// Sets an environment variable for the life of the object and puts the earlier state back at the
// end, so that one test's variables do not leak into the next. The name is kept as a pointer, so
// it must outlive the object, as a literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned. A variable that was
    // unset leaves old_ without a value, so the destructor removes it instead of setting it empty.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CreateKinesisStreamMapping, SectionThenEnvironmentThenNamespace) {
  ScopedEnv alerts("KINESIS_STREAM_ALERTS", "alerts-x");
  // An empty variable does not override.
  ScopedEnv errors("KINESIS_STREAM_ERRORS", "");
  Section k;
  k.Streams = {{"V", "vehicle-data"}};
  EXPECT_EQ(CreateKinesisStreamMapping(&k, "tel", {"V", "alerts", "errors"}),
            (std::map<std::string, std::string>{
                {"V", "vehicle-data"}, {"alerts", "alerts-x"}, {"errors", "tel_errors"}}));

  // Declared only now: any earlier, it would have beaten "vehicle-data" in the first expectation.
  ScopedEnv v("KINESIS_STREAM_V", "from-env");
  EXPECT_EQ(CreateKinesisStreamMapping(&k, "tel", {"V"}).at("V"), "from-env");

  EXPECT_EQ(CreateKinesisStreamMapping(nullptr, "tel", {"connectivity"}).at("connectivity"),
            "tel_connectivity");
}

}  // namespace
}  // namespace lumatrace::datastore::kinesis
