/*
 * Mints real certificates, passes them to CreateIdentityFromCert and checks the device type, the
 * device id and the error that come back. One table varies the issuer name, the subject OUs and
 * the extended key usages; a second varies the common names in the subject, which takes leaves
 * that are edited and signed again. Both loops work alike: an Issuers cache supplies the signing
 * authority, a helper builds the leaf, and the result is compared with the row. Errors are matched
 * with Is against the fixed error objects, so equal text alone does not count as a match.
 */
#include "messages/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

#include "support/certs.h"

namespace lumatrace::messages {
namespace {

namespace certs = lumatrace::testing;

constexpr const char* kVehicleOID = "1.3.6.1.4.1.57731.2.5.1";
constexpr const char* kEnergyOID = "1.3.6.1.4.1.57731.2.4.2";
// This is kVehicleOID with one more arc, so matching by prefix would take an excluded certificate
// for a vehicle; whole OIDs have to be compared.
constexpr const char* kExcludedOID = "1.3.6.1.4.1.57731.2.5.1.1";

// Issuing authorities are made once, under one root, and looked up by CN:
// identity depends on the leaf's immediate issuer name only.
class Issuers {
 public:
  // The first request for a name creates an intermediate signed by root_, and later requests
  // return that same entry. Adding to a std::map does not move its existing nodes, so a returned
  // reference stays valid while other issuers are added, for as long as this object lives.
  const certs::CertAndKey& Get(const std::string& cn) {
    auto it = issuers_.find(cn);
    if (it == issuers_.end()) {
      it = issuers_.emplace(cn, certs::MakeIntermediateCA(cn, root_)).first;
    }
    return it->second;
  }

