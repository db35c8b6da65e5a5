/*
 * Formats metric updates as StatsD text lines and sends them in batches over UDP from one
 * background thread. Updates go through append, which adds to buf_ under mu_; when that overfills
 * a packet, flushLocked moves the earlier lines to queue_ and the thread is woken. run also
 * flushes on a timer, swaps the queue out, and connects and sends without the lock, so network
 * delays do not hold up callers. Sent buffers return through pool_ for reuse.
 */
#include "metrics/adapter/statsd/client.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

namespace lumatrace::metrics::adapter::statsd {

namespace {

void writeToStderr(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
  // One write per line, so that concurrent writers to standard error cannot
  // split it.
  std::string text;
  text.reserve(n + line.size() + 1);
  text.append(stamp, n).append(line).push_back('\n');
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// Splits "host:port", "[v6]:port" or ":port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // Searching from the end keeps IPv6 colons in the host: "[::1]:8125" gives "::1" and "8125",
  // while ":8125" gives an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(address.substr(colon + 1));
  return !port.empty();
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.flush_period <= std::chrono::milliseconds::zero()) {
    options_.flush_period = std::chrono::milliseconds(100);
  }
  if (!options_.error_log) options_.error_log = writeToStderr;
  buf_.reserve(options_.max_packet_size);
  queue_.reserve(options_.send_queue_capacity);
  pool_.reserve(options_.buffer_pool_capacity);
  thread_ = std::thread([this] { run(); });
}

Client::~Client() { Close(); }

// closing_ is set under mu_ so that run cannot miss it between testing its wait condition and
// going to sleep. The socket is closed after the join because run may still be sending on it. Must
// not be called from error_log, which runs on the thread being joined.
void Client::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
}

uint64_t Client::lost_packets() const {
  std::lock_guard lock(mu_);
  return lost_overall_;
}

void Client::Incr(std::string_view name, int64_t value, Labels labels) {
  if (value == 0) return;
  // Negating in uint64_t keeps INT64_MIN well defined: its magnitude is 9223372036854775808, which
  // int64_t cannot hold.
  append(name, labels, "|c", value < 0, value < 0 ? 0 - static_cast<uint64_t>(value) : value,
         Style::kPlain);
}

void Client::Gauge(std::string_view name, int64_t value, Labels labels) {
  append(name, labels, "|g", value < 0, value < 0 ? 0 - static_cast<uint64_t>(value) : value,
         value < 0 ? Style::kZeroFirst : Style::kPlain);
}

void Client::GaugeDelta(std::string_view name, bool negative, uint64_t magnitude, Labels labels) {
  append(name, labels, "|g", negative, magnitude, Style::kSigned);
}

void Client::Timing(std::string_view name, int64_t value, Labels labels) {
  append(name, labels, "|ms", value < 0, value < 0 ? 0 - static_cast<uint64_t>(value) : value,
         Style::kPlain);
}

// Labels follow the name, so prefix "app." and label code=200 give "app.hits,code=200:1|c". The
// caller holds mu_.
void Client::appendLine(std::string_view name, Labels labels, std::string_view value,
                        std::string_view type) {
  buf_.append(options_.prefix).append(name);
  for (const Label& label : labels) {
    buf_.append(",").append(label.name).append("=").append(label.value);
  }
  buf_.append(":").append(value).append(type).append("\n");
}

void Client::append(std::string_view name, Labels labels, std::string_view type, bool negative,
                    uint64_t magnitude, Style style) {
  char digits[24];
  char* p = digits;
  if (negative) {
    *p++ = '-';
  } else if (style == Style::kSigned) {
    *p++ = '+';
  }
  // A sign and the 20 digits of the largest uint64_t take 21 of the 24 bytes, so to_chars cannot
  // run out of room.
  p = std::to_chars(p, digits + sizeof(digits), magnitude).ptr;
  std::string_view value(digits, static_cast<size_t>(p - digits));

  bool queued = false;
  {
    std::lock_guard lock(mu_);
    // Tested under the lock so that nothing enters buf_ after run has taken its final contents.
    if (closing_) return;
    size_t start = buf_.size();
    // The reset line and the negative value must reach the server together,
    // so they are added as one unit.
    if (style == Style::kZeroFirst) appendLine(name, labels, "0", type);
    appendLine(name, labels, value, type);
    size_t unit = buf_.size() - start;
    if (unit > options_.max_packet_size) {
      // Longer than any datagram may be: it can never be sent.
      buf_.resize(start);
      ++lost_period_;
      ++lost_overall_;
      return;
    }
    // Only the lines before this unit are queued. At the default limit, 1400 buffered bytes plus a
    // 50-byte unit exceed 1432, so the 1400 go and the 50 start the next packet. start is above 0
    // here, because the unit alone fits.
    if (buf_.size() > options_.max_packet_size) queued = flushLocked(start);
  }
  // After a drop the sender has a full queue to work through: no need to
  // wake it.
  if (queued) wake_.notify_one();
}

