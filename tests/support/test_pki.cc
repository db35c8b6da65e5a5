/*
 * Generates three separate root authorities and writes the certificates and keys they issue as PEM
 * files, keeping only the paths afterwards. Each issuer has to be made before the certificates it
 * signs.
 */
#include "test_pki.h"

#include <string>

#include "certs.h"
#include "messages/identity.h"

namespace lumatrace::testing {

TestPKI::TestPKI(const std::filesystem::path& d) : dir(d) {
  auto serverRoot = MakeRootCA("Test Server Root");
  auto server = MakeServerCert("localhost", serverRoot);
  serverCert = dir / "server.pem";
  serverKey = dir / "server.key";
  serverCA = dir / "server-ca.pem";
  WriteCertPem(serverCert, server.get());
  WriteKeyPem(serverKey, server.key.get());
  WriteCertPem(serverCA, serverRoot.get());

  auto vehicleIssuer = MakeRootCA("Zelvar Issuing CA");
  auto energyIssuer = MakeIntermediateCA("Zelvar Energy Product Issuing CA", vehicleIssuer);
  deviceCA = dir / "device-ca.pem";
  WriteCertPem(deviceCA, vehicleIssuer.get());

  auto vehicle = MakeLeaf(kVin, vehicleIssuer);
  vehicleCert = dir / "vehicle.pem";
  vehicleKey = dir / "vehicle.key";
  WriteCertPem(vehicleCert, vehicle.get());
  WriteKeyPem(vehicleKey, vehicle.key.get());

  auto excluded =
      MakeLeaf("energy-1", energyIssuer, {}, {std::string(messages::WifiEapCertOID), "clientAuth"});
  excludedCert = dir / "excluded.pem";
  excludedKey = dir / "excluded.key";
  // The leaf is written with its intermediate, because device-ca.pem holds only the root and a
  // verifier needs the certificate between them.
  WriteChainPem(excludedCert, {excluded.get(), energyIssuer.get()});
  WriteKeyPem(excludedKey, excluded.key.get());

  auto rogue = MakeRootCA("Rogue Issuing CA");
  // It carries the same name as the accepted vehicle, so the two differ in their issuer and not in
  // identity.
  auto untrusted = MakeLeaf(kVin, rogue);
  untrustedCert = dir / "untrusted.pem";
  untrustedKey = dir / "untrusted.key";
  WriteCertPem(untrustedCert, untrusted.get());
  WriteKeyPem(untrustedKey, untrusted.key.get());
}

}  // namespace lumatrace::testing
