/*
 * Turns an X.509 certificate into a device identity: a device type and an id taken from the
 * subject's common name. The issuer's common name picks the route. For issuers in one list the
 * type comes from the certificate's extended key usage OIDs and may be refined by a subject OU;
 * for those in a second table the issuer itself gives the type, and any other issuer is refused.
 * The code compares names and OIDs only and does no signature or expiry check itself.
 */
#include "messages/identity.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace lumatrace::messages {

// Covers a null certificate, a subject without exactly one usable common name, an issuer in
// neither table, and a listed issuer's certificate with no recognised OID.
const Error ErrUnauthorizedCertificate("unauthorized certificate");
const Error ErrExcludedCertificate("excluded certificate");

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array<Entry, 3> kIssuerDeviceTypes{{
    {"ZelvarMotors", "vehicle_device"},
    {"Zelvar Issuing CA", "vehicle_device"},
    {"Zelvar Motors Products CA", "vehicle_device"},
}};

// Boards made under this issuer carry "Zelvar Motors SN" as their first OU.
constexpr std::string_view kProductsIssuer = "Zelvar Motors Products CA";
constexpr std::string_view kBoardSerialOU = "Zelvar Motors SN";
constexpr std::string_view kBoardDeviceType = "vehicle_board_device";

// Names must match whole and case for case. Keep the array size equal to the number of entries: a
// spare element would be an empty name, which equals what IssuerCommonName returns for an issuer
// without a CN.
constexpr std::array<std::string_view, 15> kOIDClassifiedIssuers{
    "Zelvar Motors Product Issuing CA",
    "Zelvar Motors Product RSA Issuing CA",
    "Zelvar Motors Fabrion3 Product Issuing CA",
    "Zelvar Motors Fabrion3 Product RSA Issuing CA",
    "Zelvar Energy Product Issuing CA",
    "Zelvar Energy Fabrion0 Product Issuing CA",
    "Zelvar Motors Fabrion0 Product Issuing CA",
    "Zelvar Motors Fabrion Tarsen Product Issuing CA",
    "Zelvar Motors Fabrion Brevik Product Issuing CA",
    "Zelvar Product Access Issuing CA",
    "Zelvar Kestrava Product Access Issuing CA",
    "Zelvar Fabrion0 Product Access Issuing CA",
    "Zelvar Fabrion3 Product Access Issuing CA",
    "Zelvar Fabrion Tarsen Product Access Issuing CA",
    "Zelvar Fabrion Brevik Product Access Issuing CA",
};

// The 2.4 and 2.5 branches list the same final numbers with the same types, so a change to one
// must be repeated in the other to keep them alike.
constexpr std::array<Entry, 16> kOIDDeviceTypes{{
    {"1.3.6.1.4.1.57731.2.4.1", "vehicle_device"},
    {"1.3.6.1.4.1.57731.2.4.11", "vehicle_board_device"},
    {"1.3.6.1.4.1.57731.2.4.2", "energy_device"},
    {"1.3.6.1.4.1.57731.2.4.12", "das_device"},
    {"1.3.6.1.4.1.57731.2.4.14", "vehicle_service"},
    {"1.3.6.1.4.1.57731.2.4.15", "das_service"},
    {"1.3.6.1.4.1.57731.2.4.16", "energy_service"},
    {"1.3.6.1.4.1.57731.2.4.28", "robotics_device"},
    {"1.3.6.1.4.1.57731.2.5.1", "vehicle_device"},
    {"1.3.6.1.4.1.57731.2.5.11", "vehicle_board_device"},
    {"1.3.6.1.4.1.57731.2.5.2", "energy_device"},
    {"1.3.6.1.4.1.57731.2.5.12", "das_device"},
    {"1.3.6.1.4.1.57731.2.5.14", "vehicle_service"},
    {"1.3.6.1.4.1.57731.2.5.15", "das_service"},
    {"1.3.6.1.4.1.57731.2.5.16", "energy_service"},
    {"1.3.6.1.4.1.57731.2.5.28", "robotics_device"},
}};

constexpr std::array<Entry, 2> kOUDeviceTypes{{
    {"Solar Inverter", "solar_inverter_device"},
    {"Gen3 Voltnest", "voltnest_device"},
}};

// The view returned points into the table's string literals, not at the key, so it stays valid
// after the key is gone.
template <size_t N>
std::optional<std::string_view> Lookup(const std::array<Entry, N>& table, std::string_view key) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Converts whatever ASN.1 string type the entry uses to UTF-8, so that it compares with the
// tables. A failed conversion gives an empty string, which NameValues still counts as a value.
std::string EntryText(const X509_NAME_ENTRY* entry) {
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return text;
}

// Every value of one attribute, in the order the name lists them.
std::vector<std::string> NameValues(const X509_NAME* name, int nid) {
  std::vector<std::string> values;
  if (name == nullptr) return values;
  // The search starts after the index passed in, so -1 begins at the first entry and a negative
  // result ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, nid, i)) {
    values.push_back(EntryText(X509_NAME_get_entry(name, i)));
  }
  return values;
}

