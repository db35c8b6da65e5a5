/*
 * Builds AWS Signature Version 4 authorization for a request. Sign reduces the request to one
 * canonical text, hashes it into a string to sign, and signs that with a key derived from the
 * secret, the day, the region and the service. The helpers above it supply the hashing and the
 * exact normal forms, since the service repeats the computation and one differing byte makes the
 * signatures disagree. The derived key is cached under a mutex, and the digest context is kept per
 * thread.
 */
#include "clients/aws/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>

namespace lumatrace::clients::aws {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lower-case digits, as the signature and the payload hash require; UriEncode uses upper-case ones
// for the same reason.
std::string toHex(const unsigned char* data, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xf];
  }
  return out;
}

// SHA-256 through one digest fetched once: the one-shot helpers look the
// algorithm up again on every call, which costs more than hashing a request.
const EVP_MD* sha256Md() {
  // The function-local static makes the fetch happen once, even when several threads arrive
  // together.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Hashes the parts as if they were joined, which spares hmac a copy of pad plus data. out must
// have room for 32 bytes. The context is reused by later calls on the same thread, and the init
// call resets it.
void digest(std::initializer_list<std::string_view> parts, unsigned char* out) {
  thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), sha256Md(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), out, nullptr);
}

// HMAC-SHA256 (RFC 2104) over the digest above.
std::array<unsigned char, 32> hmac(std::string_view key, std::string_view data) {
  // Zero-filled because a key shorter than the block is padded with zeros. A key over 64 bytes is
  // replaced by its 32-byte digest, and the rest stays zero.
  unsigned char block[64] = {};
  if (key.size() > sizeof block) {
    digest({key}, block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char ipad[64], opad[64];
  for (size_t i = 0; i < sizeof block; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  unsigned char inner[32];
  digest({{reinterpret_cast<const char*>(ipad), 64}, data}, inner);
  std::array<unsigned char, 32> out{};
  digest({{reinterpret_cast<const char*>(opad), 64}, {reinterpret_cast<const char*>(inner), 32}},
         out.data());
  return out;
}

// Borrows the array's bytes, so the array must outlive the view; signingKey keeps each step in a
// named variable for that.
std::string_view view(const std::array<unsigned char, 32>& a) {
  return {reinterpret_cast<const char*>(a.data()), a.size()};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks dropped, inner runs of blanks made one.
std::string canonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character. Leading
      // blanks are therefore never noted and trailing ones never written: "  a \t b " gives "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands, and '+' is not turned into a
    // space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Names and values encoded once, sorted by name and then value.
std::string canonicalQuery(std::string_view query) {
  if (query.empty()) return {};
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // Using <= is harmless for a query ending in '&': the last pass sees an empty part and skips it.
  // After the final part, start becomes size + 1 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      // A name without '=' gets an empty value and is later written as "name=".
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      // Decoding first keeps an already encoded value from being encoded twice: "%2F" and "/" both
      // come out as "%2F", not "%252F".
      params.emplace_back(UriEncode(percentDecode(name), false),
                          UriEncode(percentDecode(value), false));
    }
    start = end + 1;
  }
  // Sorted after encoding, because the order is defined on the encoded bytes.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    out += value;
  }
  return out;
}

}  // namespace

std::string HexSha256(std::string_view data) {
  unsigned char out[32];
  digest({data}, out);
  return toHex(out, sizeof out);
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Gives UTC, which the literal 'Z' in the format promises; gmtime_r fills the caller's tm, so
  // threads do not share a buffer.
  gmtime_r(&secs, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Keeps letters, digits and "-_.~", plus '/' on request, and encodes other bytes one by one: a
// space becomes "%20", and a two-byte UTF-8 character becomes two escapes.
std::string UriEncode(std::string_view s, bool keepSlash) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 0xf]);
    }
  }
  return out;
}

