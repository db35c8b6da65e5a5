/*
 * Runs credential and region lookup against sources the tests control: a map in place of the
 * process environment, files in a temporary directory, and local HTTP servers for the container,
 * metadata and token services. A test puts its variables over the isolated() defaults, wraps them
 * with envOf(), and resolves a chain or a region through run(). Work on the io_context moves only
 * while a test runs it, which the refresh test relies on. Secrets share one recognisable value, so
 * error texts can be searched for leaks.
 */
#include "clients/aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "support/http_stand_in.h"
#include "support/process.h"

namespace lumatrace::clients::aws {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::HttpStandIn;
using ::testing::Not;
using testing::StandInRequest;
using testing::StandInResponse;
using namespace std::chrono_literals;

using Vars = std::map<std::string, std::string>;

// The map is moved into the returned function, so it outlives the argument. An unset variable
// gives nullopt, which stays distinct from one set to an empty string.
Environment envOf(Vars vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Drives one coroutine to its result. A context that has run out of work stays stopped, so without
// restart() the second call on the same context would return at once with nothing done. get()
// rethrows an exception that left the coroutine.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.restart();
  io.run_for(10s);
  return fut.get();
}

// Every environment of these tests points the instance metadata service at
// a closed loopback port, so that nothing leaves the machine.
Vars isolated(testing::TempDir& dir, Vars extra) {
  // HOME moves to the temporary directory so that the developer's own ~/.aws files are not read.
  Vars v{{"HOME", (dir / "home").string()},
         {"AWS_EC2_METADATA_SERVICE_ENDPOINT",
          "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort())}};
  // Extras come last and overwrite the defaults, which is how a test puts its own metadata server
  // in place of the closed port.
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

struct ChainCase {
  const char* name;
  // A value starting with "@" names a file of this case: "@creds" becomes the path of `creds` in
  // the temporary directory, which is not known when the table is built.
  Vars vars;
  std::map<std::string, std::string> files;  // name in the temp dir -> text
  const char* wantKey;                       // empty: an error
  const char* wantSource;
  const char* wantText;  // in the error, or the session token
};

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, PicksTheFirstSourceThatApplies) {
  const ChainCase& c = GetParam();
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/.aws");
  for (const auto& [name, text] : c.files) testing::WriteFile(dir / name, text);
  Vars vars = c.vars;
  for (auto& [k, v] : vars) {
    if (v.starts_with("@")) v = (dir / v.substr(1)).string();
  }
  asio::io_context io;
  auto chain = run(io, CredentialChain::Resolve(io.get_executor(), envOf(isolated(dir, vars))));
  if (c.wantKey[0] == '\0') {
    ASSERT_FALSE(chain.ok());
    EXPECT_THAT(chain.err.message(), HasSubstr(c.wantText));
    // The files of an error case can contain this secret, and it must not leak into the message.
    EXPECT_THAT(chain.err.message(), Not(HasSubstr("s3cr3t")));
    return;
  }
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  EXPECT_EQ(chain.value->Source(), c.wantSource);
  auto creds = run(io, chain.value->Get());
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value.AccessKeyId, c.wantKey);
  EXPECT_EQ(creds.value.SessionToken, c.wantText);
}

// `fleet` has a different key id in each file, so a test can tell which file won. The first
// section puts spaces around "=" and the second does not; both forms must parse.
const char* kCredsFile =
    "[default]\naws_access_key_id = AKIDFILEDEFAULT\naws_secret_access_key = s3cr3t\n"
    "[fleet]\naws_access_key_id=AKIDFILEFLEET\naws_secret_access_key=s3cr3t\n"
    "aws_session_token=tok-fleet\n";
// Sections here carry the prefix "profile " except for default. `ops` exists only in this file,
// and default has a region but no keys.
const char* kConfigFile =
    "[default]\nregion = eu-test-1\n"
    "[profile ops]\nregion = eu-test-2\naws_access_key_id = AKIDCONFIGOPS\n"
    "aws_secret_access_key = s3cr3t\n"
    "[profile fleet]\naws_access_key_id = AKIDCONFIGFLEET\naws_secret_access_key = s3cr3t\n";

// The text of the last row stops at "not found in ", so that paths, which change with the
// temporary directory, stay out of the comparison. Row names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sources, Chain,
    ::testing::Values(
        ChainCase{"environment_first",
                  {{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                   {"AWS_SECRET_ACCESS_KEY", "s3cr3t"},
                   {"AWS_SESSION_TOKEN", "tok-env"},
                   {"AWS_SHARED_CREDENTIALS_FILE", "@creds"}},
                  {{"creds", kCredsFile}},
                  "AKIDENV",
                  "environment",
                  "tok-env"},
        ChainCase{"environment_half_set_is_an_error",
                  {{"AWS_ACCESS_KEY_ID", "AKIDENV"}},
                  {},
                  "",
                  "",
                  "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY"},
        ChainCase{"default_profile_from_home",
                  {},
                  {{"home/.aws/credentials", kCredsFile}},
                  "AKIDFILEDEFAULT",
                  "shared files",
                  ""},
        ChainCase{"named_profile_credentials_file_wins",
                  {{"AWS_PROFILE", "fleet"},
                   {"AWS_SHARED_CREDENTIALS_FILE", "@creds"},
                   {"AWS_CONFIG_FILE", "@config"}},
                  {{"creds", kCredsFile}, {"config", kConfigFile}},
                  "AKIDFILEFLEET",
                  "shared files",
                  "tok-fleet"},
        ChainCase{"profile_only_in_config_file",
                  {{"AWS_PROFILE", "ops"},
                   {"AWS_SHARED_CREDENTIALS_FILE", "@creds"},
                   {"AWS_CONFIG_FILE", "@config"}},
                  {{"creds", kCredsFile}, {"config", kConfigFile}},
                  "AKIDCONFIGOPS",
                  "shared files",
                  ""},
        ChainCase{"named_profile_missing_is_an_error",
                  {{"AWS_PROFILE", "nobody"}, {"AWS_SHARED_CREDENTIALS_FILE", "@creds"}},
                  {{"creds", kCredsFile}},
                  "",
                  "",
                  "shared files: profile \"nobody\" not found"},
        ChainCase{"web_identity_half_set_is_an_error",
                  {{"AWS_ROLE_ARN", "arn:aws:iam::000000000000:role/fleet"}},
                  {},
                  "",
                  "",
                  "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must be set together"},
        ChainCase{"nothing_anywhere_names_every_source",
                  {},
                  {},
                  "",
                  "",
                  "no valid credentials found, tried: environment: AWS_ACCESS_KEY_ID and "
                  "AWS_SECRET_ACCESS_KEY not set; web identity: AWS_WEB_IDENTITY_TOKEN_FILE and "
                  "AWS_ROLE_ARN not set; shared files: profile \"default\" not found in "}),
    [](const auto& info) { return std::string(info.param.name); });

// Formats a UTC time relative to now; a negative offset gives an expiry in the past. The text
// takes 20 characters, well within the buffer.
std::string isoIn(std::chrono::seconds from) {
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The answer format shared by the container and metadata servers. The token is derived from the
// key, so "AKIDCONTAINER" comes with "tok-AKIDCONTAINER" and a mix-up of two answers would show.
std::string document(const std::string& key, const std::string& expiration) {
  return R"({"Code":"Success","AccessKeyId":")" + key +
         R"(","SecretAccessKey":"s3cr3t","Token":"tok-)" + key + R"(","Expiration":")" +
         expiration + R"("})";
}

