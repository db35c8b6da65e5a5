#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <memory>
#include <thread>
#include <tuple>

#include "clients/aws/kinesis.h"
#include "support/http_stand_in.h"
#include "support/process.h"

namespace lumatrace::clients::aws {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using ::testing::HasSubstr;
using testing::HttpStandIn;
using testing::StandInRequest;
using testing::StandInResponse;

constexpr char kKeyId[] = "AKIDTESTFLEET";
constexpr char kSecret[] = "test-secret-do-not-print";

Environment staticKeys() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_ACCESS_KEY_ID") return kKeyId;
    if (name == "AWS_SECRET_ACCESS_KEY") return kSecret;
    if (name == "AWS_REGION") return "eu-test-1";
    return std::nullopt;
  };
}

KinesisOptions optionsFor(const std::string& url, int retries) {
  KinesisOptions o;
  o.overrideHost = url;
  o.maxRetries = retries;
  o.environment = staticKeys();
  o.backoffBase = std::chrono::milliseconds(1);
  o.backoffMax = std::chrono::milliseconds(5);
  o.http.timeout = std::chrono::milliseconds(2000);
  return o;
}

// Runs `op` on a context of its own: by default one Asio may run from several
// threads (the request goes to the client's threads), with `oneThread` one
// run by a single thread, as the server's I/O threads are (the request runs
// on it).
template <class T>
T run(asio::awaitable<T> op, bool oneThread = false) {
  auto io =
      oneThread ? std::make_unique<asio::io_context>(1) : std::make_unique<asio::io_context>();
  auto fut = asio::co_spawn(*io, std::move(op), asio::use_future);
  io->run();
  return fut.get();
}

// Recomputes the signature of what the client sent, from the headers it
// says it signed, with the secret the test knows.
bool signatureHolds(const StandInRequest& r, std::string* why) {
  std::string auth = r.Header("authorization");
  auto field = [&](const std::string& key) {
    size_t b = auth.find(key);
    if (b == std::string::npos) return std::string();
    b += key.size();
    size_t e = auth.find_first_of(", ", b);
    return auth.substr(b, e == std::string::npos ? std::string::npos : e - b);
  };
  std::string credential = field("Credential=");
  std::string signedHeaders = field("SignedHeaders=");
  std::string signature = field("Signature=");
  // KEYID/DAY/REGION/SERVICE/aws4_request
  std::vector<std::string> scope;
  for (size_t b = 0, e; b <= credential.size(); b = e + 1) {
    e = credential.find('/', b);
    if (e == std::string::npos) e = credential.size();
    scope.push_back(credential.substr(b, e - b));
  }
  if (scope.size() != 5 || scope[0] != kKeyId) {
    *why = "credential scope " + credential;
    return false;
  }
  SigningInput input{r.method, r.target, "", {}, r.body};
  for (size_t b = 0, e; b <= signedHeaders.size(); b = e + 1) {
    e = signedHeaders.find(';', b);
    if (e == std::string::npos) e = signedHeaders.size();
    std::string name = signedHeaders.substr(b, e - b);
    if (name == "x-amz-date") continue;  // the signer adds it
    input.headers.emplace_back(name, r.Header(name));
  }
  // The request's own date, read back.
  std::tm tm{};
  strptime(r.Header("x-amz-date").c_str(), "%Y%m%dT%H%M%SZ", &tm);
  auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  Signer signer(scope[2], scope[3]);
  Credentials creds{kKeyId, kSecret, "", {}, ""};
  std::string want = signer.Sign(creds, input, when).signature;
  if (want != signature) *why = "signature " + signature + ", recomputed " + want;
  return want == signature;
}

TEST(KinesisClient, PutRecordIsSignedJsonWithBase64Data) {
  HttpStandIn standIn([](const StandInRequest&) {
    return StandInResponse{200, R"({"ShardId":"shardId-000000000000","SequenceNumber":"495"})"};
  });
  auto client = KinesisClient::Create(optionsFor(standIn.URL(), 1));
  ASSERT_TRUE(client.ok()) << client.err.message();
  EXPECT_EQ(client.value->region(), "eu-test-1");
  auto put =
      run(client.value->PutRecord("fleet-v", "VINTEST0000000001", std::string("\x00\xff\x01", 3)));
  ASSERT_TRUE(put.ok()) << put.err.message();
  EXPECT_EQ(put.value.ShardId, "shardId-000000000000");
  EXPECT_EQ(put.value.SequenceNumber, "495");

  auto reqs = standIn.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("x-amz-target"), "Kinesis_20131202.PutRecord");
  EXPECT_EQ(r.Header("content-type"), "application/x-amz-json-1.1");
  EXPECT_EQ(r.Header("host"), "127.0.0.1:" + std::to_string(standIn.port()));
  auto body = json::parse(r.body).as_object();
  EXPECT_EQ(body.at("StreamName").as_string(), "fleet-v");
  EXPECT_EQ(body.at("PartitionKey").as_string(), "VINTEST0000000001");
  EXPECT_EQ(body.at("Data").as_string(), "AP8B");
  std::string why;
  EXPECT_TRUE(signatureHolds(r, &why)) << why;
  EXPECT_THAT(r.Header("authorization"), HasSubstr("/eu-test-1/kinesis/aws4_request"));
  EXPECT_EQ(r.Header("x-amz-security-token"), "");
}

