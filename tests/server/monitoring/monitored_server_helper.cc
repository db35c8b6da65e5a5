/*
 * Provides the blocking HTTP client, the port holder and the sample vehicle used by the tests of
 * the operator listeners. A request opens its own connection, sends everything, then collects
 * bytes and tries to parse them after each read until the answer is complete, the peer closes or
 * the deadline passes. Nothing is shared between requests. Failures to connect or to get an answer
 * come back as an empty result, which lets callers retry while a listener starts, whereas the
 * vehicle reports its failures through gtest assertions.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "device/messages.h"
#include "monitored_server.h"

namespace lumatrace::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1. The address must be numeric: a
// host name such as "localhost" fails in inet_pton.
int connectTo(const std::string& ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Splits a complete response out of `raw`; none while it is incomplete.
std::optional<HttpReply> parse(const std::string& raw, bool closed) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpReply reply;
  size_t lineEnd = raw.find("\r\n");
  std::string statusLine = raw.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // atoi stops at the first non-digit, so "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd + 2;
  // `end` is where the last header line stops, so each search for a line break inside the loop
  // succeeds. Without headers, pos starts at end + 2 and the loop is skipped.
  while (pos < end) {
    size_t next = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // The cast to unsigned char is needed because tolower is undefined for negative values.
      // Lower-case names let callers look headers up whatever the server's spelling.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      reply.headers[name] = line.substr(v);
    }
    pos = next + 2;
  }
  std::string body = raw.substr(end + 4);
  auto length = reply.headers.find("content-length");
  if (length != reply.headers.end()) {
    size_t want = std::strtoull(length->second.c_str(), nullptr, 10);
    // With a length of 2, "o" is still incomplete and "ok" is done; bytes beyond the length are
    // cut off.
    if (body.size() < want) return std::nullopt;
    body.resize(want);
  } else if (!closed) {
    // Without a length, only the closing of the connection marks the end of the body.
    return std::nullopt;
  }
  reply.body = std::move(body);
  return reply;
}

}  // namespace

bool CanConnect(const std::string& ip, uint16_t port) {
  int fd = connectTo(ip, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<HttpReply> HttpRequest(const std::string& ip, uint16_t port,
                                     const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body, std::chrono::milliseconds timeout) {
  int fd = connectTo(ip, port);
  if (fd < 0) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + ip + "\r\n";
  for (const auto& h : headers) request += h + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  const auto deadline = Clock::now() + timeout;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the test program.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string raw;
  std::optional<HttpReply> reply;
  while (!reply && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The lower bound of 1 ms matters: the deadline may pass after the loop's check, and poll
    // takes a negative timeout as "wait forever".
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A signal is not the end of the answer: while a test takes a CPU
    // profile of this process, SIGPROF lands on this thread too, and under
    // the thread sanitizer a blocked recv comes back with EINTR.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // After a close, a body without a declared length counts as complete, but one shorter than
      // its Content-Length still gives no reply.
      reply = parse(raw, true);
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
    reply = parse(raw, false);
  }
  ::close(fd);
  return reply;
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // port_ is set only when all three calls succeed, so 0 tells the test that no port is held.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The gtest assertions return from this function only, so a caller carries on after a failure
// here.
void SendOneRecord(const MonitoredServer& server, const std::string& recordType) {
  clients::device::SyncClient vehicle;
  ASSERT_FALSE(vehicle.Connect(server.Vehicle()));
  clients::device::EnvelopeFields f;
  f.vin = MonitoredServer::kVin;
  f.txid = "tx-" + recordType;
  f.topic = recordType;
  auto payload = clients::device::SamplePayload(recordType, MonitoredServer::kVin, 1700000000);
  ASSERT_TRUE(payload.ok());
  ASSERT_FALSE(vehicle.SendBinary(clients::device::BuildStreamEnvelope(f, payload.value)));
  auto ack = vehicle.Receive(std::chrono::milliseconds(5000));
  ASSERT_TRUE(ack.ok()) << ack.err.message();
  vehicle.Close();
}

}  // namespace lumatrace::testing
