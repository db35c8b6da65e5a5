#include "clients/device/load.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <unordered_map>

namespace lumatrace::clients::device {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int64_t kUnboundedCount = 1'000'000'000;
// Open-loop sending keeps going while acknowledgements lag, but never holds
// more than this many unanswered messages per connection.
constexpr size_t kOpenLoopInFlightCap = 10'000;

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
  Clock::time_point sendUntil;
  Clock::time_point hardStop;
  double perConnRate = 0;
};

struct ConnState {
  explicit ConnState(asio::any_io_executor ex) : wake(ex) {}
  std::unordered_map<std::string, Clock::time_point> pending;  // txid -> counted-from time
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

asio::awaitable<void> receiveLoop(std::shared_ptr<Connection> conn, std::shared_ptr<ConnState> st,
                                  const Shared& sh, ThreadStats& stats) {
  while (Clock::now() < sh.hardStop && (st->sending || !st->pending.empty())) {
    auto frame = co_await conn->Receive(std::chrono::milliseconds(200));
    if (!frame.ok()) {
      if (frame.err.As<ReceiveTimeout>()) continue;
      break;
    }
    auto reply = DecodeReply(frame.value.data);
    if (!reply.ok()) continue;
    auto it = st->pending.find(reply.value.txid);
    if (it == st->pending.end()) continue;
    const auto now = Clock::now();
    if (reply.value.kind == Reply::Kind::kAck) {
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

asio::awaitable<void> sendLoop(std::shared_ptr<Connection> conn, std::shared_ptr<ConnState> st,
                               const Shared& sh, ThreadStats& stats, int64_t index) {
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
        ++stats.skipped;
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
    const auto& rec = o.records[static_cast<size_t>(i) % o.records.size()];
    std::string txid = std::to_string(index) + "-" + std::to_string(i);
    std::string env = envelopeFor(o, rec, txid);
    st->pending.emplace(std::move(txid), countedFrom);
    stats.firstSend = std::min(stats.firstSend, Clock::now());
    if (Error err = co_await conn->SendBinary(env)) break;
    ++stats.sent;
  }
  st->sending = false;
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

  auto res = co_await Connection::Connect(ex, o.client, sh.tls);
  if (!res.ok()) {
    ++stats.failed;
    if (stats.firstError.empty()) stats.firstError = res.err.message();
    co_return;
  }
  ++stats.established;
  auto conn = res.value;
  auto st = std::make_shared<ConnState>(ex);
  asio::co_spawn(ex, receiveLoop(conn, st, sh, stats), asio::detached);
  co_await sendLoop(conn, st, sh, stats, index);
  // Wait for the reader to take the outstanding replies (bounded by the hard
  // stop, which also ends the reader).
  while (!st->readerDone) {
    st->wake.expires_at(sh.hardStop);
    co_await st->wake.async_wait(kTuple);
  }
  co_await conn->Close(std::chrono::milliseconds(500));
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
  auto tls = MakeTLSContext(o.client);
  if (!tls.ok()) return {{}, tls.err};

  Shared sh;
  sh.options = &o;
  sh.tls = tls.value;
  sh.start = Clock::now();
  const auto connectSpan = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(o.connections) / o.connectRate));
  sh.sendUntil = sh.start + connectSpan + o.duration;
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