TEST(ContainerCredentials, FullUriWithTheTokenFromItsFile) {
  testing::TempDir dir;
  // The file ends in a newline but the server compares the exact header value, so the request
  // succeeds only if the token was trimmed.
  testing::WriteFile(dir / "token", "container-auth-token\n");
  HttpStandIn standIn([](const StandInRequest& r) {
    if (r.Header("authorization") != "container-auth-token") return StandInResponse{401, "{}"};
    return StandInResponse{200, document("AKIDCONTAINER", isoIn(3600s))};
  });
  asio::io_context io;
  auto chain = run(
      io,
      CredentialChain::Resolve(
          io.get_executor(),
          envOf(isolated(
              dir, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", standIn.URL() + "/v2/credentials/abc"},
                    {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", (dir / "token").string()}}))));
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  auto creds = run(io, chain.value->Get());
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds.value.AccessKeyId, "AKIDCONTAINER");
  EXPECT_EQ(creds.value.SessionToken, "tok-AKIDCONTAINER");
  EXPECT_TRUE(creds.value.Expires());
  // One request in all: Resolve already fetched the credentials, and Get returns them from memory
  // since they are valid for an hour.
  ASSERT_EQ(standIn.Count(), 1u);
  EXPECT_EQ(standIn.Requests()[0].target, "/v2/credentials/abc");
}

TEST(ContainerCredentials, RefusedTokenStopsTheChain) {
  testing::TempDir dir;
  HttpStandIn standIn([](const StandInRequest&) { return StandInResponse{401, "{}"}; });
  asio::io_context io;
  auto chain = run(
      io, CredentialChain::Resolve(
              io.get_executor(),
              envOf(isolated(dir, {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", standIn.URL() + "/creds"},
                                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}}))));
  // A configured source that answers with a refusal ends the lookup with its own error, unlike a
  // source that is not configured.
  ASSERT_FALSE(chain.ok());
  EXPECT_THAT(chain.err.message(), HasSubstr("container:"));
  EXPECT_THAT(chain.err.message(), HasSubstr("status 401"));
}

// The instance metadata service: a session token first, then the role's
// name, then its credentials; each later request carries the token.
class MetadataStandIn {
 public:
  MetadataStandIn()
      : server_([this](const StandInRequest& r) {
          if (r.method == "PUT" && r.target == "/latest/api/token") {
            // The token request must state a lifetime; without that header it is refused.
            if (r.Header("x-aws-ec2-metadata-token-ttl-seconds").empty()) {
              return StandInResponse{400, ""};
            }
            return StandInResponse{200, "session-abc", "text/plain"};
          }
          // Everything but the token request passes this check, region included, so a lookup that
          // skips the first step gets nowhere.
          if (r.Header("x-aws-ec2-metadata-token") != "session-abc") {
            return StandInResponse{401, ""};
          }
          if (r.target == "/latest/meta-data/iam/security-credentials/") {
            // The trailing newline has to be trimmed, or the path of the next request would match
            // no branch and get 404.
            return StandInResponse{200, "fleet-role\n", "text/plain"};
          }
          if (r.target == "/latest/meta-data/iam/security-credentials/fleet-role") {
            // Numbering the keys shows which fetch a credential came from: AKIDIMDS1 from the
            // first, AKIDIMDS2 from the second.
            int n = ++fetches_;
            return StandInResponse{
                200, document("AKIDIMDS" + std::to_string(n), isoIn(expiresIn_.load()))};
          }
          if (r.target == "/latest/meta-data/placement/region") {
            return StandInResponse{200, "eu-test-9", "text/plain"};
          }
          return StandInResponse{404, ""};
        }) {}

  std::string URL() const { return server_.URL(); }
  int fetches() const { return fetches_; }
  // Atomic because a test changes it while the server is up. It applies to later answers;
  // credentials already fetched keep their expiry.
  std::atomic<std::chrono::seconds> expiresIn_{3600s};

 private:
  std::atomic<int> fetches_{0};
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them.
  HttpStandIn server_;
};

TEST(InstanceMetadata, TokenThenRoleThenCredentialsAndRegion) {
  testing::TempDir dir;
  MetadataStandIn imds;
  Vars vars = isolated(dir, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()}});
  asio::io_context io;
  auto chain = run(io, CredentialChain::Resolve(io.get_executor(), envOf(vars)));
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  EXPECT_EQ(chain.value->Source(), "instance metadata");
  auto creds = run(io, chain.value->Get());
  // Number 1 means Get reused what Resolve had fetched.
  EXPECT_EQ(creds.value.AccessKeyId, "AKIDIMDS1");

  auto region = run(io, ResolveRegion(io.get_executor(), envOf(vars)));
  ASSERT_TRUE(region.ok()) << region.err.message();
  EXPECT_EQ(region.value, "eu-test-9");
}

// The container token goes only where it cannot leave the host or the task:
// a relative URI must be a path, and a full URI over plain http must name a
// loopback or container agent address. A refused address is never
// connected to; the chain carries on as if the source were not configured.
TEST(ContainerCredentials, TokenIsSentOnlyToTrustedAddresses) {
  struct Case {
    const char* name;
    const char* variable;
    // A function, since the server's URL is known only once the case has started it.
    std::string (*uri)(const std::string& standIn);
    bool accepted;
  };
  // Put directly behind a host, the first value would extend the host name itself and send the
  // token elsewhere. The second uses a host address reserved for documentation.
  const Case cases[] = {
      {"relative without a leading slash", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
       [](const std::string&) -> std::string { return ".invalid/creds"; }, false},
      {"plain http to an outside host", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
       [](const std::string&) -> std::string { return "http://192.0.2.1/creds"; }, false},
      {"plain http to loopback", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
       [](const std::string& standIn) { return standIn + "/creds"; }, true},
  };
  ChainOptions options;
  options.httpTimeout = 500ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    HttpStandIn container([](const StandInRequest& r) {
      if (r.Header("authorization") != "container-secret") return StandInResponse{401, "{}"};
      return StandInResponse{200, document("AKIDCONTAINER", isoIn(3600s))};
    });
    // A working source further down the chain, so that a refused address shows up as a different
    // Source() and not as an error.
    MetadataStandIn imds;
    Vars vars = isolated(dir, {{c.variable, c.uri(container.URL())},
                               {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret"},
                               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()}});
    asio::io_context io;
    auto chain = run(io, CredentialChain::Resolve(io.get_executor(), envOf(vars), options));
    ASSERT_TRUE(chain.ok()) << chain.err.message();
    if (c.accepted) {
      EXPECT_EQ(chain.value->Source(), "container");
      EXPECT_EQ(container.Count(), 1u);
      continue;
    }
    EXPECT_EQ(chain.value->Source(), "instance metadata");
    EXPECT_EQ(container.Count(), 0u);

    // With nothing after it, the refusal is what the chain reports.
    vars["AWS_EC2_METADATA_DISABLED"] = "true";
    auto none = run(io, CredentialChain::Resolve(io.get_executor(), envOf(vars), options));
    ASSERT_FALSE(none.ok());
    EXPECT_THAT(none.err.message(), HasSubstr("no valid credentials found"));
    EXPECT_THAT(none.err.message(), HasSubstr(std::string("container: ") + c.variable));
    EXPECT_THAT(none.err.message(), HasSubstr("refused"));
  }
}

