// TLS settings of the vehicle-facing listener and of the outgoing clients,
// and the error-tracking notifier built from the "airbrake" section.
#include "app/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>

#include "app/ca_bundles.h"
#include "reporting/notifier.h"

namespace lumatrace::app {

namespace ssl = boost::asio::ssl;

namespace {

constexpr std::string_view kProjectKeyEnv = "AIRBRAKE_PROJECT_KEY";

// The reason of the last OpenSSL failure on this thread, or `fallback`.
std::string sslErrorText(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : std::string(fallback);
}

// Loads a certificate chain and its key from PEM files into a client
// context. The error text is the reason only; the caller adds the paths.
Error loadCertPair(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath) {
  auto certPem = ReadFile(certPath);
  if (certPem.err) return certPem.err;
  auto keyPem = ReadFile(keyPath);
  if (keyPem.err) return keyPem.err;

  auto chain = ParsePEMCertificates(certPem.value);
  if (chain.empty()) return Error("failed to find any PEM data in certificate input");
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
    return Error(sslErrorText("unusable certificate"));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1 takes its own reference; the vector keeps ours.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return Error(sslErrorText("unusable chain certificate"));
    }
  }

  BIO* bio = BIO_new_mem_buf(keyPem.value.data(), static_cast<int>(keyPem.value.size()));
  if (!bio) return Error("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) {
    ERR_clear_error();
    return Error("failed to find any PEM data in key input");
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return {};
}

// A store holding exactly `certs`. Every certificate in it is an anchor, as
// operators expect of a CA file: bundles usually list issuing
// (intermediate) authorities without their roots, and a chain that reaches
// one of them is trusted.
X509_STORE* newStore(const std::vector<UniqueX509>& certs) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& c : certs) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();
  return store;
}

}  // namespace

Result<std::optional<TLSClientSettings>> ClientTLSConfig(const std::optional<config::TLS>& tls) {
  if (!tls) return {std::nullopt, {}};

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);

  if (!tls->ServerCert.empty() && !tls->ServerKey.empty()) {
    if (Error err = loadCertPair(ctx->native_handle(), tls->ServerCert, tls->ServerKey)) {
      return {std::nullopt, Error::Format("can't properly load cert pair ({}, {}): {}",
                                          tls->ServerCert, tls->ServerKey, err.message())};
    }
  }

  if (!tls->CAFile.empty()) {
    auto pem = ReadFile(tls->CAFile);
    if (pem.err) {
      return {std::nullopt, Error::Format("can't properly load ca cert ({}): {}", tls->CAFile,
                                          pem.err.message())};
    }
    // Exactly the file's authorities: the context's own store starts empty
    // and the system roots are never loaded into it. A file without
    // certificates leaves it empty, so no peer can verify.
    X509_STORE* store = newStore(ParsePEMCertificates(pem.value));
    if (!store) return {std::nullopt, Error("can't allocate a certificate store")};
    SSL_CTX_set_cert_store(ctx->native_handle(), store);
  } else {
    ctx->set_default_verify_paths();
  }

  return {TLSClientSettings{std::move(ctx), ""}, {}};
}

Result<std::optional<TLSClientSettings>> AirbrakeTLSConfig(const config::Config& config) {
  if (!config.Airbrake) return {std::nullopt, Error("airbrake section is not configured")};
  return ClientTLSConfig(config.Airbrake->TLS);
}

Result<TLSServerSettings> ExtractServiceTLSConfig(const config::Config& config,
                                                  const logger::Logger& logger) {
  const auto& section = config.TLS;
  if (!section) {
    return {{},
            Error("tls config is empty - telemetry server is mTLS only, make sure to provide "
                  "certificates in the config")};
  }

  const std::string_view env = config.UseDefaultEngCA ? "eng" : "prod";
  std::vector<UniqueX509> authorities = ParsePEMCertificates(BuiltinCABundle(env));
  if (authorities.empty()) {
    return {{}, Error::Format("tls ca not properly loaded for {} environment", env)};
  }

  if (!section->CAFile.empty()) {
    auto pem = ReadFile(section->CAFile);
    if (pem.err) return {{}, pem.err};
    auto custom = ParsePEMCertificates(pem.value);
    if (custom.empty()) {
      return {{}, Error::Format("custom ca not properly loaded: {}", section->CAFile)};
    }
    for (auto& c : custom) authorities.push_back(std::move(c));
    logger.ActivityLog("custom_ca_file_appened", {{"ca_file_path", section->CAFile}});
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);

  X509_STORE* store = newStore(authorities);
  if (!store) return {{}, Error("can't allocate a certificate store")};
  SSL_CTX_set_cert_store(native, store);

  // Tell clients which authorities are accepted, so a device holding several
  // certificates can pick the right one.
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (names) {
    for (const auto& c : authorities) {
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(c.get()));
      if (name && !sk_X509_NAME_push(names, name)) X509_NAME_free(name);
    }
    SSL_CTX_set_client_CA_list(native, names);
  }

  // No session resumption: a resumed session skips certificate
  // verification and does not carry the verified chain the device identity
  // is read from, so every connection makes a full handshake. This also
  // keeps the server free of a session cache.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(native, 0);
  ERR_clear_error();

  return {TLSServerSettings{std::move(ctx)}, {}};
}

Result<AirbrakeNotifierResult> CreateAirbrakeNotifier(const config::Config& config,
                                                      const logger::Logger& logger) {
  const auto& airbrake = config.Airbrake;
  if (!airbrake) return {{}, {}};

  auto tls = ClientTLSConfig(airbrake->TLS);
  if (tls.err) return {{}, tls.err};

  auto options = std::make_shared<reporting::NotifierOptions>();
  options->HTTPClient.TLS = std::move(tls.value);
  options->HTTPClient.Timeout = std::chrono::seconds(10);

  logger::LogInfo source;
  if (const char* env = std::getenv(std::string(kProjectKeyEnv).c_str())) {
    options->ProjectKey = env;
    source = {{"source", "environment_variable"}, {"env_key", kProjectKeyEnv}};
  } else {
    options->ProjectKey = airbrake->ProjectKey;
    source = {{"source", "config_file"}};
  }
  logger.ActivityLog("airbrake_configured", source);

  options->Host = airbrake->Host;
  options->RemoteConfigHost = airbrake->Host;
  options->DisableRemoteConfig = true;
  options->APMHost = airbrake->Host;
  options->DisableAPM = true;
  options->ProjectID = airbrake->ProjectID;
  options->Environment = airbrake->Environment;

  auto notifier = reporting::Notifier::New(*options);
  if (notifier.err) return {{}, notifier.err};
  return {{std::move(notifier.value), std::move(options)}, {}};
}

}  // namespace lumatrace::app
