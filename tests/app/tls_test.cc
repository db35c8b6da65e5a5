// TLS settings checked against real handshakes on loopback: the listener's
// settings with device certificates, and the client settings against a
// server of the test's own.
#include "app/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/ca_bundles.h"
#include "config/config.h"
#include "logger/logger.h"
#include "messages/identity.h"
#include "reporting/notifier.h"
#include "support/certs.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace lumatrace::app {
namespace {

using config::Config;

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using testing::CertAndKey;
using testing::LogCapture;

// For tests that read log output through LogCapture; several others use the discarding logger.
// Throwing ends the test at once, where an ASSERT could not be used in a function that returns a
// value.
std::shared_ptr<logger::Logger> NewLogger() {
  auto l = logger::Logger::NewStructuredLogger("lumatrace", {}, nullptr);
  if (l.err) throw std::runtime_error(l.err.message());
  return l.value;
}

// The outcome of one handshake between a server and a client context.
struct Outcome {
  boost::system::error_code server;
  boost::system::error_code client;
  // What the server saw after the handshake.
  int verified_chain_length = 0;
  bool reused = false;
  // The client's session, for a later resumption attempt.
  std::shared_ptr<SSL_SESSION> session;

  // Both sides are needed: in TLS 1.3 the client finishes its handshake before the server has
  // judged the client certificate, so a refusal can reach the server's code first and the client
  // only on its next read.
  bool ok() const { return !server && !client; }
};

// Runs one handshake over loopback and exchanges a byte from the server, so
// that a TLS 1.3 client also receives any session ticket. `verify_host`
// empty: the client does not check the server.
Outcome Handshake(ssl::context& server_ctx, ssl::context& client_ctx,
                  const std::string& verify_host = "", SSL_SESSION* resume = nullptr) {
  // Both ends share one io_context run by this thread, so handlers never overlap and may write to
  // `out` without a lock. They run only inside run_for below, while the locals they capture by
  // reference are still alive.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ssl::stream<tcp::socket> server(ioc, server_ctx);
  ssl::stream<tcp::socket> client(ioc, client_ctx);
  if (verify_host.empty()) {
    client.set_verify_mode(ssl::verify_none);
  } else {
    client.set_verify_mode(ssl::verify_peer);
    // Setting verify_peer makes a bad chain fail the handshake; the callback adds the check of the
    // leaf's name against `verify_host`.
    client.set_verify_callback(ssl::host_name_verification(verify_host));
  }
  // The session has to be set before the handshake, because the client offers it in its first
  // message. OpenSSL takes its own reference, so the caller keeps ownership.
  if (resume) SSL_set_session(client.native_handle(), resume);

  Outcome out;
  char server_byte = 'x';
  char client_byte = 0;
  acceptor.async_accept(server.next_layer(), [&](boost::system::error_code ec) {
    if (ec) {
      out.server = ec;
      return;
    }
    server.async_handshake(ssl::stream_base::server, [&](boost::system::error_code ec) {
      out.server = ec;
      if (ec) return;
      // The chain is borrowed from the connection and must not be freed. It is null when no client
      // certificate was verified, which leaves the length at 0; otherwise it counts the leaf and
      // the trust anchor too, so a device issued directly by a trusted root gives 2.
      if (STACK_OF(X509)* chain = SSL_get0_verified_chain(server.native_handle())) {
        out.verified_chain_length = sk_X509_num(chain);
      }
      out.reused = SSL_session_reused(server.native_handle()) == 1;
      asio::async_write(server, asio::buffer(&server_byte, 1),
                        [](boost::system::error_code, size_t) {});
    });
  });
  client.next_layer().async_connect(acceptor.local_endpoint(), [&](boost::system::error_code ec) {
    if (ec) {
      out.client = ec;
      return;
    }
    client.async_handshake(ssl::stream_base::client, [&](boost::system::error_code ec) {
      out.client = ec;
      if (ec) return;
      // This read processes what the server sends after the handshake: session tickets, or in TLS
      // 1.3 the alert that refuses the client certificate. The error is kept for that reason.
      asio::async_read(
          client, asio::buffer(&client_byte, 1), [&](boost::system::error_code ec, size_t) {
            if (ec && !out.client) out.client = ec;
            // get1 adds a reference, which SSL_SESSION_free gives back with the last shared_ptr.
            // Taking the session only after the read gives a TLS 1.3 ticket time to arrive.
            out.session.reset(SSL_get1_session(client.native_handle()), SSL_SESSION_free);
          });
    });
  });
  // Returns as soon as no work is pending; the ten seconds only bound a handshake that hangs.
  ioc.run_for(std::chrono::seconds(10));
  // Both ends count as cleanly closed: OpenSSL invalidates the session of a
  // connection freed without a shutdown, which would hide resumption.
  SSL_set_shutdown(server.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_set_shutdown(client.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return out;
}

// The context takes its own references, so `ck` may be destroyed afterwards. The certificate goes
// in first, which lets OpenSSL reject a key that does not match it.
void UseCert(ssl::context& ctx, const CertAndKey& ck) {
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), ck.cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), ck.key.get()), 1);
}