// Returns a copy made under the lock, so another thread replacing the cache cannot change the key
// in use. One entry is held; a new secret or day overwrites it.
std::string Signer::signingKey(const std::string& secret, const std::string& day) {
  std::lock_guard lock(mu_);
  if (cachedSecret_ == secret && cachedDay_ == day && !cachedKey_.empty()) return cachedKey_;
  // Each HMAC result is the key of the next step, so the order of day, region, service and the
  // closing literal is fixed.
  auto kDate = hmac("AWS4" + secret, day);
  auto kRegion = hmac(view(kDate), region_);
  auto kService = hmac(view(kRegion), service_);
  auto kSigning = hmac(view(kService), "aws4_request");
  cachedSecret_ = secret;
  cachedDay_ = day;
  cachedKey_ = std::string(view(kSigning));
  return cachedKey_;
}

Signed Signer::Sign(const Credentials& creds, const SigningInput& input,
                    std::chrono::system_clock::time_point now, SigningOptions options) {
  Signed out;
  const std::string amzDate = AmzDate(now);
  // Cut from the same timestamp, so the day in the scope cannot differ from x-amz-date around
  // midnight.
  const std::string day = amzDate.substr(0, 8);
  const std::string payloadHash = HexSha256(input.payload);

  // Whatever goes into added is also signed below, so the caller has to send these headers along
  // with its own.
  out.added.emplace_back("x-amz-date", amzDate);
  if (options.addContentSha256) out.added.emplace_back("x-amz-content-sha256", payloadHash);
  if (options.signSessionToken && !creds.SessionToken.empty()) {
    out.added.emplace_back("x-amz-security-token", creds.SessionToken);
  }

  // Lower-case names, sorted; a name given twice keeps its values in order,
  // joined by commas.
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(input.headers.size() + out.added.size());
  for (const auto& [name, value] : input.headers) {
    headers.emplace_back(lower(name), canonicalValue(value));
  }
  for (const auto& [name, value] : out.added) headers.emplace_back(name, value);
  // Stable, so that values of a repeated name keep the order in which they were given.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders;
  std::string signedHeaders;
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Overwrites the newline that ended the previous value: "a:1\n" followed by a second "a"
      // with value 2 becomes "a:1,2\n", and the name is listed once in signedHeaders.
      canonicalHeaders.back() = ',';
      canonicalHeaders += headers[i].second;
      canonicalHeaders.push_back('\n');
      continue;
    }
    if (!signedHeaders.empty()) signedHeaders.push_back(';');
    signedHeaders += headers[i].first;
    canonicalHeaders += headers[i].first;
    canonicalHeaders.push_back(':');
    canonicalHeaders += headers[i].second;
    canonicalHeaders.push_back('\n');
  }

  out.canonicalRequest.reserve(256 + canonicalHeaders.size());
  out.canonicalRequest.append(input.method);
  out.canonicalRequest.push_back('\n');
  out.canonicalRequest.append(input.path.empty() ? std::string_view("/") : input.path);
  out.canonicalRequest.push_back('\n');
  out.canonicalRequest += canonicalQuery(input.query);
  out.canonicalRequest.push_back('\n');
  out.canonicalRequest += canonicalHeaders;
  // The header lines already end in a newline, so this one forms the blank line that must separate
  // them from the list of names.
  out.canonicalRequest.push_back('\n');
  out.canonicalRequest += signedHeaders;
  out.canonicalRequest.push_back('\n');
  out.canonicalRequest += payloadHash;

  // The same scope goes into the string to sign and the Credential field, and its parts match the
  // inputs of the signing key.
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region_, service_);
  out.stringToSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, HexSha256(out.canonicalRequest));

  auto sig = hmac(signingKey(creds.SecretAccessKey, day), out.stringToSign);
  out.signature = toHex(sig.data(), sig.size());
  out.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  creds.AccessKeyId, scope, signedHeaders, out.signature);
  return out;
}

}  // namespace lumatrace::clients::aws
