// Device identity from the leaf certificate of a mutual-TLS connection.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace lumatrace::messages {

// Fixed error values, compared with Error::Is.
extern const Error ErrUnauthorizedCertificate;  // "unauthorized certificate"
extern const Error ErrExcludedCertificate;      // "excluded certificate"

// Under an OID-classified issuer the extended key usages are read in
// certificate order and the first OID of the device-type table, or this one,
// decides: this OID before any table OID refuses the certificate, while a
// table OID listed before it classifies the device and this one is never
// looked at.
inline constexpr std::string_view WifiEapCertOID = "1.3.6.1.4.1.57731.2.5.1.1";

struct DeviceIdentity {
  std::string DeviceType;
  std::string DeviceID;
};

// Device id: the subject common name with "." replaced by "-"; a subject
// with no common name, an empty one or more than one is unauthorized. Device
// type: from the issuer, or for OID-classified issuers from the extended key
// usages (in certificate order) and the subject's organisational units. On
// failure the identity is empty and err is one of the two fixed values.
Result<DeviceIdentity> CreateIdentityFromCert(const X509* certificate);

}  // namespace lumatrace::messages
