#include "device/load.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <thread>
#include <unordered_map>

#include "device/mqtt.h"

namespace lumatrace::clients::device {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kUnboundedCount = 1'000'000'000;
// Open-loop sending keeps going while acknowledgements lag, but never holds
// more than this many unanswered messages per connection.
constexpr size_t kOpenLoopInFlightCap = 10'000;
// MQTT packet identifiers are 16 bits, and no two messages in flight on one
// connection may share one.
constexpr int64_t kMqttMaxWindow = 60'000;
static_assert(kOpenLoopInFlightCap < kMqttMaxWindow);

// Per I/O thread; only that thread's connections touch it.
struct ThreadStats : LoadCounts {
  std::vector<uint32_t> latencyMicros;
  Clock::time_point firstSend = Clock::time_point::max();
  Clock::time_point lastAck{};
};

struct Shared {
  const LoadOptions* options = nullptr;
  std::shared_ptr<asio::ssl::context> tls;
  Clock::time_point start;
  Clock::time_point countFrom;  // messages due earlier are not counted
  Clock::time_point sendUntil;
  Clock::time_point hardStop;
  double perConnRate = 0;
};

using Pending = std::unordered_map<std::string, Clock::time_point>;  // key -> counted-from time

struct ConnState {
  explicit ConnState(asio::any_io_executor ex) : wake(ex) {}
  Pending pending;
  asio::steady_timer wake;  // cancelled on each reply and when the reader ends
  bool sending = true;
  bool readerDone = false;
};

std::string envelopeFor(const LoadOptions& o, const RecordDescription& rec, std::string txid) {
  EnvelopeFields f;
  f.vin = o.vin;
  f.deviceType = o.deviceType;
  f.txid = std::move(txid);
  f.topic = rec.topic;
  return BuildStreamEnvelope(f, rec.payload);
}

// An answer to one message: the key it was sent under, and whether it was
// an acknowledgement or an error reply. An empty key is something that
// answers no message of ours.
struct Answer {
  std::string key;
  bool ack = true;
};

// One connection of the run, whatever it speaks. The send and receive loops
// share it on one I/O thread.
class Link {
 public:
  virtual ~Link() = default;
  // The key under which the answer to message `seq` will come back; never
  // one that is still pending.
  virtual std::string KeyFor(int64_t seq, const Pending& pending) = 0;
  virtual asio::awaitable<Error> Send(const std::string& key, size_t record) = 0;
  // The next answer, or ReceiveTimeout, or the end of the connection.
  virtual asio::awaitable<Result<Answer>> Next(std::chrono::milliseconds timeout) = 0;
  virtual asio::awaitable<void> Close() = 0;
};

class WebSocketLink : public Link {
 public:
  WebSocketLink(std::shared_ptr<Connection> conn, const LoadOptions& o, int64_t index)
      : conn_(std::move(conn)), o_(o), prefix_(std::to_string(index) + "-") {}

  std::string KeyFor(int64_t seq, const Pending&) override { return prefix_ + std::to_string(seq); }
  asio::awaitable<Error> Send(const std::string& key, size_t record) override {
    const std::string env = envelopeFor(o_, o_.records[record], key);
    co_return co_await conn_->SendBinary(env);
  }
  asio::awaitable<Result<Answer>> Next(std::chrono::milliseconds timeout) override {
    auto frame = co_await conn_->Receive(timeout);
    if (!frame.ok()) co_return Result<Answer>{{}, frame.err};
    auto reply = DecodeReply(frame.value.data);
    if (!reply.ok()) co_return Result<Answer>{{}, {}};
    co_return Result<Answer>{{std::move(reply.value.txid), reply.value.kind == Reply::Kind::kAck},
                             {}};
  }
  asio::awaitable<void> Close() override { co_await conn_->Close(std::chrono::milliseconds(500)); }

 private:
  std::shared_ptr<Connection> conn_;
  const LoadOptions& o_;
  std::string prefix_;
};

// The record's protobuf payload as a QoS 1 PUBLISH; the broker's PUBACK
// carries the packet identifier, which is the key.
class MqttLink : public Link {
 public:
  MqttLink(std::shared_ptr<mqtt::Connection> conn, const LoadOptions& o) : conn_(std::move(conn)) {
    for (const auto& rec : o.records) {
      topics_.push_back(o.mqttTopicPrefix + "/" + o.vin + "/" + rec.topic);
      payloads_.push_back(&rec.payload);
    }
  }

