// Test certificates made on the fly with OpenSSL: EC P-256 keys, self-signed
// and intermediate authorities, device leaves with chosen subject names and
// extended-key-usage OIDs, and server certificates with SubjectAltNames.
//
// Everything here aborts the test (throws std::runtime_error) on an OpenSSL
// failure: a fixture that cannot build its certificates has nothing to test.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumatrace::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// A fresh EC P-256 key pair.
KeyPtr GenerateKey();

// What goes into one certificate. Empty strings and lists are left out of the
// certificate altogether.
struct CertOptions {
  std::string common_name;
  // Subject organisational units, written as separate OU entries in this order.
  std::vector<std::string> organizational_units;
  std::string organization;
  // Extended-key-usage purposes in the order the certificate lists them: dotted
  // OIDs ("1.3.6.1.4.1.57731.2.4.1") or OpenSSL short names ("clientAuth",
  // "serverAuth"). No extension is written when empty.
  std::vector<std::string> extended_key_usages;
  // SubjectAltName entries.
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  // Validity window relative to now; a negative not_after makes an expired
  // certificate.
  std::chrono::seconds not_before{-3600};
  std::chrono::seconds not_after{std::chrono::hours(24 * 365)};
};

// A certificate together with its private key.
struct CertAndKey {
  X509Ptr cert;
  KeyPtr key;

  X509* get() const { return cert.get(); }
};

// Builds a certificate for options with a new key, signed by issuer, or
// self-signed when issuer is null.
CertAndKey MakeCert(const CertOptions& options, const CertAndKey* issuer);

// A self-signed root authority.
CertAndKey MakeRootCA(const std::string& common_name,
                      const std::vector<std::string>& organizational_units = {},
                      const std::string& organization = "");

// An intermediate (issuing) authority signed by issuer.
CertAndKey MakeIntermediateCA(const std::string& common_name, const CertAndKey& issuer,
                              const std::vector<std::string>& organizational_units = {},
                              const std::string& organization = "");

// A device leaf signed by issuer, with the given OUs and extended key usages
// (see CertOptions::extended_key_usages for their form).
CertAndKey MakeLeaf(const std::string& common_name, const CertAndKey& issuer,
                    const std::vector<std::string>& organizational_units = {},
                    const std::vector<std::string>& extended_key_usages = {"clientAuth"});

// A TLS server certificate with serverAuth and the given SubjectAltNames.
CertAndKey MakeServerCert(const std::string& common_name, const CertAndKey& issuer,
                          const std::vector<std::string>& dns_names = {"localhost"},
                          const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

// PEM text of a certificate and of a private key (unencrypted PKCS#8).
std::string CertPem(const X509* cert);
std::string KeyPem(const EVP_PKEY* key);

// Write PEM files; a chain file holds the certificates in the order given
// (leaf first, then its issuers).
void WriteCertPem(const std::filesystem::path& path, const X509* cert);
void WriteKeyPem(const std::filesystem::path& path, const EVP_PKEY* key);
void WriteChainPem(const std::filesystem::path& path, const std::vector<const X509*>& chain);

}  // namespace lumatrace::testing
