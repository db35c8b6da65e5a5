// A real broker for the tests of MQTT clients (the MQTT back-end, the load
// tool's MQTT mode), a subscriber that records what arrives, and a broker
// that accepts connections but never confirms a delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace lumatrace::testing {

struct BrokerOptions {
  bool tls = false;
  // With tls: clients must present a certificate of the broker's authority
  // (clientCertFile / clientKeyFile hold one).
  bool requireClientCertificate = false;
  // With a user name, anonymous clients are refused.
  std::string username;
  std::string password;
};

// mosquitto on 127.0.0.1 and a free port, with its files in a temporary
// directory; stopped by PID.
class Mosquitto {
 public:
  explicit Mosquitto(BrokerOptions options = {});
  ~Mosquitto();

  // Starts the broker (again, on the same port after Stop); false when it
  // does not accept connections within a few seconds.
  bool Start();
  void Stop();

  uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:port" or "ssl://localhost:port".
  std::string url() const;
  // The authority that signed the TLS broker's certificate (PEM file).
  std::filesystem::path caFile() const { return dir_ / "ca.pem"; }
  // A client certificate and key issued by that authority.
  std::filesystem::path clientCertFile() const { return dir_ / "client.pem"; }
  std::filesystem::path clientKeyFile() const { return dir_ / "client.key"; }
  const BrokerOptions& options() const { return options_; }
  std::string log() const;

 private:
  void writeConfig();

  BrokerOptions options_;
  TempDir dir_;
  uint16_t port_;
  // The configuration after the listener line.
  std::string settings_;
  bool started_ = false;
  std::unique_ptr<Process> process_;
};

struct Received {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// mosquitto_sub subscribed to one filter at QoS 2, recording each message
// with the QoS and retain flag it arrived with. Payloads must be one line,
// unless `hex`, which records each payload as lowercase hexadecimal. On a
// TLS broker it connects over TLS, with the client certificate when the
// broker requires one.
class Subscriber {
 public:
  Subscriber(const Mosquitto& broker, const std::string& filter, bool hex = false);
  ~Subscriber();

  std::vector<Received> Messages() const;
  // Waits (bounded) until at least `count` messages arrived.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The payload of the last message on `topic`, if any arrived.
  std::optional<std::string> Last(const std::string& topic) const;

 private:
  TempDir dir_;
  std::filesystem::path output_;
  std::unique_ptr<Process> process_;
};

// Accepts MQTT connections on loopback, answers CONNECT with a successful
// CONNACK and then reads and ignores everything: no publish is ever
// confirmed.
class SilentBroker {
 public:
  SilentBroker();
  ~SilentBroker();
  uint16_t port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int publishesSeen() const { return publishes_.load(); }

 private:
  void run();
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> publishes_{0};
  std::thread thread_;
};

}  // namespace lumatrace::testing