 private:
  certs::CertAndKey root_ = certs::MakeRootCA("Test Root CA");
  std::map<std::string, certs::CertAndKey> issuers_;
};

// One row: the certificate's inputs, then the expected result. Rows that leave wantErr out expect
// success. Rows that set it also give empty wanted strings, because the loop compares type and id
// in both cases.
struct Case {
  std::string name;
  std::string issuer;
  std::string subjectCN;
  std::vector<std::string> ous;
  std::vector<std::string> ekus;
  std::string wantType;
  std::string wantID;
  // Points at the fixed error object itself, since Is has to be given that object and not a new
  // error with equal text.
  const Error* wantErr = nullptr;
};

TEST(CreateIdentityFromCert, TableOfCertificates) {
  // Leaves from this issuer need a known usage OID to get a type, whereas rows under ZelvarMotors
  // succeed with no usages at all.
  const std::string oidIssuer = "Zelvar Motors Product Issuing CA";
  // Order matters in several rows. Usages are taken in certificate order: {kExcludedOID,
  // kVehicleOID} is refused as excluded, while the reverse gives vehicle_device. An overriding OU
  // counts in second place too, as {"Lab", "Solar Inverter"} shows, but the serial OU under the
  // products CA changes the type only when it comes first.
  const std::vector<Case> cases = {
      {"direct issuer, dots become hyphens",
       "ZelvarMotors",
       "ABC.def.ghi",
       {},
       {"clientAuth"},
       "vehicle_device",
       "ABC-def-ghi"},
      {"direct issuer, name without dots",
       "Zelvar Issuing CA",
       "VIN123",
       {},
       {},
       "vehicle_device",
       "VIN123"},
      {"unknown issuer whatever the usages",
       "Some Other CA",
       "VIN1",
       {},
       {kVehicleOID},
       "",
       "",
       &ErrUnauthorizedCertificate},
      {"issuer names are case-sensitive",
       "zelvarmotors",
       "VIN1",
       {},
       {},
       "",
       "",
       &ErrUnauthorizedCertificate},
      {"oid issuer without extended key usage",
       oidIssuer,
       "VIN1",
       {},
       {},
       "",
       "",
       &ErrUnauthorizedCertificate},
      {"oid issuer with standard usages only",
       oidIssuer,
       "VIN1",
       {},
       {"clientAuth", "serverAuth"},
       "",
       "",
       &ErrUnauthorizedCertificate},
      {"oid issuer with an OID that only extends a table OID",
       oidIssuer,
       "VIN1",
       {},
       {"1.3.6.1.4.1.57731.2.4.1.5"},
       "",
       "",
       &ErrUnauthorizedCertificate},
      {"standard and unknown usages are passed over",
       oidIssuer,
       "VIN.1",
       {},
       {"clientAuth", "1.3.6.1.4.1.57731.9", "1.3.6.1.4.1.57731.2.4.28"},
       "robotics_device",
       "VIN-1"},
      {"excluded before vehicle",
       oidIssuer,
       "VIN1",
       {},
       {kExcludedOID, kVehicleOID},
       "",
       "",
       &ErrExcludedCertificate},
      {"vehicle before excluded",
       oidIssuer,
       "VIN1",
       {},
       {kVehicleOID, kExcludedOID},
       "vehicle_device",
       "VIN1"},
      {"first table OID decides",
       oidIssuer,
       "VIN1",
       {},
       {"1.3.6.1.4.1.57731.2.4.11", kEnergyOID},
       "vehicle_board_device",
       "VIN1"},
      {"energy OID without OU",
       "Zelvar Energy Product Issuing CA",
       "GW1",
       {},
       {kEnergyOID},
       "energy_device",
       "GW1"},
      {"OU override anywhere in the subject",
       "Zelvar Energy Product Issuing CA",
       "GW1",
       {"Lab", "Solar Inverter"},
       {kEnergyOID},
       "solar_inverter_device",
       "GW1"},
      {"OU override applies to vehicle OIDs too",
       oidIssuer,
       "VIN1",
       {"Gen3 Voltnest"},
       {kVehicleOID},
       "voltnest_device",
       "VIN1"},
      {"first OU in the table wins",
       oidIssuer,
       "VIN1",
       {"Gen3 Voltnest", "Solar Inverter"},
       {kVehicleOID},
       "voltnest_device",
       "VIN1"},
      {"last OID-classified issuer",
       "Zelvar Fabrion Brevik Product Access Issuing CA",
       "S1",
       {},
       {"1.3.6.1.4.1.57731.2.5.16"},
       "energy_service",
       "S1"},
      {"products CA with serial OU first",
       "Zelvar Motors Products CA",
       "B.1",
       {"Zelvar Motors SN"},
       {},
       "vehicle_board_device",
       "B-1"},
      {"products CA with serial OU second",
       "Zelvar Motors Products CA",
       "B1",
       {"Other", "Zelvar Motors SN"},
       {},
       "vehicle_device",
       "B1"},
      {"OU table does not apply to direct issuers",
       "Zelvar Motors Products CA",
       "B1",
       {"Solar Inverter"},
       {kEnergyOID},
       "vehicle_device",
       "B1"},
      {"serial OU means nothing under another direct issuer",
       "ZelvarMotors",
       "B1",
       {"Zelvar Motors SN"},
       {},
       "vehicle_device",
       "B1"},
  };

  // Kept outside the loop so that rows naming the same issuer share one authority.
  Issuers issuers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leaf = certs::MakeLeaf(c.subjectCN, issuers.Get(c.issuer), c.ous, c.ekus);
    const auto got = CreateIdentityFromCert(leaf.get());
    if (c.wantErr != nullptr) {
      EXPECT_TRUE(got.err.Is(*c.wantErr)) << got.err.message();
    } else {
      EXPECT_TRUE(got.ok()) << got.err.message();
    }
    // Compared after a refusal as well: an error must not arrive with a partly filled identity.
    EXPECT_EQ(got.value.DeviceType, c.wantType);
    EXPECT_EQ(got.value.DeviceID, c.wantID);
  }
}

TEST(CreateIdentityFromCert, FixedErrorsKeepTheirTextAndIdentity) {
  EXPECT_EQ(ErrUnauthorizedCertificate.message(), "unauthorized certificate");
  EXPECT_EQ(ErrExcludedCertificate.message(), "excluded certificate");
  // A new error with the same text is not the fixed value.
  EXPECT_FALSE(Error("unauthorized certificate").Is(ErrUnauthorizedCertificate));
  // If the two fixed errors matched each other, the table above could not tell an excluded
  // certificate from an unauthorized one.
  EXPECT_FALSE(ErrExcludedCertificate.Is(ErrUnauthorizedCertificate));
}

// A leaf whose subject holds exactly the common names given, in this order
// (none at all when the list is empty), re-signed by its issuer after the
// extra names are added.
certs::CertAndKey LeafWithCommonNames(const std::vector<std::string>& cns,
                                      const certs::CertAndKey& issuer,
                                      const std::vector<std::string>& ekus) {
  certs::CertOptions options;
  // This OU is in the subject even when cns is empty, which is why the test below expects one
  // entry more than there are names.
  options.organizational_units = {"Fleet"};
  options.extended_key_usages = ekus;
  if (!cns.empty()) options.common_name = cns.front();
  auto leaf = certs::MakeCert(options, &issuer);
  // This pointer is owned by the leaf, so adding entries changes the certificate in place and the
  // name must not be freed here.
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  for (size_t i = 0; i < cns.size(); ++i) {
    // MakeCert leaves an empty name out, so an empty first CN is added here,
    // as a raw UTF8String: the string-table path refuses a CN under one byte.
    if (i == 0 && !cns[i].empty()) continue;
    // For {"VIN1", "VIN2"}, i = 0 is skipped because MakeCert has already set VIN1, and VIN2 is
    // added here. Location -1 with set 0 appends each name as an entry of its own at the end,
    // which keeps the order of cns. The length is passed explicitly, so an empty name becomes a
    // zero-length value.
    const auto* bytes = reinterpret_cast<const unsigned char*>(cns[i].data());
    // The subject is part of the signed data, so the signature has to be made again after each
    // added name. The add call reports success as 1 and X509_sign reports failure as 0, hence the
    // two different comparisons.
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING, bytes,
                                   static_cast<int>(cns[i].size()), -1, 0) != 1 ||
        X509_sign(leaf.get(), issuer.key.get(), EVP_sha256()) == 0) {
      ADD_FAILURE() << "cannot add common name " << cns[i];
    }
  }
  return leaf;
}

