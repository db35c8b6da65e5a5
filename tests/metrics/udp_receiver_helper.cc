/*
 * Collects loopback datagrams on a background thread, which the constructor starts only once the
 * socket and the stop pipe both exist. That thread stores each datagram and its newline count
 * under one mutex and wakes waiters; the const readers take the same mutex and hand out copies. A
 * caller checks ok(), sends, then calls WaitForLines before reading. Destruction writes to the
 * pipe, joins the thread and only then closes the descriptors it was using.
 */
#include "udp_receiver_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumatrace::metrics::testing {

UdpReceiver::UdpReceiver(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Room for a whole burst even while the reading thread is not scheduled
  // (the kernel caps it at net.core.rmem_max).
  int buffer = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // Set after every step has succeeded, so a failure leaves ok() false and no thread to join.
  fd_ = fd;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

UdpReceiver::~UdpReceiver() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!::write(stop_pipe_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {fd_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void UdpReceiver::run() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the socket, so datagrams still queued at destruction are dropped.
    if (fds[1].revents != 0) return;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) continue;
    std::string datagram(buf, static_cast<size_t>(n));
    std::lock_guard lock(mu_);
    line_count_ += static_cast<size_t>(std::count(datagram.begin(), datagram.end(), '\n'));
    datagrams_.push_back(std::move(datagram));
    arrived_.notify_all();
  }
}

std::vector<std::string> UdpReceiver::datagrams() const {
  std::lock_guard lock(mu_);
  return datagrams_;
}

std::vector<std::string> UdpReceiver::lines() const {
  std::vector<std::string> out;
  for (const std::string& datagram : datagrams()) {
    size_t start = 0;
    while (start < datagram.size()) {
      // A tail without a newline is kept: "a\nb" yields "a", then the search misses, end becomes 3
      // and "b" follows.
      size_t end = datagram.find('\n', start);
      if (end == std::string::npos) end = datagram.size();
      out.push_back(datagram.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

bool UdpReceiver::WaitForLines(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Lines counted before the call satisfy it at once; a timeout returns false.
  return arrived_.wait_for(lock, timeout, [&] { return line_count_ >= count; });
}

}  // namespace lumatrace::metrics::testing