// Whether the context's trust store holds a certificate equal to `cert`.
bool StoreHolds(ssl::context& ctx, X509* cert) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i) {
    // Entries that are not certificates, such as revocation lists, come back as null and are
    // skipped. X509_cmp compares content, so a certificate parsed separately from the same PEM
    // still matches.
    X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    if (c && X509_cmp(c, cert) == 0) return true;
  }
  return false;
}

// Counts every object in the store, so an exact expected value also rules out extra certificates
// that StoreHolds would not notice.
int StoreSize(ssl::context& ctx) {
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.native_handle())));
}

// Gives each test a fresh temporary directory and two unrelated authorities: device_ca_ issues
// both device_ and server_, while other_ca_ issues stranger_. A stranger is therefore a
// well-formed device that fails only because of who signed it.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ca_ = testing::MakeRootCA("Test Device Root CA");
    other_ca_ = testing::MakeRootCA("Unrelated Root CA");
    device_ = testing::MakeLeaf("00LSAMPLE0CAR0001", device_ca_);
    stranger_ = testing::MakeLeaf("00LSAMPLE0CAR0002", other_ca_);
    // The server certificate comes from the device authority too, so device-ca.pem can serve both
    // as the listener's custom CA file and as a client's trust file.
    server_ = testing::MakeServerCert("localhost", device_ca_);
    testing::WriteCertPem(Path("device-ca.pem"), device_ca_.get());
    testing::WriteCertPem(Path("device.pem"), device_.get());
    testing::WriteKeyPem(Path("device.key"), device_.key.get());
    testing::WriteKeyPem(Path("other.key"), stranger_.key.get());
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteFile(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the code under test opens the file.
    std::ofstream(Path(name)) << text;
  }

  // A listener context as the server would use it: our settings plus the
  // server certificate.
  std::shared_ptr<ssl::context> Listener(const Config& cfg) {
    auto settings = ExtractServiceTLSConfig(cfg, *logger::Logger::Discard());
    if (settings.err) throw std::runtime_error(settings.err.message());
    UseCert(*settings.value.context, server_);
    return settings.value.context;
  }

  // A device presenting `leaf` (or nothing).
  static std::shared_ptr<ssl::context> Device(const CertAndKey* leaf) {
    // Needs no trust anchors, because Handshake turns server verification off when it gets no host
    // name. A null `leaf` gives a device that has no certificate to present.
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (leaf) UseCert(*ctx, *leaf);
    return ctx;
  }

  testing::TempDir dir_;
  CertAndKey device_ca_, other_ca_, device_, stranger_, server_;
};

TEST_F(TLSTest, BuiltinBundlesHoldTheirCertificates) {
  const auto eng = ParsePEMCertificates(BuiltinCABundle("eng"));
  const auto prod = ParsePEMCertificates(BuiltinCABundle("prod"));
  EXPECT_FALSE(eng.empty());
  EXPECT_FALSE(prod.empty());
  EXPECT_TRUE(BuiltinCABundle("staging").empty());
  for (const auto& c : eng) {
    // The value 1 means a CA marked by its basic constraints; X509_check_ca has other nonzero
    // results for other forms, so a plain truth test would accept more.
    EXPECT_EQ(X509_check_ca(c.get()), 1) << "every built-in certificate is an authority";
  }
}

