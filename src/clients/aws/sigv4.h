// Request signing for the cloud service's HTTP APIs (signature version 4):
// the canonical request, the string to sign, the derived signing key and the
// Authorization header. The signer keeps the derived key of the last
// (secret, day, region, service) so that signing a request costs one HMAC
// and two hashes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumatrace::clients::aws {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  // When temporary credentials stop working; the epoch for ones that never do.
  std::chrono::system_clock::time_point Expiration{};
  std::string Source;  // the provider that found them, for messages

  bool Expires() const { return Expiration != std::chrono::system_clock::time_point{}; }
};

using Header = std::pair<std::string, std::string>;

struct SigningInput {
  std::string_view method;  // "POST"
  std::string_view path;    // as sent, already percent-encoded ("/")
  std::string_view query;   // as sent, without '?'; may be empty
  // Headers to sign, "host" among them; names in any case.
  std::vector<Header> headers;
  std::string_view payload;
};

struct SigningOptions {
  // Add x-amz-security-token for temporary credentials (and sign it).
  bool signSessionToken = true;
  // Add (and sign) x-amz-content-sha256 with the payload's hash.
  bool addContentSha256 = false;
};

struct Signed {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;  // lower-case hex
  std::string authorization;
  // Headers the signer adds to the request: x-amz-date, and depending on the
  // options x-amz-security-token and x-amz-content-sha256.
  std::vector<Header> added;
};

// Lower-case hex of SHA-256.
std::string HexSha256(std::string_view data);
// "20150830T123600Z"
std::string AmzDate(std::chrono::system_clock::time_point t);
// Percent-encodes everything but the unreserved characters; '/' too unless
// `keepSlash`.
std::string UriEncode(std::string_view s, bool keepSlash);

class Signer {
 public:
  Signer(std::string region, std::string service)
      : region_(std::move(region)), service_(std::move(service)) {}

  Signed Sign(const Credentials& creds, const SigningInput& input,
              std::chrono::system_clock::time_point now, SigningOptions options = {});

  const std::string& region() const { return region_; }
  const std::string& service() const { return service_; }

 private:
  std::string signingKey(const std::string& secret, const std::string& day);

  std::string region_;
  std::string service_;
  std::mutex mu_;
  std::string cachedSecret_;
  std::string cachedDay_;
  std::string cachedKey_;
};

}  // namespace lumatrace::clients::aws
