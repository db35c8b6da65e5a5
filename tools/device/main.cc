// lumatrace-device: a simulated device and a load generator for the
// vehicle-facing server.
//
// Simulator mode connects once, sends records and prints every reply. Load
// mode opens many connections, keeps a window of messages in flight on each
// and reports throughput and acknowledgement latency. Both are bounded in
// time and count, and target only loopback unless --allow-remote is given.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "clients/device/client.h"
#include "clients/device/messages.h"

namespace {

namespace asio = boost::asio;
namespace dev = lumatrace::clients::device;
using Clock = std::chrono::steady_clock;
using lumatrace::Error;
using lumatrace::Result;

constexpr int64_t kMaxCount = 100'000'000;
constexpr int64_t kMaxDurationSeconds = 3600;
constexpr int64_t kMaxConnections = 100'000;
constexpr int64_t kMaxWindow = 10'000;
// Open-loop sending keeps going while acknowledgements lag, but never holds
// more than this many unanswered messages per connection.
constexpr int64_t kOpenLoopInFlightCap = 10'000;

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
  --timeout MS             connect, handshake and per-reply wait bound (default 5000)

Request headers:
  --txid ID                "X-TXID" header (the connection's socket id)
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
  int64_t connections = 10;
  int64_t window = 1;
  int64_t durationSeconds = 10;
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
    usageError(fmt::format("{} needs a whole number from {} to {}, got \"{}\"", flag, lo, hi, text));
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
    if (flag == "--host") o.client.host = value();
    else if (flag == "--port") o.client.port = static_cast<uint16_t>(parseInt(flag, value(), 1, 65535));
    else if (flag == "--path") o.client.path = value();
    else if (flag == "--cert") o.client.certFile = value();
    else if (flag == "--key") o.client.keyFile = value();
    else if (flag == "--chain") o.client.chainFile = value();
    else if (flag == "--ca") o.client.caFile = value();
    else if (flag == "--server-name") o.client.serverName = value();
    else if (flag == "--insecure") o.insecure = true;
    else if (flag == "--allow-remote") o.allowRemote = true;
    else if (flag == "--timeout") o.timeout = std::chrono::milliseconds(parseInt(flag, value(), 1, 600'000));
    else if (flag == "--txid") o.client.headers.emplace_back("X-TXID", value());
    else if (flag == "--network-interface") o.client.headers.emplace_back("X-Network-Interface", value());
    else if (flag == "--client-version") o.client.headers.emplace_back("Version", value());
    else if (flag == "--user-agent") o.client.headers.emplace_back("User-Agent", value());
    else if (flag == "--header") {
      std::string h = value();
      auto colon = h.find(':');
      if (colon == std::string::npos || colon == 0) usageError("--header needs NAME:VALUE");
      std::string v = h.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.client.headers.emplace_back(h.substr(0, colon), v);
    } else if (flag == "--vin") o.vin = value();
    else if (flag == "--device-type") o.deviceType = value();
    else if (flag == "--records") o.records = splitList(value());
    else if (flag == "--description") o.descriptionFile = value();
    else if (flag == "--count") o.count = parseInt(flag, value(), 1, kMaxCount);
    else if (flag == "--rate") o.rate = parseRate(flag, value());
    else if (flag == "--load") o.load = true;
    else if (flag == "--connections") o.connections = parseInt(flag, value(), 1, kMaxConnections);
    else if (flag == "--window") o.window = parseInt(flag, value(), 1, kMaxWindow);
    else if (flag == "--duration") o.durationSeconds = parseInt(flag, value(), 1, kMaxDurationSeconds);
    else if (flag == "--target-rate") o.targetRate = parseRate(flag, value());
    else if (flag == "--threads") o.threads = parseInt(flag, value(), 1, 256);
    else if (flag == "--connect-rate") o.connectRate = std::max(1.0, parseRate(flag, value()));
    else usageError("unknown option " + flag);
  }
  if (o.client.certFile.empty() || o.client.keyFile.empty()) {
    usageError("--cert and --key are required");
  }
  if (o.client.caFile.empty() && !o.insecure) usageError("--ca is required (or --insecure)");
  if (o.records.empty()) usageError("--records needs at least one record type");
  o.client.connectTimeout = o.timeout;
  o.client.handshakeTimeout = o.timeout;
  return o;
}

// A host is loopback when it is "localhost" or a loopback address literal;
// names are not resolved, so a name that happens to point at loopback still
// needs --allow-remote.
bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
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

std::string envelopeFor(const Options& o, const dev::RecordDescription& rec, std::string txid) {
  dev::EnvelopeFields f;
  f.vin = o.vin;
  f.deviceType = o.deviceType;
  f.txid = std::move(txid);
  f.topic = rec.topic;
  return dev::BuildStreamEnvelope(f, rec.payload);
}

void printReply(const dev::Frame& frame) {
  if (!frame.binary) {
    std::cout << fmt::format("text {}\n", frame.data);
    return;
  }
  auto reply = dev::DecodeReply(frame.data);
  if (!reply.ok()) {
    std::cout << fmt::format("unreadable reply ({} bytes): {}\n", frame.data.size(),
                             reply.err.message());
  } else if (reply.value.kind == dev::Reply::Kind::kAck) {
    std::cout << fmt::format("ack txid={} topic={}\n", reply.value.txid, reply.value.topic);
  } else if (reply.value.kind == dev::Reply::Kind::kError) {
    std::cout << fmt::format("error txid={} text=\"{}\"\n", reply.value.txid, reply.value.text);
  } else {
    std::cout << fmt::format("reply of type {} txid={} topic={}\n", reply.value.messageType,
                             reply.value.txid, reply.value.topic);
  }
  std::cout.flush();
}

int runSimulator(Options& o, const dev::DeviceDescription& desc) {
  const int64_t count = o.count.value_or(1);
  dev::SyncClient client;
  if (Error err = client.Connect(o.client)) {
    std::cerr << "connect: " << err.message() << "\n";
    return 1;
  }
  std::cout << fmt::format("connected to {}:{} as {}.{}\n", o.client.host, o.client.port,
                           o.deviceType, o.vin);
  const std::string prefix = fmt::format("{}-{}", o.vin, nowSeconds());
  int64_t acked = 0;
  const auto interval = o.rate > 0 ? std::chrono::duration<double>(1.0 / o.rate)
                                   : std::chrono::duration<double>(0);
  auto next = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    const auto& rec = desc.records[static_cast<size_t>(i) % desc.records.size()];
    if (Error err = client.SendBinary(envelopeFor(o, rec, fmt::format("{}-{}", prefix, i)))) {
      std::cerr << "send: " << err.message() << "\n";
      return 1;
    }
    auto frame = client.Receive(o.timeout);
    if (!frame.ok()) {
      std::cerr << "receive: " << frame.err.message() << "\n";
      return 1;
    }
    printReply(frame.value);
    if (frame.value.binary) {
      auto reply = dev::DecodeReply(frame.value.data);
      if (reply.ok() && reply.value.kind == dev::Reply::Kind::kAck) ++acked;
    }
    if (interval.count() > 0) {
      next += std::chrono::duration_cast<Clock::duration>(interval);
      std::this_thread::sleep_until(next);
    }
  }
  client.Close();
  std::cout << fmt::format("sent {} acknowledged {}\n", count, acked);
  return acked == count ? 0 : 1;
}

// ---- load mode ----

struct ThreadStats {
  int64_t established = 0;
  int64_t failed = 0;
  std::string firstError;
  int64_t sent = 0;
  int64_t acks = 0;
  int64_t errorReplies = 0;
  int64_t skipped = 0;  // open loop: sends dropped at the in-flight cap
  std::vector<uint32_t> latencyMicros;
  Clock::time_point firstSend = Clock::time_point::max();
  Clock::time_point lastAck{};
};

struct LoadShared {
  const Options* options = nullptr;
  const dev::DeviceDescription* desc = nullptr;
  std::shared_ptr<asio::ssl::context> tls;
  Clock::time_point start;
  Clock::time_point sendUntil;
  Clock::time_point hardStop;
};

struct ConnState {
  std::unordered_map<std::string, Clock::time_point> pending;
  asio::steady_timer wake;
  bool sending = true;
  explicit ConnState(asio::any_io_executor ex) : wake(ex) {}
};

asio::awaitable<void> receiveLoop(std::shared_ptr<dev::Connection> conn,
                                  std::shared_ptr<ConnState> st, const LoadShared& sh,
                                  ThreadStats& stats) {
  for (;;) {
    if (Clock::now() >= sh.hardStop) break;
    if (!st->sending && st->pending.empty()) break;
    auto frame = co_await conn->Receive(std::chrono::milliseconds(200));
    if (!frame.ok()) {
      if (frame.err.As<dev::ReceiveTimeout>()) continue;
      break;
    }
    auto reply = dev::DecodeReply(frame.value.data);
    if (!reply.ok()) continue;
    auto it = st->pending.find(reply.value.txid);
    if (it == st->pending.end()) continue;
    const auto now = Clock::now();
    if (reply.value.kind == dev::Reply::Kind::kAck) {
      ++stats.acks;
      stats.lastAck = now;
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count();
      stats.latencyMicros.push_back(static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)));
    } else {
      ++stats.errorReplies;
    }
    st->pending.erase(it);
    st->wake.cancel();
  }
  st->sending = false;
  st->wake.cancel();
}