TEST_F(TLSTest, EnvironmentChoosesTheBuiltinBundleAndCustomFileAdmitsDevices) {
  struct Case {
    bool use_eng;
    const char* chosen;
    const char* other;
  };
  for (const Case c : {Case{true, "eng", "prod"}, Case{false, "prod", "eng"}}) {
    SCOPED_TRACE(c.chosen);
    Config cfg;
    cfg.UseDefaultEngCA = c.use_eng;
    // An empty TLS section is enough to get the built-in authorities, whereas a missing one is an
    // error, as ListenerSettingsErrors shows.
    cfg.TLS = config::TLS{};
    auto without = Listener(cfg);
    for (const auto& cert : ParsePEMCertificates(BuiltinCABundle(c.chosen))) {
      EXPECT_TRUE(StoreHolds(*without, cert.get()));
    }
    for (const auto& cert : ParsePEMCertificates(BuiltinCABundle(c.other))) {
      EXPECT_FALSE(StoreHolds(*without, cert.get()));
    }
    EXPECT_FALSE(Handshake(*without, *Device(&device_)).ok())
        << "no built-in authority issued the test device";

    cfg.TLS->CAFile = Path("device-ca.pem");
    auto with = Listener(cfg);
    Outcome admitted = Handshake(*with, *Device(&device_));
    EXPECT_TRUE(admitted.ok()) << admitted.server.message();
    EXPECT_EQ(admitted.verified_chain_length, 2);
    for (const auto& cert : ParsePEMCertificates(BuiltinCABundle(c.chosen))) {
      EXPECT_TRUE(StoreHolds(*with, cert.get())) << "built-in authorities stay trusted";
    }
    EXPECT_FALSE(Handshake(*with, *Device(&stranger_)).ok()) << "unrelated authority";
    EXPECT_FALSE(Handshake(*with, *Device(nullptr)).ok()) << "no client certificate";
  }
}

TEST_F(TLSTest, AnIssuingCAWithoutItsRootIsEnoughToTrustItsDevices) {
  // The issuing CA is itself signed by other_ca_, but only the issuing CA goes into the file.
  // Verification has to stop at it: the chain is the vehicle and the issuing CA, 2, where going on
  // to the root would give 3.
  const CertAndKey issuing = testing::MakeIntermediateCA("Zelvar Issuing CA", other_ca_);
  const CertAndKey vehicle = testing::MakeLeaf("00LSAMPLE0CAR0003", issuing);
  testing::WriteCertPem(Path("issuing.pem"), issuing.get());
  Config cfg;
  cfg.TLS = config::TLS{Path("issuing.pem"), "", ""};
  auto listener = Listener(cfg);
  Outcome leaf_only = Handshake(*listener, *Device(&vehicle));
  EXPECT_TRUE(leaf_only.ok()) << leaf_only.server.message();
  EXPECT_EQ(leaf_only.verified_chain_length, 2);
  EXPECT_FALSE(Handshake(*listener, *Device(&stranger_)).ok())
      << "the issuing CA's root alone vouches for nothing";
}

TEST_F(TLSTest, CustomFileWithJunkAddsItsCertificateAndLogsIt) {
  // The good certificate sits behind stray text, a block whose content is not a certificate and a
  // block with no END line. The parser has to recover from each, and must not swallow the good
  // block as part of the unfinished one before it.
  WriteFile("mixed.pem",
            "Issuer: CN=Test Device Root CA\nsome notes that are not PEM\n"
            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\ntruncated block without an end\n" +
                testing::CertPem(device_ca_.get()) + "\ntrailing junk\n");
  Config cfg;
  cfg.TLS = config::TLS{Path("mixed.pem"), "", ""};
  auto log = NewLogger();
  std::string text;
  Result<TLSServerSettings> settings;
  {
    LogCapture capture;
    settings = ExtractServiceTLSConfig(cfg, *log);
    text = capture.Text();
  }
  ASSERT_FALSE(settings.err) << settings.err.message();
  EXPECT_NE(text.find("custom_ca_file_appened"), std::string::npos) << text;
  EXPECT_NE(text.find(Path("mixed.pem")), std::string::npos) << text;
  EXPECT_NE(text.find("ca_file_path"), std::string::npos) << text;

  auto& ctx = *settings.value.context;
  const auto prod = ParsePEMCertificates(BuiltinCABundle("prod"));
  // UseDefaultEngCA is left at its default, which selects the prod bundle here. The exact count
  // shows that just one certificate came out of the mixed file.
  EXPECT_EQ(StoreSize(ctx), static_cast<int>(prod.size()) + 1);
  EXPECT_TRUE(StoreHolds(ctx, device_ca_.get()));
  UseCert(ctx, server_);
  EXPECT_TRUE(Handshake(ctx, *Device(&device_)).ok());
}

