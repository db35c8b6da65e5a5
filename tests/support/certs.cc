/*
 * Builds X.509 certificates with fresh P-256 keys through OpenSSL and turns them into PEM text or
 * files for tests. The role-specific makers only fill in CertOptions; MakeCert does the work and
 * signs with the issuer's key, or with the new key when there is no issuer. A chain is therefore
 * built from the root down, each result serving as issuer of the next. OpenSSL failures end in
 * Fail, which throws std::runtime_error, so OpenSSL objects held by raw pointers are freed before
 * it is called.
 */
#include "certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace lumatrace::testing {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::string detail;
  // ERR_get_error removes the oldest entry and gives 0 once the queue is empty, so the message
  // holds every queued reason and none is left to show up in a later failure.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    detail += std::string(" ") + buf;
  }
  throw std::runtime_error("test certificates: " + what + detail);
}

// OpenSSL reports failure as 0 or a negative number. Success may be more than 1: X509_sign returns
// the signature's size.
void Check(int ok, const char* what) {
  if (ok <= 0) Fail(what);
}

// An empty value adds no entry at all. The arguments -1 and 0 append each entry as a new name
// component, so the order of calls is the order in the subject and several OUs stay separate.
void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty()) return;
  Check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0),
        field);
}

void AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) Fail(std::string("extension ") + OBJ_nid2sn(nid));
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is still owned here; it is freed before Check, which may
  // throw.
  X509_EXTENSION_free(ext);
  Check(ok, "add extension");
}

// Built by hand instead of from a config string so that the OIDs keep exactly
// the order the test asked for.
void AddExtendedKeyUsage(X509* cert, const std::vector<std::string>& usages) {
  // No usages means no extension, which differs from an empty one: the certificate is then not
  // restricted to given purposes.
  if (usages.empty()) return;
  EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
  if (eku == nullptr) Fail("eku stack");
  for (const auto& usage : usages) {
    // With 0 as the last argument, both OpenSSL's names, such as "serverAuth", and dotted numeric
    // OIDs are accepted.
    ASN1_OBJECT* obj = OBJ_txt2obj(usage.c_str(), 0);
    // An object that was not pushed does not belong to the stack, so it is freed on its own;
    // ASN1_OBJECT_free accepts null.
    if (obj == nullptr || sk_ASN1_OBJECT_push(eku, obj) <= 0) {
      ASN1_OBJECT_free(obj);
      sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
      Fail("eku " + usage);
    }
  }
  // Encodes the stack into the certificate without taking ownership, so the stack is freed
  // whatever the result. The 0 marks the extension as not critical.
  const int ok = X509_add1_ext_i2d(cert, NID_ext_key_usage, eku, 0, X509V3_ADD_DEFAULT);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  Check(ok, "add eku");
}

void AddSubjectAltNames(X509* cert, X509V3_CTX* ctx, const CertOptions& options) {
  std::string san;
  // Builds OpenSSL's comma-separated form: the names "a" and "b" give "DNS:a,DNS:b". The prefix
  // depends on san being empty, so IP entries join correctly with or without DNS names before
  // them.
  for (const auto& dns : options.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) AddConfExtension(cert, ctx, NID_subject_alt_name, san.c_str());
}

void SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  Check(RAND_bytes(bytes, sizeof bytes), "serial");
  bytes[0] &= 0x7f;  // keep the serial positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) Fail("serial bignum");
  // Writes into the certificate's own serial field and returns that same pointer, so serial must
  // not be freed here.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  if (serial == nullptr) Fail("serial integer");
}

template <typename WriteFn>
std::string ToPem(WriteFn write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) Fail("bio");
  if (write(bio) <= 0) {
    BIO_free(bio);
    Fail("pem write");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's memory and is not null-terminated, so the text is copied by length
  // before the BIO is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("test certificates: cannot write " + path.string());
}

}  // namespace

KeyPtr GenerateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("EC key");
  return key;
}

