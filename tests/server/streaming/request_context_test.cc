// What a connection is known by: its socket id, the device's identity from
// the verified chain, and the request fields of its log lines.
#include "server/streaming/request_context.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <boost/uuid/uuid_io.hpp>
#include <string>
#include <vector>

#include "support/certs.h"

namespace lumatrace::server {
namespace {

// Requests built in memory, with no socket or handshake, go to the code that works out who a
// connection is. The identity comes from the certificate chain in the TLS state plus the Version
// header; the socket id and the log fields come from the other headers. The tests share no state.
// The helper takes an extra reference before wrapping a certificate, so that the returned pointer
// and the CertAndKey each have one of their own to release.
http::X509Ptr shared(const testing::CertAndKey& c) {
  X509_up_ref(c.get());
  return http::X509Ptr(c.get(), http::X509Deleter{});
}

TEST(ExtractIdentity, FromTheLeafOfTheVerifiedChain) {
  auto vehicleCA = testing::MakeRootCA("Zelvar Issuing CA");
  auto rogueCA = testing::MakeRootCA("Rogue CA");
  auto vehicle = testing::MakeLeaf("00LS.MPLE.001", vehicleCA);
  auto stranger = testing::MakeLeaf("dev1", rogueCA);

  http::Request noTLS;
  EXPECT_EQ(streaming::extractIdentityFromConnection(noTLS).err.message(), "missing_tls_state");

  http::Request noChain;
  // A TLS state with an empty chain gets its own error, distinct from having no TLS state at all.
  noChain.TLS = http::TLSState{};
  EXPECT_EQ(streaming::extractIdentityFromConnection(noChain).err.message(),
            "missing_verified_client_certificate");

  http::Request ok;
  ok.TLS = http::TLSState{{shared(vehicle), shared(vehicleCA)}, false};
  ok.Header.insert("Version", "2024.8.1");
  // insert adds a second field of the same name and does not replace the first, so this pins that
  // the first Version wins.
  ok.Header.insert("Version", "ignored");
  auto id = streaming::extractIdentityFromConnection(ok);
  ASSERT_TRUE(id.ok()) << id.err.message();
  // Dots in the leaf's common name come out as hyphens: 00LS.MPLE.001 gives 00LS-MPLE-001, in the
  // sender id as well.
  EXPECT_EQ(id.value->DeviceID, "00LS-MPLE-001");
  EXPECT_EQ(id.value->SenderID, "vehicle_device.00LS-MPLE-001");
  EXPECT_EQ(id.value->DeviceClientVersion, "2024.8.1");

  http::Request refused;
  refused.TLS = http::TLSState{{shared(stranger), shared(rogueCA)}, false};
  EXPECT_EQ(streaming::extractIdentityFromConnection(refused).err.message(),
            "create_identity issuer: Rogue CA, common_name: dev1, err: unauthorized certificate");
}

TEST(ParseUUID, AcceptsTheStandardTextForms) {
  const std::string canonical = "123e4567-e89b-12d3-a456-426614174000";
  const std::pair<std::string, bool> cases[] = {
      {canonical, true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"123e4567e89b12d3a456426614174000", true},
      {"abc", false},
      {"", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"(" + canonical + ")", false},
  };
  for (const auto& [text, ok] : cases) {
    auto u = streaming::ParseUUID(text);
    ASSERT_EQ(u.has_value(), ok) << text;
    if (ok) {
      // Upper case, braces, the urn prefix and missing hyphens must all parse to the same value,
      // which prints in lower case with hyphens.
      EXPECT_EQ(boost::uuids::to_string(*u), canonical) << text;
    }
  }
}

TEST(BuildRequestContext, TakesAValidTxidElseAddsAFreshOne) {
  http::Request r;
  r.Method = "GET";
  r.Path = "/ws";
  r.Header.insert("X-TXID", "123e4567-e89b-12d3-a456-426614174000");
  r.Header.insert("X-Network-Interface", "cellular");
  r.Header.insert("User-Agent", "car/1");
  auto [info, id] = streaming::buildRequestContext(streaming::RequestContext{&r});
  EXPECT_EQ(boost::uuids::to_string(id), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(info.at("txid"), logger::LogValue("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_EQ(info.at("network_interface"), logger::LogValue("cellular"));
  EXPECT_EQ(info.at("user_agent"), logger::LogValue("car/1"));
  // A header the request lacks still has its key, with an empty value; at() would throw if the key
  // were left out.
  EXPECT_EQ(info.at("X-Forwarded-For"), logger::LogValue(""));
  EXPECT_EQ(info.at("method"), logger::LogValue("GET"));
  EXPECT_EQ(info.at("path"), logger::LogValue("/ws"));

  http::Request bad;
  bad.Header.insert("X-TXID", "abc");
  auto [badInfo, fresh] = streaming::buildRequestContext(streaming::RequestContext{&bad});
  std::vector<std::string> values;
  // Fields of equal name sit next to each other in insertion order, so walking on from the first
  // match collects them all.
  for (auto it = bad.Header.find("X-TXID"); it != bad.Header.end() && it->name_string() == "X-TXID";
       ++it) {
    values.emplace_back(it->value());
  }
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0], "abc");
  EXPECT_EQ(values[1], boost::uuids::to_string(fresh));
  EXPECT_EQ(fresh.version(), boost::uuids::uuid::version_random_number_based);

  // Without a request there are no fields to log, but an id is still made.
  auto [empty, other] = streaming::buildRequestContext(streaming::RequestContext{});
  EXPECT_TRUE(empty.empty());
  EXPECT_NE(other, fresh);
}

}  // namespace
}  // namespace lumatrace::server