TEST(InstanceMetadata, DisabledIsNotAsked) {
  testing::TempDir dir;
  MetadataStandIn imds;
  asio::io_context io;
  auto chain = run(io, CredentialChain::Resolve(
                           io.get_executor(),
                           envOf(isolated(dir, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()},
                                                {"AWS_EC2_METADATA_DISABLED", "true"}}))));
  ASSERT_FALSE(chain.ok());
  EXPECT_THAT(chain.err.message(), HasSubstr("instance metadata: AWS_EC2_METADATA_DISABLED"));
  EXPECT_EQ(imds.fetches(), 0);
}

// Close to expiry the current credentials still sign while one background
// fetch replaces them; once expired, Get waits for the new ones.
TEST(InstanceMetadata, RefreshesAheadOfExpiry) {
  testing::TempDir dir;
  MetadataStandIn imds;
  imds.expiresIn_ = 60s;  // inside the default five minutes ahead
  asio::io_context io;
  auto chain =
      run(io, CredentialChain::Resolve(
                  io.get_executor(),
                  envOf(isolated(dir, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()}}))));
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  // Raised only after the first fetch, so the replacement lasts an hour. Otherwise it too would be
  // close to expiry, the next Get would start another fetch, and the count could pass 2.
  imds.expiresIn_ = 3600s;
  auto first = run(io, chain.value->Get());
  // With 60 seconds left against a margin of 300, Get returns the old key at once and starts the
  // replacement in the background.
  EXPECT_EQ(first.value.AccessKeyId, "AKIDIMDS1");
  // The background fetch runs on the context; drive it to its end.
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        io.restart();
        io.run_for(20ms);
        return imds.fetches() == 2;
      },
      5s));
  // The server counts a fetch before its answer is on the way, so the client needs a little more
  // time to receive and store the new credentials.
  io.restart();
  io.run_for(50ms);
  auto second = run(io, chain.value->Get());
  EXPECT_EQ(second.value.AccessKeyId, "AKIDIMDS2");
  EXPECT_EQ(imds.fetches(), 2);
}