CertAndKey MakeCert(const CertOptions& options, const CertAndKey* issuer) {
  CertAndKey out{X509Ptr(X509_new()), GenerateKey()};
  X509* cert = out.cert.get();
  if (cert == nullptr) Fail("X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  Check(X509_set_version(cert, 2), "version");
  SetRandomSerial(cert);
  // Both offsets are seconds from now, and a negative one lies in the past: -3600 is an hour ago.
  // Swapping in past values for not_after yields an expired certificate.
  if (X509_gmtime_adj(X509_getm_notBefore(cert), options.not_before.count()) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert), options.not_after.count()) == nullptr) {
    Fail("validity");
  }
  Check(X509_set_pubkey(cert, out.key.get()), "pubkey");

  X509_NAME* subject = X509_get_subject_name(cert);
  AddNameEntry(subject, "O", options.organization);
  for (const auto& ou : options.organizational_units) AddNameEntry(subject, "OU", ou);
  AddNameEntry(subject, "CN", options.common_name);

  // Without an issuer the certificate is its own: its subject becomes the issuer name and its own
  // key signs it. The subject must therefore be complete before the name is copied below.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
  Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  if (options.is_ca) {
    AddConfExtension(cert, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    AddConfExtension(cert, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddConfExtension(cert, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    AddConfExtension(cert, &ctx, NID_key_usage, "critical,digitalSignature,keyAgreement");
  }
  // The order matters: "hash" is computed from the public key set above, and "keyid:always" takes
  // the issuer's subject key identifier, which for a self-signed certificate is the one added on
  // this line.
  AddConfExtension(cert, &ctx, NID_subject_key_identifier, "hash");
  AddConfExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  AddExtendedKeyUsage(cert, options.extended_key_usages);
  AddSubjectAltNames(cert, &ctx, options);

  // Signing comes last because the signature covers all the fields and extensions set before it.
  Check(X509_sign(cert, issuer_key, EVP_sha256()), "sign");
  return out;
}

CertAndKey MakeRootCA(const std::string& common_name,
                      const std::vector<std::string>& organizational_units,
                      const std::string& organization) {
  CertOptions options;
  options.common_name = common_name;
  options.organizational_units = organizational_units;
  options.organization = organization;
  options.is_ca = true;
  return MakeCert(options, nullptr);
}

CertAndKey MakeIntermediateCA(const std::string& common_name, const CertAndKey& issuer,
                              const std::vector<std::string>& organizational_units,
                              const std::string& organization) {
  CertOptions options;
  options.common_name = common_name;
  options.organizational_units = organizational_units;
  options.organization = organization;
  options.is_ca = true;
  return MakeCert(options, &issuer);
}

CertAndKey MakeLeaf(const std::string& common_name, const CertAndKey& issuer,
                    const std::vector<std::string>& organizational_units,
                    const std::vector<std::string>& extended_key_usages) {
  CertOptions options;
  options.common_name = common_name;
  options.organizational_units = organizational_units;
  options.extended_key_usages = extended_key_usages;
  return MakeCert(options, &issuer);
}

CertAndKey MakeServerCert(const std::string& common_name, const CertAndKey& issuer,
                          const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) {
  CertOptions options;
  options.common_name = common_name;
  options.extended_key_usages = {"serverAuth"};
  options.dns_names = dns_names;
  options.ip_addresses = ip_addresses;
  return MakeCert(options, &issuer);
}

std::string CertPem(const X509* cert) {
  return ToPem([cert](BIO* bio) { return PEM_write_bio_X509(bio, const_cast<X509*>(cert)); });
}

std::string KeyPem(const EVP_PKEY* key) {
  return ToPem([key](BIO* bio) {
    // The null cipher writes the private key unencrypted, so the passphrase arguments have no use.
    return PEM_write_bio_PrivateKey(bio, const_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

void WriteCertPem(const std::filesystem::path& path, const X509* cert) {
  WriteFile(path, CertPem(cert));
}

void WriteKeyPem(const std::filesystem::path& path, const EVP_PKEY* key) {
  WriteFile(path, KeyPem(key));
}

// Keeps the caller's order; TLS servers expect the leaf first, then each issuer. PEM blocks end in
// a newline, so they can simply be joined.
void WriteChainPem(const std::filesystem::path& path, const std::vector<const X509*>& chain) {
  std::string text;
  for (const X509* cert : chain) text += CertPem(cert);
  WriteFile(path, text);
}

}  // namespace lumatrace::testing