  std::string KeyFor(int64_t, const Pending& pending) override {
    // Identifiers go round from 1 to 65535; one whose PUBACK is still due is
    // skipped. In-flight messages are capped well below 65535, so a free one
    // is always found.
    for (;;) {
      next_ = next_ == 65535 ? 1 : static_cast<uint16_t>(next_ + 1);
      std::string key = std::to_string(next_);
      if (!pending.contains(key)) return key;
    }
  }
  asio::awaitable<Error> Send(const std::string& key, size_t record) override {
    uint16_t id = 0;
    std::from_chars(key.data(), key.data() + key.size(), id);
    co_return co_await conn_->Publish(topics_[record], id, *payloads_[record]);
  }
  asio::awaitable<Result<Answer>> Next(std::chrono::milliseconds timeout) override {
    auto id = co_await conn_->ReceiveAck(timeout);
    if (!id.ok()) co_return Result<Answer>{{}, id.err};
    co_return Result<Answer>{{std::to_string(id.value), true}, {}};
  }
  asio::awaitable<void> Close() override { co_await conn_->Close(std::chrono::milliseconds(500)); }

 private:
  std::shared_ptr<mqtt::Connection> conn_;
  std::vector<std::string> topics_;
  std::vector<const std::string*> payloads_;
  uint16_t next_ = 0;
};

asio::awaitable<void> receiveLoop(std::shared_ptr<Link> link, std::shared_ptr<ConnState> st,
                                  const Shared& sh, ThreadStats& stats) {
  while (Clock::now() < sh.hardStop && (st->sending || !st->pending.empty())) {
    auto answer = co_await link->Next(std::chrono::milliseconds(200));
    if (!answer.ok()) {
      if (answer.err.As<ReceiveTimeout>()) continue;
      break;
    }
    auto it = st->pending.find(answer.value.key);
    if (it == st->pending.end()) continue;
    const auto now = Clock::now();
    if (it->second < sh.countFrom) {
      // A warm-up message: answered, not counted.
    } else if (answer.value.ack) {
      ++stats.acks;
      stats.lastAck = now;
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(now - it->second).count();
      stats.latencyMicros.push_back(static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)));
    } else {
      ++stats.errorReplies;
    }
    st->pending.erase(it);
    st->wake.cancel();
  }
  st->sending = false;
  st->readerDone = true;
  st->wake.cancel();
}

asio::awaitable<void> sendLoop(std::shared_ptr<Link> link, std::shared_ptr<ConnState> st,
                               const Shared& sh, ThreadStats& stats) {
  const LoadOptions& o = *sh.options;
  if (o.idle) {
    while (st->sending && Clock::now() < sh.sendUntil) {
      st->wake.expires_at(sh.sendUntil);
      co_await st->wake.async_wait(kTuple);
    }
    st->sending = false;
    co_return;
  }
  const int64_t limit = o.countPerConnection.value_or(kUnboundedCount);
  const bool openLoop = sh.perConnRate > 0;
  const auto interval = openLoop ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(1.0 / sh.perConnRate))
                                 : Clock::duration::zero();
  auto next = Clock::now();
  for (int64_t i = 0; i < limit && st->sending; ++i) {
    Clock::time_point countedFrom;
    if (openLoop) {
      if (next > Clock::now()) {
        st->wake.expires_at(next);
        co_await st->wake.async_wait(kTuple);
        // Woken early by a reply: keep to the schedule.
        while (st->sending && Clock::now() < next) {
          st->wake.expires_at(next);
          co_await st->wake.async_wait(kTuple);
        }
      }
      if (Clock::now() >= sh.sendUntil || !st->sending) break;
      // Latency counts from the scheduled time, so a stalled server shows
      // in the figures instead of slowing the sender down.
      countedFrom = next;
      next += interval;
      if (st->pending.size() >= kOpenLoopInFlightCap) {
        if (countedFrom >= sh.countFrom) ++stats.skipped;
        continue;
      }
    } else {
      while (st->sending && static_cast<int64_t>(st->pending.size()) >= o.window &&
             Clock::now() < sh.hardStop) {
        st->wake.expires_at(sh.hardStop);
        co_await st->wake.async_wait(kTuple);
      }
      if (Clock::now() >= sh.sendUntil || !st->sending) break;
      countedFrom = Clock::now();
    }
    const size_t record = static_cast<size_t>(i) % o.records.size();
    std::string key = link->KeyFor(i, st->pending);
    // Entered before the send: the answer may be read before the send's
    // completion resumes this loop.
    st->pending.emplace(key, countedFrom);
    const bool counted = countedFrom >= sh.countFrom;
    if (counted) stats.firstSend = std::min(stats.firstSend, Clock::now());
    if (Error err = co_await link->Send(key, record)) {
      st->pending.erase(key);
      break;
    }
    if (counted) ++stats.sent;
  }
  st->sending = false;
}

// Connects over the chosen protocol; an error for a refused or failed
// connection.
asio::awaitable<Result<std::shared_ptr<Link>>> connectLink(asio::any_io_executor ex,
                                                           const Shared& sh, int64_t index) {
  const LoadOptions& o = *sh.options;
  using Out = Result<std::shared_ptr<Link>>;
  if (o.protocol == LoadProtocol::kMqtt) {
    // Unique per process and connection: a broker drops the older of two
    // clients with one identifier.
    std::string clientId = fmt::format("lumatrace-load-{}-{}", ::getpid(), index);
    auto res = co_await mqtt::Connection::Connect(ex, o.client, sh.tls, std::move(clientId));
    if (!res.ok()) co_return Out{nullptr, res.err};
    co_return Out{std::make_shared<MqttLink>(std::move(res.value), o), {}};
  }
  auto res = co_await Connection::Connect(ex, o.client, sh.tls);
  if (!res.ok()) co_return Out{nullptr, res.err};
  co_return Out{std::make_shared<WebSocketLink>(std::move(res.value), o, index), {}};
}