asio::awaitable<void> sendLoop(std::shared_ptr<dev::Connection> conn,
                               std::shared_ptr<ConnState> st, const LoadShared& sh,
                               ThreadStats& stats, int64_t index, double perConnRate) {
  const Options& o = *sh.options;
  const int64_t limit = o.count.value_or(kMaxCount);
  const bool openLoop = perConnRate > 0;
  const auto interval = openLoop ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / perConnRate))
                                 : Clock::duration::zero();
  auto next = Clock::now();
  for (int64_t i = 0; i < limit && st->sending; ++i) {
    if (openLoop) {
      if (next > Clock::now()) {
        st->wake.expires_at(next);
        co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (Clock::now() >= sh.sendUntil || !st->sending) break;
      const auto scheduled = next;
      next += interval;
      if (static_cast<int64_t>(st->pending.size()) >= kOpenLoopInFlightCap) {
        ++stats.skipped;
        continue;
      }
      const auto& rec = sh.desc->records[static_cast<size_t>(i) % sh.desc->records.size()];
      std::string txid = fmt::format("{}-{}", index, i);
      std::string env = envelopeFor(o, rec, txid);
      // Latency counts from the scheduled time, so a stalled server shows up
      // in the figures instead of slowing the sender down.
      st->pending.emplace(std::move(txid), scheduled);
      stats.firstSend = std::min(stats.firstSend, Clock::now());
      if (Error err = co_await conn->SendBinary(env)) break;
      ++stats.sent;
    } else {
      while (st->sending && static_cast<int64_t>(st->pending.size()) >= o.window &&
             Clock::now() < sh.hardStop) {
        st->wake.expires_at(sh.hardStop);
        co_await st->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (Clock::now() >= sh.sendUntil || !st->sending) break;
      const auto& rec = sh.desc->records[static_cast<size_t>(i) % sh.desc->records.size()];
      std::string txid = fmt::format("{}-{}", index, i);
      std::string env = envelopeFor(o, rec, txid);
      st->pending.emplace(std::move(txid), Clock::now());
      stats.firstSend = std::min(stats.firstSend, Clock::now());
      if (Error err = co_await conn->SendBinary(env)) break;
      ++stats.sent;
    }
  }
  st->sending = false;
}

asio::awaitable<void> runConnection(const LoadShared& sh, ThreadStats& stats, int64_t index,
                                    double perConnRate) {
  auto ex = co_await asio::this_coro::executor;
  const Options& o = *sh.options;
  // Stagger the handshakes so that the server's accept path is measured at
  // the chosen rate rather than flooded at once.
  asio::steady_timer delay(ex);
  delay.expires_at(sh.start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(index / o.connectRate)));
  co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));

  auto res = co_await dev::Connection::Connect(ex, o.client, sh.tls);
  if (!res.ok()) {
    ++stats.failed;
    if (stats.firstError.empty()) stats.firstError = res.err.message();
    co_return;
  }
  ++stats.established;
  auto conn = res.value;
  auto st = std::make_shared<ConnState>(ex);
  asio::co_spawn(ex, receiveLoop(conn, st, sh, stats), asio::detached);
  co_await sendLoop(conn, st, sh, stats, index, perConnRate);
  // Wait for outstanding replies, bounded by the hard stop.
  while (!st->pending.empty() && Clock::now() < sh.hardStop) {
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_await conn->Close(std::chrono::milliseconds(500));
}

double percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)] / 1000.0;
}

int runLoad(Options& o, const dev::DeviceDescription& desc) {
  auto tls = dev::MakeTLSContext(o.client);
  if (!tls.ok()) {
    std::cerr << tls.err.message() << "\n";
    return 1;
  }
  LoadShared sh;
  sh.options = &o;
  sh.desc = &desc;
  sh.tls = tls.value;
  sh.start = Clock::now();
  const auto connectSpan = std::chrono::duration<double>(o.connections / o.connectRate);
  sh.sendUntil = sh.start + std::chrono::duration_cast<Clock::duration>(connectSpan) +
                 std::chrono::seconds(o.durationSeconds);
  sh.hardStop = sh.sendUntil + o.timeout + std::chrono::seconds(2);
  const double perConnRate = o.targetRate > 0 ? o.targetRate / o.connections : 0;

  const size_t nthreads = static_cast<size_t>(std::min(o.threads, o.connections));
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<ThreadStats> stats(nthreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nthreads; ++t) iocs.push_back(std::make_unique<asio::io_context>(1));
  for (int64_t c = 0; c < o.connections; ++c) {
    size_t t = static_cast<size_t>(c) % nthreads;
    asio::co_spawn(*iocs[t], runConnection(sh, stats[t], c, perConnRate), asio::detached);
  }
  std::cerr << fmt::format("load: {} connections, window {}, {} s{}, {} thread(s)\n",
                           o.connections, o.window, o.durationSeconds,
                           perConnRate > 0 ? fmt::format(", open loop {}/s", o.targetRate) : "",
                           nthreads);
  for (size_t t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] {
      iocs[t]->run_until(sh.hardStop + std::chrono::seconds(3));
    });
  }
  for (auto& th : threads) th.join();

  ThreadStats total;
  Clock::time_point lastAck = sh.start;
  Clock::time_point firstSend = Clock::time_point::max();
  for (auto& s : stats) {
    total.established += s.established;
    total.failed += s.failed;
    if (total.firstError.empty()) total.firstError = s.firstError;
    total.sent += s.sent;
    total.acks += s.acks;
    total.errorReplies += s.errorReplies;
    total.skipped += s.skipped;
    total.latencyMicros.insert(total.latencyMicros.end(), s.latencyMicros.begin(),
                               s.latencyMicros.end());
    lastAck = std::max(lastAck, s.lastAck);
    firstSend = std::min(firstSend, s.firstSend);
  }
  std::sort(total.latencyMicros.begin(), total.latencyMicros.end());
  // Throughput from the first send to the last acknowledgement.
  const double seconds =
      firstSend < lastAck ? std::chrono::duration<double>(lastAck - firstSend).count() : 1.0;
  std::cout << fmt::format("connections established: {} of {}\n", total.established,
                           o.connections);
  if (total.failed > 0) {
    std::cout << fmt::format("connections failed: {} (first: {})\n", total.failed,
                             total.firstError);
  }
  std::cout << fmt::format("messages sent: {}  acks: {}  error replies: {}", total.sent,
                           total.acks, total.errorReplies);
  if (total.skipped > 0) std::cout << fmt::format("  skipped at in-flight cap: {}", total.skipped);
  std::cout << "\n";
  std::cout << fmt::format("acks/s: {:.0f}\n", static_cast<double>(total.acks) / seconds);
  std::cout << fmt::format(
      "latency ms: p50 {:.3f}  p99 {:.3f}  p99.9 {:.3f}  max {:.3f}\n",
      percentile(total.latencyMicros, 0.50), percentile(total.latencyMicros, 0.99),
      percentile(total.latencyMicros, 0.999),
      total.latencyMicros.empty() ? 0.0 : total.latencyMicros.back() / 1000.0);
  return total.failed == 0 && total.acks == total.sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (!o.allowRemote && !isLoopback(o.client.host)) {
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