TEST(InstanceMetadata, ExpiredCredentialsAreFetchedBeforeUse) {
  testing::TempDir dir;
  MetadataStandIn imds;
  // Already expired on arrival. Resolve still succeeds, but Get may not hand these out and has to
  // wait for a new fetch, which brings AKIDIMDS2.
  imds.expiresIn_ = -10s;
  asio::io_context io;
  auto chain =
      run(io, CredentialChain::Resolve(
                  io.get_executor(),
                  envOf(isolated(dir, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.URL()}}))));
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  imds.expiresIn_ = 3600s;
  auto creds = run(io, chain.value->Get());
  ASSERT_TRUE(creds.ok()) << creds.err.message();
  EXPECT_EQ(creds.value.AccessKeyId, "AKIDIMDS2");
}

TEST(WebIdentity, TokenFileIsExchangedWithTheTokenService) {
  testing::TempDir dir;
  testing::WriteFile(dir / "web-token", "eyJ.fleet.jwt\n");
  // Answers any request with success, so the checks on what was sent come afterwards, on the
  // recorded body.
  HttpStandIn sts([](const StandInRequest&) {
    return StandInResponse{200,
                           "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
                           "<Credentials><AccessKeyId>AKIDWEB</AccessKeyId>"
                           "<SecretAccessKey>s3cr3t</SecretAccessKey>"
                           "<SessionToken>tok-web</SessionToken>"
                           "<Expiration>" +
                               isoIn(3600s) +
                               "</Expiration></Credentials>"
                               "</AssumeRoleWithWebIdentityResult></"
                               "AssumeRoleWithWebIdentityResponse>",
                           "text/xml"};
  });
  asio::io_context io;
  auto chain = run(
      io, CredentialChain::Resolve(
              io.get_executor(),
              envOf(isolated(dir, {{"AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "web-token").string()},
                                   {"AWS_ROLE_ARN", "arn:aws:iam::000000000000:role/fleet"},
                                   {"AWS_ROLE_SESSION_NAME", "ingest-1"},
                                   {"AWS_ENDPOINT_URL_STS", sts.URL()}}))));
  ASSERT_TRUE(chain.ok()) << chain.err.message();
  EXPECT_EQ(chain.value->Source(), "web identity");
  auto creds = run(io, chain.value->Get());
  EXPECT_EQ(creds.value.AccessKeyId, "AKIDWEB");
  EXPECT_EQ(creds.value.SessionToken, "tok-web");
  ASSERT_EQ(sts.Count(), 1u);
  const std::string body = sts.Requests()[0].body;
  EXPECT_THAT(body, HasSubstr("Action=AssumeRoleWithWebIdentity"));
  // The body is form-encoded: in the role name ":" becomes %3A and "/" becomes %2F.
  EXPECT_THAT(body, HasSubstr("RoleArn=arn%3Aaws%3Aiam%3A%3A000000000000%3Arole%2Ffleet"));
  EXPECT_THAT(body, HasSubstr("RoleSessionName=ingest-1"));
  EXPECT_THAT(body, HasSubstr("WebIdentityToken=eyJ.fleet.jwt"));
}

TEST(Region, EnvironmentThenProfileThenMetadata) {
  testing::TempDir dir;
  testing::WriteFile(dir / "config", kConfigFile);
  const std::string config = (dir / "config").string();
  struct Case {
    Vars vars;
    const char* want;
  };
  // The first three rows take away one winner at a time: AWS_REGION, then AWS_DEFAULT_REGION,
  // which leaves the config file. The last row picks another section of that file through
  // AWS_PROFILE.
  const std::vector<Case> cases = {
      {{{"AWS_REGION", "eu-a"}, {"AWS_DEFAULT_REGION", "eu-b"}, {"AWS_CONFIG_FILE", config}},
       "eu-a"},
      {{{"AWS_DEFAULT_REGION", "eu-b"}, {"AWS_CONFIG_FILE", config}}, "eu-b"},
      {{{"AWS_CONFIG_FILE", config}}, "eu-test-1"},
      {{{"AWS_CONFIG_FILE", config}, {"AWS_PROFILE", "ops"}}, "eu-test-2"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    auto r = run(io, ResolveRegion(io.get_executor(), envOf(isolated(dir, c.vars))));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value, c.want);
  }
  // HOME holds no AWS files and the metadata port is closed, so no source can supply a region.
  auto none = run(io, ResolveRegion(io.get_executor(), envOf(isolated(dir, {}))));
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.err.message(), HasSubstr("no region found"));
}

TEST(ParseIni, SectionsKeysCommentsAndBlanks) {
  // Covers the edge cases in one text: blanks around names and values are trimmed, "#" and ";"
  // start comment lines, k=v=w splits at the first "=", and a line without "=" is dropped, which
  // leaves one key in the second section.
  IniFile ini = ParseIni("# note\n[default]\n key = value \n;x\n\n[profile a]\nk=v=w\nbad line\n");
  EXPECT_EQ(ini.at("default").at("key"), "value");
  EXPECT_EQ(ini.at("profile a").at("k"), "v=w");
  EXPECT_EQ(ini.at("profile a").size(), 1u);
}

}  // namespace
}  // namespace lumatrace::clients::aws
