// The PKI of the end-to-end tests, generated into a directory: a server
// certificate for "localhost", the authority devices are issued by, a
// vehicle it accepts, one it refuses by the identity rules and one of an
// authority the server does not trust.
#pragma once

#include <filesystem>

namespace lumatrace::testing {

struct TestPKI {
  explicit TestPKI(const std::filesystem::path& dir);
  std::filesystem::path dir;
  std::filesystem::path serverCert, serverKey, serverCA;  // serverCA: what devices trust
  std::filesystem::path deviceCA;                         // what the server trusts
  // A vehicle "00LSAMPLE0CAR0001" issued by "Zelvar Issuing CA".
  std::filesystem::path vehicleCert, vehicleKey;
  // Issued by the same trusted authority chain, but refused by the identity
  // rules: an OID-classified issuer whose first purpose is the excluded one.
  std::filesystem::path excludedCert, excludedKey;
  // A device of an authority the server does not trust.
  std::filesystem::path untrustedCert, untrustedKey;
  static constexpr const char* kVin = "00LSAMPLE0CAR0001";
};

}  // namespace lumatrace::testing