TEST_F(TLSTest, ListenerSettingsErrors) {
  WriteFile("empty.pem", "");
  WriteFile("junk.pem",
            "nothing here\n-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
  // A directory can be opened but not read, which gives the "read" message where the missing file
  // gives "open".
  fs::create_directories(Path("adir"));
  struct Case {
    std::optional<config::TLS> tls;
    std::string want;
  };
  // The texts are compared whole, so a change of wording breaks this test. An empty file and a
  // file with no usable block give the same message, because what counts is that no certificate
  // was obtained.
  const Case cases[] = {
      {std::nullopt,
       "tls config is empty - telemetry server is mTLS only, make sure to provide certificates "
       "in the config"},
      {config::TLS{Path("empty.pem"), "", ""},
       "custom ca not properly loaded: " + Path("empty.pem")},
      {config::TLS{Path("junk.pem"), "", ""}, "custom ca not properly loaded: " + Path("junk.pem")},
      {config::TLS{Path("missing.pem"), "", ""},
       "open " + Path("missing.pem") + ": no such file or directory"},
      {config::TLS{Path("adir"), "", ""}, "read " + Path("adir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Config cfg;
    cfg.TLS = c.tls;
    LogCapture capture;
    auto settings = ExtractServiceTLSConfig(cfg, *NewLogger());
    EXPECT_EQ(settings.err.message(), c.want);
    EXPECT_EQ(capture.Text().find("custom_ca_file_appened"), std::string::npos);
  }
}

TEST_F(TLSTest, ResumedSessionsNeverSkipClientVerification) {
  // A context with the library's default session handling resumes, which
  // shows the second connection below really offers its saved session.
  auto resuming = std::make_shared<ssl::context>(ssl::context::tls_server);
  resuming->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  const unsigned char sid[] = "lt-test";
  // OpenSSL does not resume sessions on a server that verifies peers unless a session id context
  // is set. The size less one leaves out the terminating NUL: 7 bytes for "lt-test".
  SSL_CTX_set_session_id_context(resuming->native_handle(), sid, sizeof(sid) - 1);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(resuming->native_handle()), device_ca_.get());
  UseCert(*resuming, server_);

  Config cfg;
  cfg.TLS = config::TLS{Path("device-ca.pem"), "", ""};
  auto ours = Listener(cfg);

  struct Case {
    const char* name;
    int version;
  };
  for (const Case c : {Case{"TLS 1.2", TLS1_2_VERSION}, Case{"TLS 1.3", TLS1_3_VERSION}}) {
    SCOPED_TRACE(c.name);
    auto device = Device(&device_);
    // Equal minimum and maximum pin the version. Both versions are tried because TLS 1.2 and 1.3
    // resume by different mechanisms.
    SSL_CTX_set_min_proto_version(device->native_handle(), c.version);
    SSL_CTX_set_max_proto_version(device->native_handle(), c.version);

    Outcome first = Handshake(*resuming, *device);
    ASSERT_TRUE(first.ok()) << first.server.message();
    ASSERT_TRUE(first.session);
    ASSERT_EQ(SSL_SESSION_is_resumable(first.session.get()), 1);
    Outcome control = Handshake(*resuming, *device, "", first.session.get());
    ASSERT_TRUE(control.ok());
    EXPECT_TRUE(control.reused) << "the control context resumes";

    Outcome full = Handshake(*ours, *device);
    ASSERT_TRUE(full.ok()) << full.server.message();
    // When the connection to our listener left no session, the one from the control context is
    // offered, so the next handshake still has one to turn down.
    SSL_SESSION* offered = full.session ? full.session.get() : first.session.get();
    Outcome again = Handshake(*ours, *device, "", offered);
    // Turning a session down is not a failure: the handshake falls back to a full one, in which
    // the device sends its certificate again.
    ASSERT_TRUE(again.ok()) << again.server.message();
    EXPECT_FALSE(again.reused);
    EXPECT_EQ(again.verified_chain_length, 2) << "the chain is verified on every connection";
  }
}

// A plain TLS server for the client-role cases, optionally asking for a
// client certificate.
std::shared_ptr<ssl::context> PlainServer(const CertAndKey& cert) {
  // No verify mode is set, so this server does not ask for a client certificate, and what is
  // tested is the client's judgement of the server.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  UseCert(*ctx, cert);
  return ctx;
}

TEST_F(TLSTest, ClientSettingsTrustExactlyTheCAFile) {
  // A missing TLS section is neither an error nor an empty context; the absent value tells the
  // caller that there is nothing to apply.
  auto none = ClientTLSConfig(std::nullopt);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.value.has_value());

  auto only_ca = ClientTLSConfig(config::TLS{Path("device-ca.pem"), "", ""});
  ASSERT_FALSE(only_ca.err) << only_ca.err.message();
  ASSERT_TRUE(only_ca.value);
  auto& ctx = *only_ca.value->context;
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx.native_handle()), nullptr) << "no client certificate";
  EXPECT_EQ(StoreSize(ctx), 1) << "no system roots beside the file";

  EXPECT_TRUE(Handshake(*PlainServer(server_), ctx, "localhost").ok());
  EXPECT_FALSE(Handshake(*PlainServer(server_), ctx, "elsewhere.example").ok())
      << "the host name is checked";
  const CertAndKey foreign = testing::MakeServerCert("localhost", other_ca_);
  EXPECT_FALSE(Handshake(*PlainServer(foreign), ctx, "localhost").ok());

  WriteFile("nocerts.pem", "no certificates in here\n");
  // Unlike the listener, the client settings accept a file without certificates. The result trusts
  // nobody, so the handshake fails instead of falling back to system roots.
  auto empty = ClientTLSConfig(config::TLS{Path("nocerts.pem"), "", ""});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(StoreSize(*empty.value->context), 0);
  EXPECT_FALSE(Handshake(*PlainServer(server_), *empty.value->context, "localhost").ok());
}

