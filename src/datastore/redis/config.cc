/*
 * Maps a Redis configuration section onto a settings struct and derives two values from it on
 * demand: a server name and the password to use. Decoding binds each key to a field, with the pool
 * settings handled by a nested decoder of the same shape. The server name comes from the first
 * address alone, read as a URL, then as host and port, and otherwise returned unchanged. The
 * password is looked up in the environment at each call, so the decoded field is only the
 * fallback.
 */
#include "datastore/redis/config.h"

#include <cstdlib>
#include <string_view>

namespace lumatrace::datastore::redis {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// ":" followed by digits only, or nothing at all.
bool isOptionalPort(std::string_view port) {
  // An absent port and a bare ":" both pass, so "cachehost" and "cachehost:" give the same host.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host of an address written as a URL with an authority part
// ("rediss://cachehost:6380", "//cachehost"), without port, user or
// brackets; nothing when the address is not such a URL.
std::optional<std::string> urlHost(std::string_view addr) {
  std::string_view rest;
  if (addr.starts_with("//")) {
    rest = addr.substr(2);
  } else {
    auto sep = addr.find("://");
    // A plain "cachehost:6379" has no "://" and leaves here, which hands it on to splitHost.
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
      if (!isSchemeChar(addr[i], i == 0)) return std::nullopt;
    }
    rest = addr.substr(sep + 3);
  }
  // The authority is cut out before the search for '@', so an '@' in a path or query is not taken
  // for the end of the user part. Without a delimiter, find_first_of gives npos and substr keeps
  // everything.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so a password that itself contains one is dropped whole:
  // "u:p@q@cachehost:6380" leaves "cachehost:6380".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  // Brackets must be handled before the colon search, since an IPv6 host has colons of its own.
  // For "[::1]:6380", close is 4, the port check sees ":6380" and the host is "::1".
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || !isOptionalPort(authority.substr(close + 1))) {
      return std::nullopt;
    }
    return std::string(authority.substr(1, close - 1));
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!isOptionalPort(authority.substr(colon))) return std::nullopt;
    return std::string(authority.substr(0, colon));
  }
  return std::string(authority);
}

// The host of "host:port" or "[v6]:port"; nothing when the address has no
// port or more colons than a host name can hold.
std::optional<std::string> splitHost(std::string_view addr) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    // The size test has to precede the index, as ']' may be the last character.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  // A second colon means a bare IPv6 address, where host and port cannot be told apart: "fe80::1"
  // is refused rather than cut to "fe80:".
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

Error decodePool(const config::Value& v, Pool& p, const std::string& path) {
  using config::duration;
  using config::integer;
  return config::decodeFields(v, path,
                              {
                                  {"pool_size", integer(p.PoolSize)},
                                  {"min_idle_conns", integer(p.MinIdleConns)},
                                  {"max_idle_conns", integer(p.MaxIdleConns)},
                                  {"max_active_conns", integer(p.MaxActiveConns)},
                                  {"read_timeout", duration(p.ReadTimeout)},
                                  {"write_timeout", duration(p.WriteTimeout)},
                                  {"pool_timeout", duration(p.PoolTimeout)},
                                  {"conn_max_idle_time", duration(p.ConnMaxIdleTime)},
                                  {"conn_max_lifetime", duration(p.ConnMaxLifetime)},
                              });
}

}  // namespace

Error DecodeSection(const config::Value& v, Section& r, const std::string& path) {
  using namespace config;
  return decodeFields(v, path,
                      {
                          {"addrs", stringList(r.Addrs)},
                          {"username", str(r.Username)},
                          {"password", str(r.Password)},
                          {"db", integer(r.DB)},
                          {"tls", section(r.TLS, decodeTLS)},
                          {"override_tls_server_name", boolean(r.OverrideTLSServerName)},
                          {"pool", section(r.Pool, decodePool)},
                          {"publish_timeout", duration(r.PublishTimeout)},
                          {"cluster_mode", boolean(r.ClusterMode)},
                          {"publish_vin_topics", boolean(r.PublishVINTopics)},
                          {"subscriber_set_prefix", str(r.SubscriberSetPrefix)},
                      });
}

std::string Section::getServerName() const {
  // Calling front() on an empty vector is undefined, so this check must stay first.
  if (Addrs.empty()) return "";
  const std::string& addr = Addrs.front();
  if (auto host = urlHost(addr)) return *host;
  if (auto host = splitHost(addr)) return *host;
  return addr;
}

std::string Section::EffectivePassword() const {
  // An empty REDIS_PASSWORD is treated as unset so that a blank variable in
  // a deployment manifest cannot wipe the configured password.
  const char* envPassword = std::getenv("REDIS_PASSWORD");
  // The null test guards the dereference. Both branches become a std::string, so the caller gets
  // its own copy, unaffected by later changes to the environment.
  return envPassword != nullptr && *envPassword != '\0' ? envPassword : Password;
}

}  // namespace lumatrace::datastore::redis
