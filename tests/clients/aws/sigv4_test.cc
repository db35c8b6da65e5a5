#include "clients/aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace lumatrace::clients::aws {
namespace {

using namespace std::chrono;

// The fixed credentials, date, region and service of the published signing
// test suite.
const Credentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};
const system_clock::time_point kSuiteTime = sys_days{year{2015} / 8 / 30} + 12h + 36min;

struct Vector {
  const char* name;
  const char* method;
  const char* query;
  std::vector<Header> headers;  // besides host
  const char* payload;
  const char* token;
  const char* signature;
};

class SuiteVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SuiteVectors, SignatureMatchesThePublishedOne) {
  const Vector& v = GetParam();
  Credentials creds = kSuite;
  creds.SessionToken = v.token;
  Signer signer("us-east-1", "service");
  SigningInput input{v.method, "/", v.query, {{"Host", "example.amazonaws.com"}}, v.payload};
  for (const auto& h : v.headers) input.headers.push_back(h);
  Signed s = signer.Sign(creds, input, kSuiteTime);
  EXPECT_EQ(s.signature, v.signature);
  EXPECT_TRUE(s.authorization.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "))
      << s.authorization;
  EXPECT_TRUE(s.authorization.ends_with(std::string("Signature=") + v.signature));
}

INSTANTIATE_TEST_SUITE_P(
    Published, SuiteVectors,
    ::testing::Values(Vector{"get_vanilla",
                             "GET",
                             "",
                             {},
                             "",
                             "",
                             "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
                      Vector{"post_vanilla",
                             "POST",
                             "",
                             {},
                             "",
                             "",
                             "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
                      Vector{"get_vanilla_query_order_key_case",
                             "GET",
                             "Param2=value2&Param1=value1",
                             {},
                             "",
                             "",
                             "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
                      Vector{"post_vanilla_query",
                             "POST",
                             "Param1=value1",
                             {},
                             "",
                             "",
                             "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
                      Vector{
                          "get_vanilla_query_unreserved",
                          "GET",
                          "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz=-._~"
                          "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                          {},
                          "",
                          "",
                          "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
                      Vector{"get_vanilla_utf8_query",
                             "GET",
                             "\xe1\x88\xb4=bar",
                             {},
                             "",
                             "",
                             "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
                      Vector{"post_header_key_sort",
                             "POST",
                             "",
                             {{"My-Header1", "value1"}},
                             "",
                             "",
                             "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
                      Vector{"get_header_value_trim",
                             "GET",
                             "",
                             {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
                             "",
                             "",
                             "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
                      Vector{"post_x_www_form_urlencoded",
                             "POST",
                             "",
                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "Param1=value1",
                             "",
                             "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
                      Vector{"get_vanilla_with_session_token",
                             "GET",
                             "",
                             {},
                             "",
                             "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
                             "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Sigv4, IntermediateStepsOfTheVanillaRequest) {
  Signer signer("us-east-1", "service");
  Signed s =
      signer.Sign(kSuite, {"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""}, kSuiteTime);
  EXPECT_EQ(s.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
            "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  ASSERT_EQ(s.added.size(), 1u);
  EXPECT_EQ(s.added[0], Header("x-amz-date", "20150830T123600Z"));
}

// The storage service's documented example signs x-amz-content-sha256 and a
// Range header, with other keys and another day.
TEST(Sigv4, ContentHashHeaderAsInTheStorageExample) {
  Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}, ""};
  Signer signer("us-east-1", "s3");
  Signed s = signer.Sign(creds,
                         {"GET",
                          "/test.txt",
                          "",
                          {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}},
                          ""},
                         sys_days{year{2013} / 5 / 24}, {.addContentSha256 = true});
  EXPECT_EQ(s.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_NE(s.authorization.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date"),
            std::string::npos);
}

// The derived key is cached per secret and day: a second credential or a
// new day must not reuse the first one's key.
TEST(Sigv4, CachedKeyFollowsSecretAndDay) {
  Signer signer("us-east-1", "service");
  SigningInput input{"GET", "/", "", {{"Host", "example.amazonaws.com"}}, ""};
  Credentials other = kSuite;
  other.SecretAccessKey = "another-secret";
  std::string first = signer.Sign(kSuite, input, kSuiteTime).signature;
  std::string otherSecret = signer.Sign(other, input, kSuiteTime).signature;
  std::string nextDay = signer.Sign(kSuite, input, kSuiteTime + 24h).signature;
  EXPECT_NE(first, otherSecret);
  EXPECT_NE(first, nextDay);
  EXPECT_EQ(signer.Sign(kSuite, input, kSuiteTime).signature,
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(Sigv4, SessionTokenLeftUnsignedWhenAsked) {
  Credentials creds = kSuite;
  creds.SessionToken = "token";
  Signer signer("us-east-1", "service");
  Signed s = signer.Sign(creds, {"POST", "/", "", {{"Host", "example.amazonaws.com"}}, ""},
                         kSuiteTime, {.signSessionToken = false});
  EXPECT_EQ(s.signature, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b");
}

TEST(Sigv4, UriEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(UriEncode("a b/c~d+e$\xc3\xa9", true), "a%20b/c~d%2Be%24%C3%A9");
  EXPECT_EQ(UriEncode("a/b", false), "a%2Fb");
}

}  // namespace
}  // namespace lumatrace::clients::aws
