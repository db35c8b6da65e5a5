/*
 * Turns an operation name and a JSON body into a signed POST, sends it, and repeats it while the
 * failure is one worth retrying. Create resolves region and credentials on the client's own I/O
 * context, then hands that context to the worker threads. The public operations choose where the
 * request runs and all end in one retry loop, which takes credentials, signs, sends and classifies
 * anew for each attempt. PutRecord also encodes its data on the way in and checks the reply on the
 * way out.
 */
#include "clients/aws/kinesis.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <random>

namespace lumatrace::clients::aws {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kTargetPrefix = "Kinesis_20131202.";

// Sizes the output for whole four-character groups: 5 bytes make (5 + 2) / 3 = 2 groups, so 8
// characters with padding.
std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a NUL after the text; it lands on the string's own terminator, so
  // no extra byte is reserved. The returned length leaves that NUL out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Error types that ask the caller to slow down. They are matched by name because such an error can
// come with a 4xx status, which classify would otherwise treat as final.
bool throttling(std::string_view type) {
  return type == "ProvisionedThroughputExceededException" || type == "ThrottlingException" ||
         type == "LimitExceededException" || type == "KMSThrottlingException" ||
         type == "RequestLimitExceeded" || type == "Throttling";
}

// A short, printable view of a body that is not what was expected.
std::string excerpt(std::string_view body) {
  std::string out;
  for (char c : body.substr(0, 64)) {
    // Control bytes and bytes from 0x7f up become '?', so a binary body cannot garble a log line.
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  }
  if (body.size() > 64) out += "...";
  return out;
}

// Outside any coroutine: a coroutine may resume on another thread, and a
// thread-local read across a suspension is not safe.
int64_t jitter(int64_t upTo) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both ends are included, so the wait can be 0. The lower limit of 1 keeps the range valid when
  // the cap is zero or negative.
  return std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(upTo, 1))(rng);
}

// The outcome of one exchange. An empty err means success and body holds the response; otherwise
// body is empty and retryable tells the loop in call whether to go on.
struct Attempt {
  Error err;
  bool retryable = false;
  std::string body;
};

// Sorts a result into three cases: no response at all (retryable), status 200 (success), and any
// other status, whose body is searched for the service's error type and message.
Attempt classify(std::string_view op, const Result<HttpResponse>& res) {
  if (!res.ok()) return {Error::Format("{}: {}", op, res.err.message()), true, {}};
  const HttpResponse& r = res.value;
  if (r.status == 200) return {{}, false, r.body};
  std::string type, message;
  boost::system::error_code ec;
  // The error_code overload reports a body that is not JSON through ec instead of throwing; a
  // proxy's HTML page, for example, then falls to the status-only branch below.
  json::value doc = json::parse(r.body, ec);
  if (!ec && doc.is_object()) {
    const auto& o = doc.as_object();
    if (auto it = o.find("__type"); it != o.end() && it->value().is_string()) {
      type = std::string(it->value().as_string());
      // Drops a namespace prefix: "some.namespace#ThrottlingException" becomes
      // "ThrottlingException", the form that throttling compares against.
      if (size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
    }
    for (const char* key : {"message", "Message"}) {
      if (auto it = o.find(key); it != o.end() && it->value().is_string()) {
        message = std::string(it->value().as_string());
        break;
      }
    }
  }
  // Without a type there is no ServiceError to build, so the caller gets a plain Error and the
  // status alone decides on a retry.
  if (type.empty()) {
    std::string text =
        ec ? fmt::format("{}: status {}, response is not JSON: {:?}", op, r.status, excerpt(r.body))
           : fmt::format("{}: status {}", op, r.status);
    return {Error(text), r.status >= 500 || r.status == 429, {}};
  }
  std::string text = message.empty()
                         ? fmt::format("{}: {} (status {})", op, type, r.status)
                         : fmt::format("{}: {}: {} (status {})", op, type, message, r.status);
  // A status 400 with type "ThrottlingException" is retried, while a 400 with an unlisted type
  // ends the call at once.
  bool retry = r.status >= 500 || r.status == 429 || throttling(type);
  return {Error(std::make_shared<const ServiceError>(r.status, type, message, text)), retry, {}};
}

}  // namespace