asio::awaitable<void> runConnection(const Shared& sh, ThreadStats& stats, int64_t index) {
  auto ex = co_await asio::this_coro::executor;
  const LoadOptions& o = *sh.options;
  // Stagger the handshakes so that the server's accept path sees the chosen
  // rate rather than one burst.
  asio::steady_timer delay(ex);
  delay.expires_at(sh.start +
                   std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>(static_cast<double>(index) / o.connectRate)));
  co_await delay.async_wait(kTuple);

  auto res = co_await connectLink(ex, sh, index);
  if (!res.ok()) {
    ++stats.failed;
    if (stats.firstError.empty()) stats.firstError = res.err.message();
    co_return;
  }
  ++stats.established;
  auto link = res.value;
  auto st = std::make_shared<ConnState>(ex);
  asio::co_spawn(ex, receiveLoop(link, st, sh, stats), asio::detached);
  co_await sendLoop(link, st, sh, stats);
  // Wait for the reader to take the outstanding replies (bounded by the hard
  // stop, which also ends the reader).
  while (!st->readerDone) {
    st->wake.expires_at(sh.hardStop);
    co_await st->wake.async_wait(kTuple);
  }
  co_await link->Close();
}

double percentileMs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(idx, sorted.size() - 1)] / 1000.0;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

Result<LoadReport> RunLoad(const LoadOptions& o) {
  if (o.records.empty()) return {{}, Error("load: no records to send")};
  if (o.connections < 1 || o.window < 1 || o.threads < 1 || o.connectRate <= 0) {
    return {{}, Error("load: connections, window, threads and connect rate must be positive")};
  }
  if (o.protocol == LoadProtocol::kMqtt && o.window > kMqttMaxWindow) {
    return {{}, Error::Format("load: an MQTT window is at most {} messages", kMqttMaxWindow)};
  }
  auto tls = MakeTLSContext(o.client);
  if (!tls.ok()) return {{}, tls.err};

  Shared sh;
  sh.options = &o;
  sh.tls = tls.value;
  sh.start = Clock::now();
  const auto connectSpan = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(o.connections) / o.connectRate));
  if (o.warmup) {
    sh.countFrom = sh.start + connectSpan + *o.warmup;
    sh.sendUntil = sh.countFrom + o.duration;
  } else {
    sh.countFrom = Clock::time_point::min();
    sh.sendUntil = sh.start + connectSpan + o.duration;
  }
  sh.hardStop = sh.sendUntil + o.client.connectTimeout + o.client.handshakeTimeout + o.drainTimeout;
  sh.perConnRate = o.targetRate > 0 ? o.targetRate / static_cast<double>(o.connections) : 0;

  const size_t nthreads = static_cast<size_t>(std::min(o.threads, o.connections));
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<ThreadStats> stats(nthreads);
  for (size_t t = 0; t < nthreads; ++t) iocs.push_back(std::make_unique<asio::io_context>(1));
  for (int64_t c = 0; c < o.connections; ++c) {
    const size_t t = static_cast<size_t>(c) % nthreads;
    asio::co_spawn(*iocs[t], runConnection(sh, stats[t], c), asio::detached);
  }
  std::vector<std::thread> threads;
  for (size_t t = 0; t < nthreads; ++t) {
    threads.emplace_back([&, t] { iocs[t]->run_until(sh.hardStop + std::chrono::seconds(2)); });
  }
  for (auto& th : threads) th.join();
  // Connections still open past the hard stop are dropped with their
  // io_context here.
  iocs.clear();

  LoadReport r;
  std::vector<uint32_t> lat;
  Clock::time_point firstSend = Clock::time_point::max();
  Clock::time_point lastAck{};
  for (auto& s : stats) {
    r.Add(s);
    lat.insert(lat.end(), s.latencyMicros.begin(), s.latencyMicros.end());
    firstSend = std::min(firstSend, s.firstSend);
    lastAck = std::max(lastAck, s.lastAck);
  }
  std::sort(lat.begin(), lat.end());
  r.seconds = firstSend < lastAck ? std::chrono::duration<double>(lastAck - firstSend).count() : 0;
  r.acksPerSecond = r.seconds > 0 ? static_cast<double>(r.acks) / r.seconds : 0;
  r.p50Ms = percentileMs(lat, 0.50);
  r.p99Ms = percentileMs(lat, 0.99);
  r.p999Ms = percentileMs(lat, 0.999);
  r.maxMs = lat.empty() ? 0 : lat.back() / 1000.0;
  return {std::move(r), {}};
}

}  // namespace lumatrace::clients::device