TEST_F(TLSTest, ClientSettingsPresentTheCertPairToAMutualTLSServer) {
  Config server_cfg;
  server_cfg.TLS = config::TLS{Path("device-ca.pem"), "", ""};
  auto listener = Listener(server_cfg);

  auto with_pair =
      ClientTLSConfig(config::TLS{Path("device-ca.pem"), Path("device.pem"), Path("device.key")});
  ASSERT_FALSE(with_pair.err) << with_pair.err.message();
  Outcome o = Handshake(*listener, *with_pair.value->context, "localhost");
  EXPECT_TRUE(o.ok()) << o.server.message() << " / " << o.client.message();

  // Only one half of the pair: no certificate, no error, and the mutual-TLS
  // server refuses the client.
  auto half = ClientTLSConfig(config::TLS{Path("device-ca.pem"), Path("device.pem"), ""});
  ASSERT_FALSE(half.err);
  EXPECT_EQ(SSL_CTX_get0_certificate(half.value->context->native_handle()), nullptr);
  EXPECT_FALSE(Handshake(*listener, *half.value->context, "localhost").ok());
}

TEST_F(TLSTest, ClientSettingsErrors) {
  const std::string cert = Path("device.pem"), key = Path("device.key");
  const std::string wrong_key = Path("other.key"), missing = Path("missing.pem");
  struct Case {
    config::TLS tls;
    std::string want;
  };
  // The CA file is left empty in the first three rows, so the pair is what fails. The third names
  // the key file as the certificate: it is PEM, but holds no certificate block.
  const Case cases[] = {
      {{"", cert, wrong_key},
       "can't properly load cert pair (" + cert + ", " + wrong_key +
           "): private key does not match public key"},
      {{"", missing, key},
       "can't properly load cert pair (" + missing + ", " + key + "): open " + missing +
           ": no such file or directory"},
      {{"", key, key},
       "can't properly load cert pair (" + key + ", " + key +
           "): failed to find any PEM data in certificate input"},
      {{missing, "", ""},
       "can't properly load ca cert (" + missing + "): open " + missing +
           ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ClientTLSConfig(c.tls).err.message(), c.want);
  }
}