TEST(KinesisClient, SessionTokenIsSentAndSigned) {
  HttpStandIn standIn([](const StandInRequest&) { return StandInResponse{200, "{}"}; });
  auto o = optionsFor(standIn.URL(), 0);
  o.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_SESSION_TOKEN") return "session-token-1";
    return staticKeys()(name);
  };
  auto client = KinesisClient::Create(o);
  ASSERT_TRUE(client.ok()) << client.err.message();
  ASSERT_FALSE(client.value->ListStreamsBlocking(1));
  auto r = standIn.Requests().at(0);
  EXPECT_EQ(r.Header("x-amz-security-token"), "session-token-1");
  EXPECT_THAT(r.Header("authorization"), HasSubstr("x-amz-security-token"));
  EXPECT_EQ(r.body, R"({"Limit":1})");
  EXPECT_EQ(r.Header("x-amz-target"), "Kinesis_20131202.ListStreams");
}

struct RetryCase {
  const char* name;
  int maxRetries;
  std::vector<StandInResponse> answers;  // the last one repeats
  size_t wantRequests;
  bool wantOk;
  const char* wantText;
};

// Each case both on the client's threads and on a one-thread caller context.
class Retries : public ::testing::TestWithParam<std::tuple<RetryCase, bool>> {};

TEST_P(Retries, FollowTheKindOfFailure) {
  const RetryCase& c = std::get<0>(GetParam());
  const bool oneThread = std::get<1>(GetParam());
  std::atomic<size_t> n{0};
  HttpStandIn standIn([&](const StandInRequest&) {
    size_t i = n++;
    return c.answers[std::min(i, c.answers.size() - 1)];
  });
  auto client = KinesisClient::Create(optionsFor(standIn.URL(), c.maxRetries));
  ASSERT_TRUE(client.ok()) << client.err.message();
  auto put = run(client.value->PutRecord("s", "k", "d"), oneThread);
  EXPECT_EQ(put.ok(), c.wantOk) << put.err.message();
  EXPECT_EQ(standIn.Count(), c.wantRequests);
  if (c.wantText[0] != '\0') {
    EXPECT_THAT(put.err.message(), HasSubstr(c.wantText));
  }
}

const StandInResponse kOk{200, R"({"ShardId":"shardId-1","SequenceNumber":"7"})"};
const StandInResponse kThrottled{
    400, R"({"__type":"ProvisionedThroughputExceededException","message":"Rate exceeded"})"};