// Checks the override first, so a malformed one fails before any look-up runs. Failures come back
// as an error with a null client.
Result<std::unique_ptr<KinesisClient>> KinesisClient::Create(KinesisOptions options) {
  using R = Result<std::unique_ptr<KinesisClient>>;
  // call relies on this: with at least one attempt its loop body runs, so it cannot return the
  // empty error it starts with, which would read as success.
  if (options.maxRetries < 0) options.maxRetries = 0;
  if (options.threads < 1) options.threads = 1;
  std::optional<Endpoint> override;
  if (!options.overrideHost.empty()) {
    auto ep = ParseEndpoint(options.overrideHost);
    if (!ep.ok()) return R{nullptr, Error::Format("kinesis override_host: {}", ep.err.message())};
    override = std::move(ep.value);
  }

  // The start-up look-ups run on the client's own context, on this thread;
  // the chain keeps that context's executor for its later refreshes.
  auto ioc = std::make_unique<asio::io_context>();
  auto region = asio::co_spawn(
      *ioc, ResolveRegion(ioc->get_executor(), options.environment, options.credentials),
      asio::use_future);
  auto chain = asio::co_spawn(
      *ioc, CredentialChain::Resolve(ioc->get_executor(), options.environment, options.credentials),
      asio::use_future);
  // Runs both look-ups to completion and returns when no work is left, so the two get() calls
  // below do not wait.
  ioc->run();
  // Running out of work leaves the context stopped. Without the restart, run() in the worker
  // threads would return at once.
  ioc->restart();
  Result<std::string> regionResult = region.get();
  Result<std::shared_ptr<CredentialChain>> chainResult = chain.get();
  // Credentials are checked before the region, so when both fail the caller sees the credential
  // error.
  if (!chainResult.ok()) return R{nullptr, chainResult.err};
  std::string regionName = regionResult.value;
  if (!regionResult.ok()) {
    // A local endpoint does not care about the region; the real service does.
    if (!override) return R{nullptr, regionResult.err};
    // Signing still needs some region for its scope, even when the endpoint ignores it.
    regionName = "us-east-1";
  }
  Endpoint endpoint;
  if (override) {
    endpoint = *override;
  } else {
    auto ep = ParseEndpoint(fmt::format("https://kinesis.{}.amazonaws.com", regionName));
    if (!ep.ok()) return R{nullptr, ep.err};
    endpoint = std::move(ep.value);
  }

  // The constructor starts the worker threads, so the context must be restarted and free of the
  // look-ups by now. The remaining members are filled in before the client is handed out.
  std::unique_ptr<KinesisClient> client(new KinesisClient(std::move(options), std::move(ioc)));
  client->chain_ = std::move(chainResult.value);
  HttpClientOptions http = client->options_.http;
  // callerContexts replaces whatever the caller put in http.contexts, so the pool and dispatchCall
  // work from the same setting.
  http.contexts = client->options_.callerContexts;
  client->http_ = std::make_unique<HttpClient>(client->ioc_->get_executor(), std::move(endpoint),
                                               client->options_.tls, http);
  client->signer_ = std::make_unique<Signer>(regionName, "kinesis");
  return R{std::move(client), {}};
}

// The initializers depend on the declaration order of options_, ioc_ and work_. The work guard
// must exist before the threads start, or run() would return for lack of work.
KinesisClient::KinesisClient(KinesisOptions options, std::unique_ptr<asio::io_context> ioc)
    : options_(std::move(options)), ioc_(std::move(ioc)), work_(asio::make_work_guard(*ioc_)) {
  for (int i = 0; i < options_.threads; ++i) {
    threads_.emplace_back([this] { ioc_->run(); });
  }
}

// The threads must be joined before the members go, since they use ioc_ and destroying a joinable
// std::thread terminates the process. stop() makes them leave without finishing queued work.
KinesisClient::~KinesisClient() {
  work_.reset();
  ioc_->stop();
  for (auto& t : threads_) t.join();
  // Connections and timers go with the context, after its threads.
  http_.reset();
}

HttpRequest KinesisClient::SignedRequest(const Credentials& creds, std::string_view target,
                                         std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.target = "/";
  std::string amzTarget = std::string(kTargetPrefix) + std::string(target);
  constexpr std::string_view contentType = "application/x-amz-json-1.1";
  // These headers are covered by the signature, so they must reach the service with the same
  // values: the content type and target are added below, and Host is left to the HTTP client,
  // which knows the same endpoint.
  SigningInput input{"POST",
                     "/",
                     "",
                     {{"host", http_->endpoint().hostHeader},
                      {"content-type", std::string(contentType)},
                      {"x-amz-target", amzTarget}},
                     body};
  Signed s = signer_->Sign(creds, input, std::chrono::system_clock::now());
  req.headers.emplace_back("Content-Type", contentType);
  req.headers.emplace_back("X-Amz-Target", std::move(amzTarget));
  // Headers the signer added, such as the timestamp, are part of what was signed and have to be
  // sent too.
  for (auto& h : s.added) req.headers.push_back(std::move(h));
  req.headers.emplace_back("Authorization", std::move(s.authorization));
  // Moved only now, because the signing input above was built from body.
  req.body = std::move(body);
  return req;
}

