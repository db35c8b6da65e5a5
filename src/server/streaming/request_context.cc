/*
 * Turns an HTTP request into what its connection is known by: log fields with a transaction id,
 * and an identity built from the client certificate. The id comes from the X-TXID header when that
 * parses as a UUID; otherwise it is random and written into the request's headers. The identity
 * path takes the first certificate of the verified chain, and a step that fails returns its error
 * with a null value.
 */
#include "server/streaming/request_context.h"

#include <openssl/x509.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "messages/identity.h"

namespace lumatrace::server::streaming {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last common name of a distinguished name, as the standard X.509
// reader of most platforms reports it; empty when there is none.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return {};
  // Starting at -1 searches from the first entry; each hit is fed back in, so the loop ends with
  // the last match.
  int idx = -1;
  int last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  // The conversion allocated this buffer, so it is freed here once copied; after a negative length
  // there is none to free.
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string HeaderValue(const http::Request& r, std::string_view name) {
  auto it = r.Header.find(name);
  return it == r.Header.end() ? std::string() : std::string(it->value());
}

boost::uuids::uuid NewRandomUUID() {
  // One generator must not be used by several threads at once, so each thread keeps its own and
  // needs no lock.
  thread_local boost::uuids::random_generator gen;
  return gen();
}

std::optional<boost::uuids::uuid> ParseUUID(std::string_view s) {
  // Accepted lengths are 45 (a 9-character prefix in any case, plus 36), 38 (braces around 36), 36
  // with dashes and 32 bare digits.
  if (s.size() == 45) {
    if (!EqualFold(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both for a missing dash and for one out of place, so hex ends up with exactly 32
      // characters.
      if (dash != (s[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = std::string(s);
  } else {
    return std::nullopt;
  }
  boost::uuids::uuid u{};
  for (size_t i = 0; i < 16; ++i) {
    int v = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      // Two digits make a byte: a7 gives 10 * 16 + 7 = 167.
      v = v * 16 + d;
    }
    u.data[i] = static_cast<uint8_t>(v);
  }
  return u;
}

std::pair<logger::LogInfo, boost::uuids::uuid> buildRequestContext(const RequestContext& context) {
  boost::uuids::uuid id = NewRandomUUID();
  logger::LogInfo info;
  if (http::Request* r = context.request) {
    auto parsed = ParseUUID(HeaderValue(*r, "X-TXID"));
    if (parsed) {
      id = *parsed;
    } else {
      r->Header.insert("X-TXID", boost::uuids::to_string(id));
    }
    info["network_interface"] = HeaderValue(*r, "X-Network-Interface");
    // Printed from the parsed value, so a braced or uppercase header is logged in the plain
    // lowercase form.
    info["txid"] = boost::uuids::to_string(id);
    info["method"] = r->Method;
    info["path"] = r->Path;
    info["user_agent"] = HeaderValue(*r, "User-Agent");
    info["X-Forwarded-For"] = HeaderValue(*r, "X-Forwarded-For");
  }
  return {std::move(info), id};
}

Result<http::X509Ptr> extractCertFromHeaders(const http::Request& request) {
  if (!request.TLS) return {nullptr, Error("missing_tls_state")};
  if (request.TLS->VerifiedChain.empty() || !request.TLS->VerifiedChain.front()) {
    return {nullptr, Error("missing_verified_client_certificate")};
  }
  return {request.TLS->VerifiedChain.front(), {}};
}

Result<std::shared_ptr<telemetry::RequestIdentity>> extractIdentityFromConnection(
    const http::Request& request) {
  auto leaf = extractCertFromHeaders(request);
  if (leaf.err) return {nullptr, leaf.err};
  auto identity = messages::CreateIdentityFromCert(leaf.value.get());
  if (identity.err) {
    return {nullptr, Error::Format("create_identity issuer: {}, common_name: {}, err: {}",
                                   commonName(X509_get_issuer_name(leaf.value.get())),
                                   commonName(X509_get_subject_name(leaf.value.get())),
                                   identity.err.message())};
  }
  auto out = std::make_shared<telemetry::RequestIdentity>();
  out->DeviceID = identity.value.DeviceID;
  out->SenderID = identity.value.DeviceType + "." + identity.value.DeviceID;
  // Sent by the client and empty when the header is absent, unlike the two fields above, which
  // come from the certificate.
  out->DeviceClientVersion = HeaderValue(request, "Version");
  return {std::move(out), {}};
}

}  // namespace lumatrace::server::streaming