const StandInResponse kServerError{500, R"({"__type":"InternalFailure"})"};
const StandInResponse kNotFound{
    400,
    R"({"__type":"com.example.kinesis#ResourceNotFoundException","message":"Stream s not found."})"};

INSTANTIATE_TEST_SUITE_P(
    Kinds, Retries,
    ::testing::Combine(
        ::testing::Values(
            RetryCase{"throttled_then_ok", 1, {kThrottled, kOk}, 2, true, ""},
            RetryCase{"server_error_to_the_end",
                      2,
                      {kServerError},
                      3,
                      false,
                      "PutRecord: InternalFailure (status 500) (gave up after 3 attempts)"},
            RetryCase{"default_single_retry", 1, {kThrottled}, 2, false, "Rate exceeded"},
            RetryCase{"no_retry_when_zero", 0, {kServerError}, 1, false, "InternalFailure"},
            RetryCase{"client_error_never_retried",
                      3,
                      {kNotFound},
                      1,
                      false,
                      "PutRecord: ResourceNotFoundException: Stream s not found. (status 400)"},
            RetryCase{"not_json",
                      0,
                      {{502, "<html>bad gateway</html>", "text/html"}},
                      1,
                      false,
                      "status 502, response is not JSON: \"<html>bad gateway</html>\""},
            RetryCase{"success_body_not_json",
                      0,
                      {{200, "nope"}},
                      1,
                      false,
                      "PutRecord: response is not JSON"},
            RetryCase{"huge_body",
                      0,
                      {{200, std::string(3 << 20, 'x')}},
                      1,
                      false,
                      "larger than 1048576 bytes"}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_one_thread_caller" : "_client_threads");
    });

TEST(KinesisClient, ServiceErrorCarriesTypeAndMessage) {
  HttpStandIn standIn([](const StandInRequest&) { return kNotFound; });
  auto client = KinesisClient::Create(optionsFor(standIn.URL(), 1));
  ASSERT_TRUE(client.ok());
  auto put = run(client.value->PutRecord("s", "k", "d"));
  const auto* se = put.err.As<ServiceError>();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status(), 400);
  EXPECT_EQ(se->type(), "ResourceNotFoundException");
  EXPECT_EQ(se->serviceMessage(), "Stream s not found.");
  EXPECT_THAT(put.err.message(), ::testing::Not(HasSubstr(kSecret)));
}

TEST(KinesisClient, ConnectionsAreKeptAlive) {
  HttpStandIn standIn([](const StandInRequest&) { return kOk; });
  auto client = KinesisClient::Create(optionsFor(standIn.URL(), 0));
  ASSERT_TRUE(client.ok());
  for (int i = 0; i < 5; ++i) {
    auto put = run(client.value->PutRecord("s", "k", "d"));
    ASSERT_TRUE(put.ok()) << put.err.message();
  }
  EXPECT_EQ(standIn.Count(), 5u);
}

// Callers on one-thread contexts keep connections of their own: three such
// contexts, driven at once from three threads with several puts in flight
// each, open one connection each per put in flight and reuse them for every
// later put. Then both ends of the lifetime: a context destroyed while the
// client lives takes its idle connections with it, and a client destroyed
// while a context lives (not running) leaves that context to drop the rest.
TEST(KinesisClient, OneThreadCallersKeepConnectionsOfTheirOwn) {
  HttpStandIn standIn([](const StandInRequest&) { return kOk; });
  auto client = KinesisClient::Create(optionsFor(standIn.URL(), 0));
  ASSERT_TRUE(client.ok());
  constexpr int kContexts = 3, kInFlight = 2, kRounds = 10;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < kContexts; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (auto& io : contexts) {
    for (int j = 0; j < kInFlight; ++j) {
      asio::co_spawn(
          *io,
          [&]() -> asio::awaitable<void> {
            for (int r = 0; r < kRounds; ++r) {
              auto put = co_await client.value->PutRecord("s", "k", "d");
              if (put.ok()) ++ok;
            }
          },
          asio::detached);
    }
    threads.emplace_back([&io] { io->run(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kContexts * kInFlight * kRounds);
  EXPECT_EQ(standIn.Count(), static_cast<size_t>(kContexts * kInFlight * kRounds));
  // Each coroutine takes a kept connection when it finds one; at most one per
  // put in flight on each context, however many puts there were.
  EXPECT_GE(standIn.Connections(), static_cast<size_t>(kContexts));
  EXPECT_LE(standIn.Connections(), static_cast<size_t>(kContexts * kInFlight));

  // A context's kept connections are its own: a later put there reuses one.
  size_t before = standIn.Connections();
  ASSERT_TRUE(run(client.value->PutRecord("s", "k", "d"), true).ok());  // a new context
  EXPECT_EQ(standIn.Connections(), before + 1);
  asio::co_spawn(
      *contexts[0],
      [&]() -> asio::awaitable<void> {
        auto put = co_await client.value->PutRecord("s", "k", "d");
        if (put.ok()) ++ok;
      },
      asio::detached);
  contexts[0]->restart();
  contexts[0]->run();
  EXPECT_EQ(ok, kContexts * kInFlight * kRounds + 1);
  EXPECT_EQ(standIn.Connections(), before + 1) << "context 0 reused its own connection";

  contexts.erase(contexts.begin());
  client.value.reset();
  contexts.clear();
}

TEST(KinesisClient, UnreachableEndpointFailsInBoundedTime) {
  auto o = optionsFor("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), 1);
  auto client = KinesisClient::Create(o);
  ASSERT_TRUE(client.ok());
  auto start = std::chrono::steady_clock::now();
  Error err = client.value->ListStreamsBlocking(1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(err.message(), HasSubstr("ListStreams: connecting to 127.0.0.1:"));
  EXPECT_THAT(err.message(), HasSubstr("gave up after 2 attempts"));
}

struct EndpointCase {
  const char* url;
  bool ok;
  bool tls;
  const char* host;
  const char* port;
  const char* hostHeader;
};

TEST(ParseEndpoint, Forms) {
  const std::vector<EndpointCase> cases = {
      {"http://127.0.0.1:4567", true, false, "127.0.0.1", "4567", "127.0.0.1:4567"},
      {"https://kinesis.eu-test-1.amazonaws.com", true, true, "kinesis.eu-test-1.amazonaws.com",
       "443", "kinesis.eu-test-1.amazonaws.com"},
      {"localhost:8443", true, true, "localhost", "8443", "localhost:8443"},
      {"http://[::1]:80/", true, false, "::1", "80", "[::1]"},
      {"ftp://host", false, false, "", "", ""},
      {"http://", false, false, "", "", ""},
      {"http://host:port", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_EQ(ep.ok(), c.ok) << c.url << ": " << ep.err.message();
    if (!c.ok) continue;
    EXPECT_EQ(ep.value.tls, c.tls) << c.url;
    EXPECT_EQ(ep.value.host, c.host) << c.url;
    EXPECT_EQ(ep.value.port, c.port) << c.url;
    EXPECT_EQ(ep.value.hostHeader, c.hostHeader) << c.url;
  }
}

}  // namespace
}  // namespace lumatrace::clients::aws
