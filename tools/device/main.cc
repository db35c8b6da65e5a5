// lumatrace-device: a simulated device and a load generator for the
// vehicle-facing server.
//
// Simulator mode connects once, sends records and prints every reply. Load
// mode opens many connections, keeps a window of messages in flight on each
// and reports throughput and acknowledgement latency; with --mqtt it loads
// an MQTT broker the same way, so the two can be compared. Both are bounded in
// time and count, and target only loopback unless --allow-remote is given.

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/client.h"
#include "device/load.h"
#include "device/messages.h"
#include "device/simulator.h"

namespace {

namespace dev = lumatrace::clients::device;
using lumatrace::Error;
using lumatrace::Result;

constexpr int64_t kMaxCount = 100'000'000;
constexpr int64_t kMaxDurationSeconds = 3600;
constexpr int64_t kMaxConnections = 100'000;
constexpr int64_t kMaxWindow = 10'000;

constexpr const char* kUsage = R"(lumatrace-device: simulated device and load generator

Usage:
  lumatrace-device [options]            simulator: send records, print replies
  lumatrace-device --load [options]     load: many connections, report figures

Connection:
  --host HOST              server host (default 127.0.0.1)
  --port PORT              server port (default 8443)
  --path PATH              WebSocket path (default /)
  --cert FILE              client certificate (PEM; leaf, optionally followed by its chain)
  --key FILE               client private key (PEM)
  --chain FILE             further intermediate certificates (PEM), optional
  --ca FILE                authorities the server certificate must chain to
  --server-name NAME       name checked against the server certificate (default: host)
  --insecure               do not verify the server certificate
  --allow-remote           allow a host that is not a loopback address
  --groups LIST            key-exchange groups offered, e.g. X25519:P-256 (default: the
                           system's OpenSSL list)
  --timeout MS             connect, handshake and per-reply wait bound (default 5000)

Request headers:
  --txid UUID              "X-TXID" header: the socket id the server uses when it is a UUID
  --network-interface IF   "X-Network-Interface" header, e.g. wifi or cellular
  --client-version V       "Version" header
  --user-agent UA          "User-Agent" header
  --header NAME:VALUE      any further header; may be repeated

Device and records:
  --vin VIN                device id; default: the certificate's common name with "." as "-"
  --device-type TYPE       device type of the sender id (default vehicle_device)
  --records LIST           record types to send in turn, of V, alerts, errors (default V)
  --description FILE       JSON description: {"vin": "...", "records": [{"topic": "V",
                           "payload": <proto3 JSON of the record>}, ...]}; a record without
                           "payload" uses the built-in sample of its topic
  --count N                messages to send (simulator default 1; load: per connection,
                           default unbounded within --duration)
  --rate R                 simulator: messages per second (default 0: next after each reply)

Load mode:
  --load                   run the load generator
  --connections N          connections to open (default 10)
  --window W               messages in flight per connection (default 1)
  --duration S             seconds of sending (default 10, at most 3600)
  --target-rate R          open loop: total messages per second over all connections,
                           sent on schedule whatever the replies (default 0: closed loop)
  --threads T              I/O threads of the generator (default 1)
  --connect-rate R         new connections per second (default 500)
  --idle                   open the connections and hold them without sending until the
                           duration ends (for the server's memory per idle connection)
  --warmup S               count only messages due S seconds after every connection should
                           be open (connections / connect rate); the earlier ones are sent
                           but left out of the figures, and --duration starts from there
  --mqtt                   speak MQTT 3.1.1 over mutual TLS instead (to an MQTT broker, for
                           comparison): each record's protobuf payload is published at QoS 1
                           and the broker's PUBACK counts as its acknowledgement
  --mqtt-topic-prefix P    MQTT topics are P/<vin>/<record type> (default vehicles)

  -h, --help               this text

Replies are printed as
  ack txid=<txid> topic=<topic>
  error txid=<txid> text="<error text>"
The exit status is 0 when every message was acknowledged, 1 otherwise, 2 for usage errors.
)";

struct Options {
  dev::ClientOptions client;
  bool insecure = false;
  bool allowRemote = false;
  std::chrono::milliseconds timeout{5000};
  std::string vin;
  std::string deviceType = "vehicle_device";
  std::vector<std::string> records{"V"};
  std::string descriptionFile;
  std::optional<int64_t> count;
  double rate = 0;
  bool load = false;
  bool idle = false;
  bool mqtt = false;
  std::string mqttTopicPrefix = "vehicles";
  int64_t connections = 10;
  int64_t window = 1;
  int64_t durationSeconds = 10;
  std::optional<int64_t> warmupSeconds;
  double targetRate = 0;
  int64_t threads = 1;
  double connectRate = 500;
};

[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "lumatrace-device: " << message << "\n\n" << kUsage;
  std::exit(2);
}

int64_t parseInt(const std::string& flag, const std::string& text, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) {
    usageError(
        fmt::format("{} needs a whole number from {} to {}, got \"{}\"", flag, lo, hi, text));
  }
  return v;
}

double parseRate(const std::string& flag, const std::string& text) {
  try {
    size_t used = 0;
    double v = std::stod(text, &used);
    if (used == text.size() && v >= 0 && v <= 10'000'000) return v;
  } catch (const std::exception&) {
  }
  usageError(fmt::format("{} needs a number from 0 to 10000000, got \"{}\"", flag, text));
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  o.client.port = 8443;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-h" || flag == "--help" || flag == "-help") {
      std::cout << kUsage;
      std::exit(0);
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--host")
      o.client.host = value();
    else if (flag == "--port")
      o.client.port = static_cast<uint16_t>(parseInt(flag, value(), 1, 65535));
    else if (flag == "--path")
      o.client.path = value();
    else if (flag == "--cert")
      o.client.certFile = value();
    else if (flag == "--key")
      o.client.keyFile = value();
    else if (flag == "--chain")
      o.client.chainFile = value();
    else if (flag == "--ca")
      o.client.caFile = value();
    else if (flag == "--server-name")
      o.client.serverName = value();
    else if (flag == "--groups")
      o.client.groups = value();
    else if (flag == "--insecure")
      o.insecure = true;
    else if (flag == "--allow-remote")
      o.allowRemote = true;
    else if (flag == "--timeout")
      o.timeout = std::chrono::milliseconds(parseInt(flag, value(), 1, 600'000));
    else if (flag == "--txid")
      o.client.headers.emplace_back("X-TXID", value());
    else if (flag == "--network-interface")
      o.client.headers.emplace_back("X-Network-Interface", value());
    else if (flag == "--client-version")
      o.client.headers.emplace_back("Version", value());
    else if (flag == "--user-agent")
      o.client.headers.emplace_back("User-Agent", value());
    else if (flag == "--header") {
      std::string h = value();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) usageError("--header needs NAME:VALUE");
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.client.headers.emplace_back(h.substr(0, colon), v);
    } else if (flag == "--vin")
      o.vin = value();
    else if (flag == "--device-type")
      o.deviceType = value();
    else if (flag == "--records")
      o.records = splitList(value());
    else if (flag == "--description")
      o.descriptionFile = value();
    else if (flag == "--count")
      o.count = parseInt(flag, value(), 1, kMaxCount);
    else if (flag == "--rate")
      o.rate = parseRate(flag, value());
    else if (flag == "--load")
      o.load = true;
    else if (flag == "--idle")
      o.idle = true;
    else if (flag == "--warmup")
      o.warmupSeconds = parseInt(flag, value(), 0, kMaxDurationSeconds);
    else if (flag == "--mqtt")
      o.mqtt = true;
    else if (flag == "--mqtt-topic-prefix")
      o.mqttTopicPrefix = value();
    else if (flag == "--connections")
      o.connections = parseInt(flag, value(), 1, kMaxConnections);
    else if (flag == "--window")
      o.window = parseInt(flag, value(), 1, kMaxWindow);
    else if (flag == "--duration")
      o.durationSeconds = parseInt(flag, value(), 1, kMaxDurationSeconds);
    else if (flag == "--target-rate")
      o.targetRate = parseRate(flag, value());
    else if (flag == "--threads")
      o.threads = parseInt(flag, value(), 1, 256);
    else if (flag == "--connect-rate")
      o.connectRate = std::max(1.0, parseRate(flag, value()));
    else
      usageError("unknown option " + flag);
  }
  if (o.client.certFile.empty() || o.client.keyFile.empty()) {
    usageError("--cert and --key are required");
  }
  if (o.client.caFile.empty() && !o.insecure) usageError("--ca is required (or --insecure)");
  if (o.records.empty()) usageError("--records needs at least one record type");
  if (o.mqtt && !o.load) usageError("--mqtt is a mode of --load");
  if (o.mqttTopicPrefix.empty()) usageError("--mqtt-topic-prefix needs a value");
  o.client.connectTimeout = o.timeout;
  o.client.handshakeTimeout = o.timeout;
  return o;
}

// The device id the server derives from the certificate: the subject common
// name with "." replaced by "-".
Result<std::string> vinFromCertificate(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return {{}, Error::Format("cannot open {}", file)};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {{}, Error::Format("{} holds no PEM certificate", file)};
  char cn[256] = {0};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  X509_free(cert);
  if (n <= 0) return {{}, Error::Format("the certificate in {} has no common name", file)};
  std::string vin(cn, static_cast<size_t>(n));
  std::replace(vin.begin(), vin.end(), '.', '-');
  return {vin, {}};
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The records to send, in turn.
Result<dev::DeviceDescription> loadRecords(Options& o) {
  dev::DeviceDescription desc;
  if (!o.descriptionFile.empty()) {
    std::ifstream in(o.descriptionFile);
    if (!in) return {{}, Error::Format("cannot read {}", o.descriptionFile)};
    std::stringstream ss;
    ss << in.rdbuf();
    auto parsed = dev::ParseDescription(ss.str(), nowSeconds());
    if (!parsed.ok()) return parsed;
    desc = std::move(parsed.value);
    if (desc.records.empty()) return {{}, Error("the description lists no records")};
  }
  if (o.vin.empty()) o.vin = desc.vin;
  if (o.vin.empty()) {
    auto vin = vinFromCertificate(o.client.certFile);
    if (!vin.ok()) return {{}, vin.err};
    o.vin = vin.value;
  }
  if (o.descriptionFile.empty()) {
    for (const auto& topic : o.records) {
      auto payload = dev::SamplePayload(topic, o.vin, nowSeconds());
      if (!payload.ok()) return {{}, payload.err};
      desc.records.push_back({topic, std::move(payload.value)});
    }
  }
  desc.vin = o.vin;
  return {std::move(desc), {}};
}

int runSimulator(const Options& o, const dev::DeviceDescription& desc) {
  dev::SimulatorOptions so;
  so.client = o.client;
  so.vin = o.vin;
  so.deviceType = o.deviceType;
  so.records = desc.records;
  so.count = o.count.value_or(1);
  so.rate = o.rate;
  so.replyTimeout = o.timeout;
  auto res = dev::RunSimulator(so, std::cout);
  std::cout << fmt::format("sent {} acknowledged {}\n", res.value.sent, res.value.acks);
  if (!res.ok()) {
    std::cerr << "lumatrace-device: " << res.err.message() << "\n";
    return 1;
  }
  return res.value.acks == so.count ? 0 : 1;
}

int runLoad(const Options& o, const dev::DeviceDescription& desc) {
  dev::LoadOptions lo;
  lo.client = o.client;
  lo.vin = o.vin;
  lo.deviceType = o.deviceType;
  lo.records = desc.records;
  lo.connections = o.connections;
  lo.window = o.window;
  lo.duration = std::chrono::seconds(o.durationSeconds);
  lo.countPerConnection = o.count;
  lo.targetRate = o.targetRate;
  lo.threads = o.threads;
  lo.connectRate = o.connectRate;
  lo.drainTimeout = o.timeout;
  lo.idle = o.idle;
  if (o.warmupSeconds) lo.warmup = std::chrono::seconds(*o.warmupSeconds);
  if (o.mqtt) {
    lo.protocol = dev::LoadProtocol::kMqtt;
    lo.mqttTopicPrefix = o.mqttTopicPrefix;
  }
  std::cerr << fmt::format("load{}: {} connections, window {}, {} s{}, {} thread(s)\n",
                           o.mqtt ? " (mqtt)" : "", o.connections, o.window, o.durationSeconds,
                           o.targetRate > 0 ? fmt::format(", open loop {}/s", o.targetRate) : "",
                           std::min(o.threads, o.connections));
  auto res = dev::RunLoad(lo);
  if (!res.ok()) {
    std::cerr << "lumatrace-device: " << res.err.message() << "\n";
    return 1;
  }
  const dev::LoadReport& r = res.value;
  std::cout << fmt::format("connections established: {} of {}\n", r.established, o.connections);
  if (r.failed > 0) {
    std::cout << fmt::format("connections failed: {} (first: {})\n", r.failed, r.firstError);
  }
  std::cout << fmt::format("messages sent: {}  acks: {}  error replies: {}", r.sent, r.acks,
                           r.errorReplies);
  if (r.skipped > 0) std::cout << fmt::format("  skipped at in-flight cap: {}", r.skipped);
  std::cout << "\n";
  std::cout << fmt::format("acks/s: {:.0f} over {:.2f} s\n", r.acksPerSecond, r.seconds);
  std::cout << fmt::format("latency ms: p50 {:.3f}  p99 {:.3f}  p99.9 {:.3f}  max {:.3f}\n",
                           r.p50Ms, r.p99Ms, r.p999Ms, r.maxMs);
  return r.failed == 0 && r.acks == r.sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (!o.allowRemote && !dev::IsLoopbackHost(o.client.host)) {
    std::cerr << fmt::format(
        "lumatrace-device: refusing non-loopback host \"{}\"; pass --allow-remote to target it\n",
        o.client.host);
    return 2;
  }
  if (o.insecure) o.client.caFile.clear();
  auto desc = loadRecords(o);
  if (!desc.ok()) {
    std::cerr << "lumatrace-device: " << desc.err.message() << "\n";
    return 2;
  }
  return o.load ? runLoad(o, desc.value) : runSimulator(o, desc.value);
}
