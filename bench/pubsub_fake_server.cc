// The tests' stand-in for the Pub/Sub Publisher service as a program of its
// own, for load runs of the server with its Pub/Sub back-end: it answers
// every call at once and keeps nothing but topics and a count.
//
//   bench_pubsub_fake_server PORT
//
// Serves on 127.0.0.1:PORT until SIGINT or SIGTERM, then prints how many
// requests and messages it was sent.
#include <fmt/format.h>
#include <signal.h>

#include <cstdlib>

#include "fake_publisher.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: {} PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before gRPC starts its threads, so that only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lumatrace::testing::FakePubsubServer server(std::atoi(argv[1]));
  server.service().KeepOnlyCounts();
  fmt::print("listening on {}\n", server.address());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  auto [requests, messages] = server.service().PublishCounts();
  fmt::print("publish requests {} messages {}\n", requests, messages);
  return 0;
}
