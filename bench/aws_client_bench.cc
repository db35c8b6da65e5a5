// Signing one PutRecord, and signed puts per second against a minimal
// loopback listener that answers every request with a fixed PutRecord
// response (so the figure is the client's, not a service's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "clients/aws/kinesis.h"
#include "clients/aws/sigv4.h"

namespace aws = lumatrace::clients::aws;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

static void BM_SignPutRecord(benchmark::State& state) {
  aws::Signer signer("eu-test-1", "kinesis");
  aws::Credentials creds{"AKIDBENCH", "bench-secret", "session-token", {}, ""};
  const std::string body =
      R"({"StreamName":"fleet_V","PartitionKey":"VINBENCH000000001","Data":")" +
      std::string(400, 'A') + "\"}";
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    aws::SigningInput input{"POST",
                            "/",
                            "",
                            {{"host", "kinesis.eu-test-1.amazonaws.com"},
                             {"content-type", "application/x-amz-json-1.1"},
                             {"x-amz-target", "Kinesis_20131202.PutRecord"}},
                            body};
    benchmark::DoNotOptimize(signer.Sign(creds, input, now));
  }
}
BENCHMARK(BM_SignPutRecord);

namespace {

const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/x-amz-json-1.1\r\nContent-Length: 58\r\n\r\n"
    R"({"ShardId":"shardId-000000000000","SequenceNumber":"4950"})";

asio::awaitable<void> answer(tcp::socket socket) {
  asio::streambuf buf;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await asio::async_read_until(socket, buf, "\r\n\r\n",
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    buf.consume(n);
    size_t length = 0;
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (size_t at = head.find(key); at != std::string::npos) {
        length = std::stoul(head.substr(at + 16));
      }
    }
    if (buf.size() < length) {
      co_await asio::async_read(socket, buf, asio::transfer_exactly(length - buf.size()),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    buf.consume(length);
    co_await asio::async_write(socket, asio::buffer(kReply),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> listen(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), answer(std::move(s)), asio::detached);
  }
}

}  // namespace

// Args: requests in flight at once, and where they run. here=1: three
// caller threads, each running a one-thread context as the server's I/O
// threads do, so each put runs on its caller's thread over that context's
// connections; with the listener's thread, four threads in all (the client's
// two stay idle). here=0, the peer in the same run: one caller thread on a
// context Asio may run from several threads, whose puts go to the client's
// two threads and back; again four with the listener.
static void BM_SignedPutsLoopback(benchmark::State& state) {
  asio::io_context server(1);
  tcp::acceptor acceptor(server, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(server, listen(acceptor), asio::detached);
  std::thread serverThread([&] { server.run(); });

  aws::KinesisOptions o;
  o.overrideHost = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  o.maxRetries = 0;
  o.threads = 2;
  o.environment = [](const std::string& n) -> std::optional<std::string> {
    if (n == "AWS_ACCESS_KEY_ID") return "AKIDBENCH";
    if (n == "AWS_SECRET_ACCESS_KEY") return "bench-secret";
    if (n == "AWS_REGION") return "eu-test-1";
    return std::nullopt;
  };
  auto client = aws::KinesisClient::Create(o);
  if (!client.ok()) {
    state.SkipWithError(client.err.message().c_str());
    server.stop();
    serverThread.join();
    return;
  }
  const std::string payload(300, 'p');
  const int inFlight = static_cast<int>(state.range(0));
  const bool here = state.range(1) != 0;
  const int callerThreads = here ? 3 : 1;
  std::vector<std::unique_ptr<asio::io_context>> callers;
  for (int t = 0; t < callerThreads; ++t) {
    callers.push_back(here ? std::make_unique<asio::io_context>(1)
                           : std::make_unique<asio::io_context>());
  }
  int64_t total = 0, failed = 0;
  for (auto _ : state) {
    std::atomic<int64_t> done{0}, errors{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < inFlight; ++i) {
      asio::co_spawn(
          *callers[static_cast<size_t>(i % callerThreads)],
          [&]() -> asio::awaitable<void> {
            while (std::chrono::steady_clock::now() < until) {
              auto r = co_await client.value->PutRecord("fleet_V", "VINBENCH000000001", payload);
              (r.ok() ? done : errors)++;
            }
          },
          asio::detached);
    }
    // Idle keep-alive connections are no work: each run ends with its puts.
    std::vector<std::thread> threads;
    for (auto& c : callers) threads.emplace_back([&c] { c->run(); });
    for (auto& t : threads) t.join();
    total += done;
    failed += errors;
  }
  state.counters["puts_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  // The callers' contexts take their connections with them, before the client.
  callers.clear();
  client.value.reset();
  acceptor.close();
  server.stop();
  serverThread.join();
}
BENCHMARK(BM_SignedPutsLoopback)
    ->ArgNames({"inflight", "here"})
    ->ArgsProduct({{64, 256}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
