// The certificate authorities compiled into the program, and the PEM reader
// used for them and for operator-supplied CA files.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lumatrace::app {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;

// PEM text of the built-in bundle "eng" or "prod"; empty for any other name.
std::string_view BuiltinCABundle(std::string_view environment);

// Every "CERTIFICATE" block of a PEM text that parses, in file order. Text
// between blocks (the issuer/subject notes of published bundles), blocks of
// other kinds and blocks that do not decode are skipped, not errors.
std::vector<UniqueX509> ParsePEMCertificates(std::string_view pem);

// The whole contents of a file; the error names the operation and the path
// ("open /x: no such file or directory").
Result<std::string> ReadFile(const std::string& path);

}  // namespace lumatrace::app
