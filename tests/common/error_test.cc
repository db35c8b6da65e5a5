/*
 * Checks the ways in which Error values are told apart: an empty one means success, a fixed one is
 * recognised by identity, and one that carries a detail object gives it back through As when the
 * type fits.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace lumatrace {
namespace {

class TaggedError : public ErrorDetail {
 public:
  TaggedError(std::string message, int tag) : ErrorDetail(std::move(message)), tag(tag) {}
  int tag;
};

TEST(ErrorTest, EmptyErrorIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.message(), "");
  EXPECT_FALSE(err.Is(err)) << "success is never a fixed error value";
}

TEST(ErrorTest, FixedValuesCompareByIdentityNotText) {
  const Error fixed("can't process message");
  const Error copy = fixed;
  const Error same_text("can't process message");
  EXPECT_TRUE(copy.Is(fixed));
  // Equal text is not enough for a match, so a caller must compare with the shared value itself
  // and not with an error rebuilt from the same message.
  EXPECT_FALSE(same_text.Is(fixed));
  EXPECT_EQ(same_text.message(), fixed.message());
}

TEST(ErrorTest, KindIsRecognisedWithItsFields) {
  Error err(std::make_shared<const TaggedError>("tagged 7", 7));
  ASSERT_NE(err.As<TaggedError>(), nullptr);
  EXPECT_EQ(err.As<TaggedError>()->tag, 7);
  EXPECT_EQ(err.message(), "tagged 7");
  EXPECT_EQ(Error("plain").As<TaggedError>(), nullptr);
}

TEST(ErrorTest, FormatBuildsTheText) {
  EXPECT_EQ(Error::Format("custom ca not properly loaded: {}", "/x.pem").message(),
            "custom ca not properly loaded: /x.pem");
}

}  // namespace
}  // namespace lumatrace