// The subject common name is the device id: without one, or with several,
// devices would share an id or the authority's intent would be guessed, so
// both are refused whichever way the issuer classifies the device.
TEST(CreateIdentityFromCert, SubjectNeedsExactlyOneCommonName) {
  struct CNCase {
    std::string name;
    std::string issuer;
    std::vector<std::string> ekus;
    std::vector<std::string> cns;
    std::string wantID;  // empty: refused as unauthorized
  };
  const std::string oidIssuer = "Zelvar Motors Product Issuing CA";
  // An empty cns list and {""} are different inputs: the first gives a subject with no CN entry,
  // the second a CN entry of zero length. Both must be refused.
  const std::vector<CNCase> cases = {
      {"direct issuer, no common name", "ZelvarMotors", {"clientAuth"}, {}, ""},
      {"oid issuer, no common name", oidIssuer, {kVehicleOID}, {}, ""},
      {"direct issuer, empty common name", "ZelvarMotors", {"clientAuth"}, {""}, ""},
      {"direct issuer, two common names", "ZelvarMotors", {"clientAuth"}, {"VIN1", "VIN2"}, ""},
      {"oid issuer, two common names", oidIssuer, {kVehicleOID}, {"VIN1", "VIN2"}, ""},
      {"the same common name twice", "ZelvarMotors", {"clientAuth"}, {"VIN1", "VIN1"}, ""},
      {"three common names", oidIssuer, {kVehicleOID}, {"A", "B", "C"}, ""},
      {"direct issuer, one common name", "ZelvarMotors", {"clientAuth"}, {"VIN.1"}, "VIN-1"},
      {"oid issuer, one common name", oidIssuer, {kVehicleOID}, {"VIN1"}, "VIN1"},
  };

  Issuers issuers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto leaf = LeafWithCommonNames(c.cns, issuers.Get(c.issuer), c.ekus);
    // Checks the fixture before the code under test. If the second of two names had been lost, or
    // the empty one left out, the row would be testing another subject than it claims. For
    // {"VIN1", "VIN2"} the count is 3.
    ASSERT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf.get())),
              static_cast<int>(c.cns.size()) + 1);  // the CNs and the OU
    const auto got = CreateIdentityFromCert(leaf.get());
    if (c.wantID.empty()) {
      EXPECT_TRUE(got.err.Is(ErrUnauthorizedCertificate)) << got.err.message();
      EXPECT_EQ(got.value.DeviceType, "");
    } else {
      EXPECT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value.DeviceType, "vehicle_device");
    }
    // A refused row has an empty wantID, so this line also checks that no id comes back beside the
    // error.
    EXPECT_EQ(got.value.DeviceID, c.wantID);
  }
}

}  // namespace
}  // namespace lumatrace::messages
