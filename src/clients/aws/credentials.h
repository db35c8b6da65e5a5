// Where the client's credentials and region come from, in the order the
// cloud's own tools look: environment variables, a web-identity token
// exchanged with the token service, the shared credentials and config files,
// the container credentials endpoint, then the instance metadata service.
// Temporary credentials are fetched again in the background before they
// expire; a request only waits when they already have.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/aws/sigv4.h"
#include "common/error.h"
#include "common/supervised.h"

namespace lumatrace::clients::aws {

// Reads one environment variable; none when unset. Tests pass their own.
using Environment = std::function<std::optional<std::string>(const std::string&)>;
Environment ProcessEnvironment();

// One INI-style file as sections of key/value pairs. Section names are kept
// as written ("default", "profile ci").
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

// What one source yields: credentials, nothing (the source is not set up:
// the chain goes on) or an error (the source is set up and failed: the
// chain stops, as the cloud's tools do).
struct SourceResult {
  std::optional<Credentials> credentials;
  Error err;
  std::string skipped;  // why the source did not apply
};

class CredentialChain;

struct ChainOptions {
  // Fetch temporary credentials again this long before they expire.
  std::chrono::seconds refreshAhead{300};
  // Bound on each metadata, container or token-service exchange.
  std::chrono::milliseconds httpTimeout{1000};
  // Told when a background refresh ends by a fault; may be null.
  TaskFaultReporter reportFault;
};

// The region: AWS_REGION, AWS_DEFAULT_REGION, the profile's "region", then
// the instance metadata service. Empty with the sources tried in the error.
boost::asio::awaitable<Result<std::string>> ResolveRegion(boost::asio::any_io_executor executor,
                                                          Environment env,
                                                          ChainOptions options = {});

class CredentialChain : public std::enable_shared_from_this<CredentialChain> {
 public:
  // Runs the chain once. Its error names every source tried and why each
  // did not apply; no secret is ever part of it.
  static boost::asio::awaitable<Result<std::shared_ptr<CredentialChain>>> Resolve(
      boost::asio::any_io_executor executor, Environment env, ChainOptions options = {});

  // The current credentials; starts a background refresh when they are
  // close to expiry, and waits for one only when they have expired.
  boost::asio::awaitable<Result<Credentials>> Get();

  // The source that found the credentials ("environment", ...).
  std::string Source() const;

  using Fetch = std::function<boost::asio::awaitable<SourceResult>()>;

 private:
  CredentialChain(boost::asio::any_io_executor executor, ChainOptions options, Fetch fetch,
                  Credentials creds)
      : executor_(std::move(executor)),
        options_(options),
        fetch_(std::move(fetch)),
        creds_(std::move(creds)) {}

  boost::asio::awaitable<Error> refresh();

  boost::asio::any_io_executor executor_;
  ChainOptions options_;
  Fetch fetch_;
  mutable std::mutex mu_;
  Credentials creds_;
  bool refreshing_ = false;
};

}  // namespace lumatrace::clients::aws