// The issuer's common name, matched against the tables. An issuer name is
// not expected to repeat CN; when one does, the last entry counts.
std::string IssuerCommonName(const X509_NAME* name) {
  auto values = NameValues(name, NID_commonName);
  return values.empty() ? std::string() : std::move(values.back());
}

// The subject's common name is the device id, so it must be one and only
// one non-empty value: with none every such device would share the id "",
// and with several there is no telling which one the authority meant.
std::optional<std::string> SubjectCommonName(const X509_NAME* name) {
  auto values = NameValues(name, NID_commonName);
  if (values.size() != 1 || values.front().empty()) return std::nullopt;
  return std::move(values.front());
}

// The final argument 1 asks for dotted numbers even when OpenSSL knows a name for the OID, since
// the tables are keyed by numbers.
std::string OIDText(const ASN1_OBJECT* obj) {
  std::array<char, 128> buf{};
  const int len = OBJ_obj2txt(buf.data(), static_cast<int>(buf.size()), obj, 1);
  if (len <= 0) return {};
  // The length returned is the full one even if the text was cut short: 127 characters fit with
  // their terminator, while 128 need the second call with a 129-byte buffer.
  if (static_cast<size_t>(len) < buf.size())
    return std::string(buf.data(), static_cast<size_t>(len));
  std::string text(static_cast<size_t>(len) + 1, '\0');
  OBJ_obj2txt(text.data(), static_cast<int>(text.size()), obj, 1);
  text.resize(static_cast<size_t>(len));
  return text;
}

std::vector<std::string> ExtendedKeyUsageOIDs(const X509* certificate) {
  std::vector<std::string> oids;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr));
  // Null means the extension is absent, repeated or undecodable; the empty list then leads to
  // ErrUnauthorizedCertificate.
  if (eku == nullptr) return oids;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    oids.push_back(OIDText(sk_ASN1_OBJECT_value(eku, i)));
  }
  // The decoded stack belongs to this function, so both it and its elements are freed, after their
  // text has been copied.
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return oids;
}

// The first OU found in the table overrides the OID's type, whatever that was: "energy_device"
// with OU "Solar Inverter" becomes "solar_inverter_device".
std::string_view createIdentityFromOU(const X509* certificate, std::string_view oidDeviceType) {
  for (const auto& ou :
       NameValues(X509_get_subject_name(certificate), NID_organizationalUnitName)) {
    if (auto deviceType = Lookup(kOUDeviceTypes, ou)) return *deviceType;
  }
  return oidDeviceType;
}

// OIDs are tried in certificate order and the first recognised one settles the result, be it
// exclusion or a type; unknown ones are skipped.
Result<DeviceIdentity> createIdentifyFromOID(const X509* certificate, std::string deviceID) {
  for (const auto& oid : ExtendedKeyUsageOIDs(certificate)) {
    if (oid == WifiEapCertOID) return {{}, ErrExcludedCertificate};
    if (auto oidDeviceType = Lookup(kOIDDeviceTypes, oid)) {
      return {{std::string(createIdentityFromOU(certificate, *oidDeviceType)), std::move(deviceID)},
              {}};
    }
  }
  return {{}, ErrUnauthorizedCertificate};
}

}  // namespace

Result<DeviceIdentity> CreateIdentityFromCert(const X509* certificate) {
  if (certificate == nullptr) return {{}, ErrUnauthorizedCertificate};

  auto subjectCN = SubjectCommonName(X509_get_subject_name(certificate));
  if (!subjectCN) return {{}, ErrUnauthorizedCertificate};
  std::string deviceID = std::move(*subjectCN);
  // A common name "unit.7.east" gives the id "unit-7-east", so the id may differ from the
  // certificate's text.
  std::replace(deviceID.begin(), deviceID.end(), '.', '-');

  const std::string issuer = IssuerCommonName(X509_get_issuer_name(certificate));
  if (std::find(kOIDClassifiedIssuers.begin(), kOIDClassifiedIssuers.end(), issuer) !=
      kOIDClassifiedIssuers.end()) {
    return createIdentifyFromOID(certificate, std::move(deviceID));
  }

  const auto issuerDeviceType = Lookup(kIssuerDeviceTypes, issuer);
  if (!issuerDeviceType) return {{}, ErrUnauthorizedCertificate};

  std::string_view deviceType = *issuerDeviceType;
  if (issuer == kProductsIssuer) {
    const auto ous = NameValues(X509_get_subject_name(certificate), NID_organizationalUnitName);
    // Only the first OU counts: the same value in second place leaves the type at
    // "vehicle_device".
    if (!ous.empty() && ous.front() == kBoardSerialOU) deviceType = kBoardDeviceType;
  }
  return {{std::string(deviceType), std::move(deviceID)}, {}};
}

}  // namespace lumatrace::messages