// Loads a PEM certificate chain and key into a client context.
void UseChainFiles(ssl::context& ctx, const std::string& chain, const std::string& key) {
  // The first certificate in the file is the leaf and the rest are sent along as its chain. Both
  // calls throw on failure, which fails the test.
  ctx.use_certificate_chain_file(chain);
  ctx.use_private_key_file(key, ssl::context::pem);
}

TEST_F(TLSTest, DevelopmentPKIWorksWithTheListenerSettings) {
  const std::string script = std::string(LUMATRACE_SOURCE_DIR) + "/tools/dev-pki.sh";
  const std::string out = Path("pki");
  const std::string cmd = script + " " + out + " > " + Path("pki.log") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "see " << Path("pki.log");
  const auto first_mtime = fs::last_write_time(out + "/vehicle.pem");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(out + "/vehicle.pem"), first_mtime) << "a second run keeps files";

  Config cfg;
  cfg.TLS = config::TLS{out + "/ca.pem", out + "/server.pem", out + "/server.key"};
  auto settings = ExtractServiceTLSConfig(cfg, *logger::Logger::Discard());
  ASSERT_FALSE(settings.err) << settings.err.message();
  auto& listener = *settings.value.context;
  UseChainFiles(listener, out + "/server.pem", out + "/server.key");

  // Hides the fixture's Device() in this test. Each row ties a file name prefix to the issuer and
  // identity expected from its certificate.
  struct Device {
    const char* name;
    const char* issuer_cn;
    const char* device_type;
    const char* device_id;
  };
  for (const Device d :
       {Device{"vehicle", "Zelvar Issuing CA", "vehicle_device", "00LSAMPLE0CAR0001"},
        Device{"board", "Zelvar Motors Products CA", "vehicle_board_device", "BD1234567890"},
        Device{"energy", "Zelvar Energy Product Issuing CA", "energy_device", "EN1234567890"}}) {
    SCOPED_TRACE(d.name);
    // Devices verify the server against the same bundle, by name.
    auto client = ClientTLSConfig(config::TLS{out + "/ca.pem", out + "/" + d.name + "-chain.pem",
                                              out + "/" + d.name + ".key"});
    ASSERT_FALSE(client.err) << client.err.message();
    Outcome o = Handshake(listener, *client.value->context, "localhost");
    EXPECT_TRUE(o.ok()) << o.server.message() << " / " << o.client.message();
    EXPECT_EQ(o.verified_chain_length, 2) << "the leaf and its issuing CA, an anchor of ca.pem";

    auto leaf = ParsePEMCertificates(ReadFile(out + "/" + d.name + ".pem").value);
    ASSERT_EQ(leaf.size(), 1u);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_issuer_name(leaf[0].get()), NID_commonName, cn, sizeof(cn));
    EXPECT_STREQ(cn, d.issuer_cn);
    // The identity the server will read from this device.
    auto identity = messages::CreateIdentityFromCert(leaf[0].get());
    ASSERT_FALSE(identity.err) << identity.err.message();
    EXPECT_EQ(identity.value.DeviceType, d.device_type);
    EXPECT_EQ(identity.value.DeviceID, d.device_id);
  }
}

// The key variable belongs to the whole process, so it is cleared before and after each test.
// Otherwise a value from the developer's shell or from a previous case would override the key in
// the config.
class AirbrakeConfigTest : public TLSTest {
 protected:
  void SetUp() override {
    TLSTest::SetUp();
    unsetenv("AIRBRAKE_PROJECT_KEY");
  }
  void TearDown() override {
    unsetenv("AIRBRAKE_PROJECT_KEY");
    TLSTest::TearDown();
  }
  static Config WithAirbrake() {
    Config cfg;
    cfg.Airbrake =
        config::Airbrake{"http://127.0.0.1:1", "key-from-file-7d2e", "staging", 42, std::nullopt};
    return cfg;
  }
};