bool Client::flushLocked(size_t length) {
  std::string next;
  if (!pool_.empty()) {
    next = std::move(pool_.back());
    pool_.pop_back();
    next.clear();
  } else {
    next.reserve(options_.max_packet_size);
  }
  // next takes the tail, buf_ is cut to the finished datagram, and the swap leaves the tail in
  // buf_ and the datagram in next.
  next.append(buf_, length, std::string::npos);
  buf_.resize(length);
  std::swap(buf_, next);
  // A full queue drops the newest datagram and keeps the older ones; the tail stays in buf_ either
  // way.
  if (queue_.size() >= options_.send_queue_capacity) {
    ++lost_period_;
    ++lost_overall_;
    if (pool_.size() < options_.buffer_pool_capacity) pool_.push_back(std::move(next));
    return false;
  }
  queue_.push_back(std::move(next));
  return true;
}

void Client::run() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  auto next_flush = Clock::now() + options_.flush_period;
  auto next_report = Clock::now() + options_.lost_report_interval;
  std::vector<std::string> batch;
  batch.reserve(options_.send_queue_capacity);
  for (;;) {
    wake_.wait_until(lock, std::min(next_flush, next_report),
                     [&] { return closing_ || !queue_.empty(); });
    auto now = Clock::now();
    // Read once per pass: if Close sets closing_ while the lock is released below, this pass ends
    // as an ordinary one and the next does the final flush.
    bool done = closing_;
    if (done) {
      // The final flush may go beyond the queue's capacity: nothing more
      // will be added, and what callers recorded should not be dropped.
      if (!buf_.empty()) queue_.push_back(std::exchange(buf_, std::string()));
    } else if (now >= next_flush) {
      if (!buf_.empty()) flushLocked(buf_.size());
      next_flush = now + options_.flush_period;
    }
    // batch is empty here, so queue_ gets an empty vector with reserved capacity and callers can
    // go on queueing while this batch is sent.
    batch.swap(queue_);
    uint64_t lost = 0;
    if (done || now >= next_report) {
      lost = std::exchange(lost_period_, 0);
      next_report = now + options_.lost_report_interval;
    }
    lock.unlock();

    for (const std::string& datagram : batch) sendDatagram(datagram);
    if (lost > 0) logError(fmt::format("[STATSD] {} packets lost (overflow)", lost));

    lock.lock();
    for (std::string& datagram : batch) {
      if (pool_.size() >= options_.buffer_pool_capacity) break;
      datagram.clear();
      pool_.push_back(std::move(datagram));
    }
    batch.clear();
    if (done && queue_.empty()) return;
  }
}

bool Client::connectToServer() {
  auto now = std::chrono::steady_clock::now();
  // During the wait datagrams are dropped without a log line, so an unreachable server yields at
  // most one connection error per retry_timeout. next_connect_ starts at the clock's epoch, which
  // lets the first attempt through.
  if (now < next_connect_) return false;
  std::string host;
  std::string port;
  std::string error;
  if (!splitHostPort(options_.address, host, port)) {
    error = fmt::format("dial udp {}: missing port in address", options_.address);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // An empty host is passed as null, which getaddrinfo resolves to the loopback address because
    // AI_PASSIVE is not set.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      error = fmt::format("dial udp {}: {}", options_.address, ::gai_strerror(rc));
    } else {
      int last_errno = 0;
      for (addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
          last_errno = errno;
          continue;
        }
        // On a UDP socket connect sends no packet and only fixes the peer for send, so success
        // does not show that a server is listening.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
          last_errno = errno;
          ::close(fd);
          continue;
        }
        fd_ = fd;
      }
      ::freeaddrinfo(found);
      if (fd_ < 0) {
        error = fmt::format("dial udp {}: {}", options_.address, std::strerror(last_errno));
      }
    }
  }
  if (fd_ >= 0) return true;
  next_connect_ = now + options_.retry_timeout;
  logError(fmt::format("[STATSD] Error connecting to server: {}", error));
  return false;
}

void Client::sendDatagram(const std::string& datagram) {
  // While the server cannot be reached the datagram is dropped; the next
  // attempt to connect comes after retry_timeout.
  if (fd_ < 0 && !connectToServer()) return;
  ssize_t sent;
  do {
    sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // The datagram is neither retried nor counted in lost_packets, and the socket stays open for the
  // next one.
  if (sent < 0) {
    logError(fmt::format("[STATSD] Error writing to socket: write udp {}: {}", options_.address,
                         std::strerror(errno)));
  }
}

void Client::logError(std::string_view line) const { options_.error_log(line); }

}  // namespace lumatrace::metrics::adapter::statsd