// The retry loop. Success, a credential failure and a non-retryable error each end it early;
// target and body stay intact between attempts so that each one can build a fresh request.
asio::awaitable<Result<std::string>> KinesisClient::call(std::string target, std::string body) {
  using R = Result<std::string>;
  const int attempts = options_.maxRetries + 1;
  Error last;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      // Full jitter: anywhere up to base * 2^(attempt-1), capped.
      auto cap = std::min<int64_t>(options_.backoffMax.count(), options_.backoffBase.count()
                                                                    << std::min(attempt - 1, 16));
      asio::steady_timer timer(co_await asio::this_coro::executor,
                               std::chrono::milliseconds(jitter(cap)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Asked for again on each attempt, so credentials renewed during a back-off are used, and the
    // signature carries a current timestamp.
    auto creds = co_await chain_->Get();
    if (!creds.ok()) co_return R{{}, creds.err};
    auto res = co_await http_->Send(SignedRequest(creds.value, target, body));
    Attempt a = classify(target, res);
    if (!a.err) co_return R{std::move(a.body), {}};
    last = a.err;
    if (!a.retryable) break;
    if (attempt + 1 == attempts && attempts > 1) {
      last = Error::Format("{} (gave up after {} attempts)", a.err.message(), attempts);
      // Rebuilt as a ServiceError with the longer text, so callers can still read its status and
      // type after the retries run out.
      if (const auto* se = a.err.As<ServiceError>()) {
        last = Error(std::make_shared<const ServiceError>(se->status(), se->type(),
                                                          se->serviceMessage(), last.message()));
      }
    }
  }
  co_return R{{}, last};
}

asio::awaitable<Result<std::string>> KinesisClient::dispatchCall(std::string target,
                                                                 std::string body) {
  // A caller on a one-thread I/O context runs the request itself: signing,
  // the exchange on that context's own connections and any back-off, with
  // no thread hand-over and nothing that blocks. Any other caller: on a
  // strand of the client's context; the caller resumes on its own executor
  // when it is done. One co_return, outside the branches: the compiler
  // mishandles a co_await in a condition or in a co_return of a branch.
  auto executor = co_await asio::this_coro::executor;
  const bool here = options_.callerContexts > 0 && SingleThreadContext(executor) != nullptr;
  Result<std::string> out;
  if (here) {
    out = co_await call(std::move(target), std::move(body));
  } else {
    // Each request gets its own strand: its handlers never run at the same time on two threads,
    // while separate requests can still run in parallel.
    out = co_await asio::co_spawn(asio::make_strand(*ioc_),
                                  call(std::move(target), std::move(body)), asio::use_awaitable);
  }
  co_return out;
}

asio::awaitable<Error> KinesisClient::ListStreams(int limit) {
  auto res = co_await dispatchCall("ListStreams", fmt::format("{{\"Limit\":{}}}", limit));
  co_return res.err;
}

// Spawns call directly on the client's threads and waits on a future, so it must not be run from
// one of those threads.
Error KinesisClient::ListStreamsBlocking(int limit) {
  auto fut =
      asio::co_spawn(asio::make_strand(*ioc_),
                     call("ListStreams", fmt::format("{{\"Limit\":{}}}", limit)), asio::use_future);
  // Every attempt is bounded by the HTTP timeout and the back-off is capped.
  auto bound = (options_.http.timeout * 3 + options_.backoffMax) * (options_.maxRetries + 1) +
               std::chrono::seconds(1);
  // Giving up does not cancel the request: it goes on running on the client's context and its
  // result is dropped.
  if (fut.wait_for(bound) != std::future_status::ready) {
    return Error("ListStreams: timed out");
  }
  return fut.get().err;
}

asio::awaitable<Result<PutRecordOutput>> KinesisClient::PutRecord(std::string stream,
                                                                  std::string partitionKey,
                                                                  std::string_view data) {
  using R = Result<PutRecordOutput>;
  json::object req;
  req["StreamName"] = stream;
  req["PartitionKey"] = partitionKey;
  // data is only a view, read here before the first suspension; the caller's buffer must still be
  // alive when the coroutine starts.
  req["Data"] = base64(data);
  auto res = co_await dispatchCall("PutRecord", json::serialize(req));
  if (!res.ok()) co_return R{{}, res.err};
  boost::system::error_code ec;
  json::value doc = json::parse(res.value, ec);
  if (ec || !doc.is_object()) {
    co_return R{{}, Error::Format("PutRecord: response is not JSON: {:?}", excerpt(res.value))};
  }
  PutRecordOutput out;
  const auto& o = doc.as_object();
  if (auto it = o.find("ShardId"); it != o.end() && it->value().is_string()) {
    out.ShardId = std::string(it->value().as_string());
  }
  if (auto it = o.find("SequenceNumber"); it != o.end() && it->value().is_string()) {
    out.SequenceNumber = std::string(it->value().as_string());
  }
  // A 200 that lacks either field is reported as an error, so a caller given a success can rely on
  // both being non-empty.
  if (out.ShardId.empty() || out.SequenceNumber.empty()) {
    co_return R{{}, Error("PutRecord: response lacks ShardId or SequenceNumber")};
  }
  co_return R{std::move(out), {}};
}

}  // namespace lumatrace::clients::aws