TEST_F(AirbrakeConfigTest, NoSectionMeansNoNotifier) {
  Config cfg;
  LogCapture capture;
  auto r = CreateAirbrakeNotifier(cfg, *NewLogger());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.Notifier, nullptr);
  EXPECT_EQ(r.value.Options, nullptr);
  EXPECT_EQ(capture.Text().find("airbrake_configured"), std::string::npos);
  // The two functions treat a missing section differently: the notifier is simply not created, but
  // asking for its TLS settings is an error.
  EXPECT_TRUE(AirbrakeTLSConfig(cfg).err);
}

TEST_F(AirbrakeConfigTest, ProjectKeySourceAndOptions) {
  struct Case {
    const char* env;  // null: unset
    std::string want_key;
    std::string want_source;
  };
  // The second row is the subtle one: a variable that is set but empty still wins over the file,
  // and the key becomes empty. Only an unset variable lets the config key through.
  const Case cases[] = {
      {nullptr, "key-from-file-7d2e", "config_file"},
      {"", "", "environment_variable"},
      {"key-from-env-91ac", "key-from-env-91ac", "environment_variable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_source + " '" + c.want_key + "'");
    if (c.env) {
      setenv("AIRBRAKE_PROJECT_KEY", c.env, 1);
    } else {
      unsetenv("AIRBRAKE_PROJECT_KEY");
    }
    Config cfg = WithAirbrake();
    std::string text;
    Result<AirbrakeNotifierResult> r;
    {
      LogCapture capture;
      r = CreateAirbrakeNotifier(cfg, *NewLogger());
      text = capture.Text();
    }
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_TRUE(r.value.Notifier);
    ASSERT_TRUE(r.value.Options);
    const auto& o = *r.value.Options;
    EXPECT_EQ(o.ProjectKey, c.want_key);
    EXPECT_EQ(o.Host, "http://127.0.0.1:1");
    EXPECT_EQ(o.RemoteConfigHost, "http://127.0.0.1:1");
    EXPECT_EQ(o.APMHost, "http://127.0.0.1:1");
    EXPECT_TRUE(o.DisableRemoteConfig);
    EXPECT_TRUE(o.DisableAPM);
    EXPECT_EQ(o.ProjectID, 42);
    EXPECT_EQ(o.Environment, "staging");
    EXPECT_EQ(o.HTTPClient.Timeout, std::chrono::seconds(10));
    EXPECT_FALSE(o.HTTPClient.TLS) << "no tls record: platform defaults";

    EXPECT_NE(text.find("airbrake_configured"), std::string::npos) << text;
    EXPECT_NE(text.find(c.want_source), std::string::npos) << text;
    // Comparing two truths checks both directions: the variable's name is logged when it supplied
    // the key and is absent when the file did.
    EXPECT_EQ(c.want_source == "environment_variable",
              text.find("AIRBRAKE_PROJECT_KEY") != std::string::npos)
        << text;
    EXPECT_EQ(text.find("key-from-file-7d2e"), std::string::npos) << "key logged: " << text;
    EXPECT_EQ(text.find("key-from-env-91ac"), std::string::npos) << "key logged: " << text;
    EXPECT_FALSE(r.value.Notifier->Close(std::chrono::milliseconds(100)));
  }
}

TEST_F(AirbrakeConfigTest, SectionErrorsStopTheNotifier) {
  Config bad_tls = WithAirbrake();
  bad_tls.Airbrake->TLS = config::TLS{Path("missing.pem"), "", ""};
  const std::string want = "can't properly load ca cert (" + Path("missing.pem") + "): open " +
                           Path("missing.pem") + ": no such file or directory";
  EXPECT_EQ(AirbrakeTLSConfig(bad_tls).err.message(), want);
  auto r = CreateAirbrakeNotifier(bad_tls, *logger::Logger::Discard());
  EXPECT_EQ(r.err.message(), want);
  EXPECT_EQ(r.value.Notifier, nullptr);

  Config bad_host = WithAirbrake();
  // The address lacks a scheme, and that alone makes the config invalid, since the rest of it is
  // what works in the test above.
  bad_host.Airbrake->Host = "127.0.0.1:8080";
  EXPECT_TRUE(CreateAirbrakeNotifier(bad_host, *logger::Logger::Discard()).err);
}

}  // namespace
}  // namespace lumatrace::app
