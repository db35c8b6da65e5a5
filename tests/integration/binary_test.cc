// The server binary itself, started with a generated configuration and PKI
// on a free loopback port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients/device/client.h"
#include "clients/device/messages.h"
#include "stream_fixture.h"

namespace lumatrace::testing {
namespace {

using std::chrono::milliseconds;

bool canConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

class ServerBinary {
 public:
  explicit ServerBinary(uint16_t port = FreeLoopbackPort()) : pki(dir.path()), port(port) {
    boost::json::object cfg{
        {"host", "127.0.0.1"},
        {"port", port},
        {"log_level", "info"},
        {"json_log_enable", true},
        {"tls",
         {{"server_cert", pki.serverCert.string()},
          {"server_key", pki.serverKey.string()},
          {"ca_file", pki.deviceCA.string()}}},
        {"records", {{"V", boost::json::array{"logger"}}}},
    };
    WriteFile(dir / "config.json", boost::json::serialize(cfg));
  }

  void Start() {
    process = std::make_unique<Process>(
        std::vector<std::string>{std::string(LUMATRACE_BINARY_DIR) + "/lumatrace", "-config",
                                 (dir / "config.json").string()},
        std::vector<std::string>{}, dir / "stdout", dir / "stderr");
  }

  bool WaitListening() {
    return WaitFor([&] { return !process->Running() || canConnect(port); }, milliseconds(10000)) &&
           process->Running();
  }

  std::string Log() const { return ReadFile(dir / "stderr"); }

  clients::device::ClientOptions Vehicle() const {
    clients::device::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.certFile = pki.vehicleCert.string();
    o.keyFile = pki.vehicleKey.string();
    o.caFile = pki.serverCA.string();
    o.serverName = "localhost";
    return o;
  }

  TempDir dir;
  TestPKI pki;
  uint16_t port;
  std::unique_ptr<Process> process;
};

TEST(ServerBinary, VehicleRecordIsAcknowledgedAndLogged) {
  ServerBinary server;
  server.Start();
  ASSERT_TRUE(server.WaitListening()) << server.Log();

  auto status = clients::device::SyncClient::Request(server.Vehicle(), "GET", "/status");
  ASSERT_TRUE(status.ok()) << status.err.message();
  EXPECT_EQ(status.value.body, "mtls ok");

  clients::device::SyncClient c;
  ASSERT_FALSE(c.Connect(server.Vehicle()));
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-bin")));
  auto frame = c.Receive(milliseconds(5000));
  ASSERT_TRUE(frame.ok()) << frame.err.message();
  auto reply = clients::device::DecodeReply(frame.value.data);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.kind, clients::device::Reply::Kind::kAck);
  EXPECT_EQ(reply.value.txid, "tx-bin");
  EXPECT_EQ(reply.value.topic, "V");
  EXPECT_TRUE(WaitFor([&] { return server.Log().find("\"record_payload\"") != std::string::npos; },
                      milliseconds(3000)))
      << server.Log();
  c.Close();
}

TEST(ServerBinary, ListenAddressInUseClosesProducersAndStops) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);

  ServerBinary server(ntohs(addr.sin_port));
  server.Start();
  auto status = server.process->WaitExit(milliseconds(10000));
  close(holder);
  ASSERT_TRUE(status.has_value()) << "server still running";
  EXPECT_NE(*status, 0);
  std::string log = server.Log();
  size_t closing = log.find("\"attempting_to_close\"");
  size_t stopped = log.find("\"stopped_server\"");
  ASSERT_NE(closing, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(closing, stopped);
  EXPECT_NE(log.find("\"dispatcher\":\"logger\""), std::string::npos) << log;
  EXPECT_NE(log.find("address already in use", stopped), std::string::npos) << log;
}

}  // namespace
}  // namespace lumatrace::testing
