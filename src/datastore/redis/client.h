// Our Redis client: pipelined connections driven by the RESP codec over TCP
// or TLS, a small pool of them per node, and, in cluster mode, routing by
// key slot with MOVED and ASK redirections.
//
// A command awaited on a one-thread I/O context (each of the server's I/O
// threads runs one) goes out on connections that context drives itself: it
// is written, and its reply matched, on the caller's thread, without a
// hand-over to another thread and back, which at pipelined rates costs more
// than Redis does. The first `pool_size` such contexts get their own
// connections; start-up's blocking commands, callers on other executors and
// contexts beyond that share one connection on a thread of the client's.
// A context's connections keep it busy (their readers wait for the peer) until
// the client is closed or destroyed.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context_local.h"
#include "common/error.h"
#include "datastore/redis/options.h"
#include "datastore/redis/resp.h"
#include "logger/logger.h"

namespace lumatrace::datastore::redis {

// A node address: "host:port", "host" (port 6379), "[v6]:port", or a
// redis:// or rediss:// URL. Empty host: not an address.
struct Endpoint {
  std::string host;
  std::string port;
  std::string str() const { return host + ":" + port; }
};
Result<Endpoint> ParseEndpoint(std::string_view address);

// The cluster key slot of a key: CRC16 (XMODEM) of the key, or of its first
// non-empty "{hash tag}", modulo 16384.
uint16_t KeySlot(std::string_view key);

// A command's arguments. A plain function rather than a braced list at the
// call: the compiler mishandles braced lists of strings inside coroutines.
template <typename... Args>
std::vector<std::string> Cmd(Args&&... args) {
  std::vector<std::string> v;
  v.reserve(sizeof...(args));
  (v.emplace_back(std::forward<Args>(args)), ...);
  return v;
}

class Client {
 public:
  // Starts the client's thread; no connection is made before the first
  // command (with min_idle_conns, the client thread's one is opened at once). `logger` receives a
  // line for every connection that breaks.
  static Result<std::unique_ptr<Client>> Create(ClientOptions options,
                                                std::shared_ptr<logger::Logger> logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command and gives its reply; an error reply, a broken
  // connection and a reply later than `timeout` are errors. Routed by the
  // command's key (its second argument) in cluster mode; PING and PUBLISH may
  // go to any node. Awaited from any executor.
  boost::asio::awaitable<Result<Reply>> Execute(std::vector<std::string> args,
                                                std::chrono::steady_clock::duration timeout);
  // The same without copying the arguments: they are encoded before the
  // first suspension, so they need to live only until the call is awaited.
  boost::asio::awaitable<Result<Reply>> ExecuteViews(std::vector<std::string_view> args,
                                                     std::chrono::steady_clock::duration timeout);

  // The same for a thread that may block (start-up), never an I/O thread.
  Result<Reply> ExecuteBlocking(std::vector<std::string> args,
                                std::chrono::steady_clock::duration timeout);

  // Closes every connection, on every context that has some (commands
  // still waiting fail), by `deadline`; later commands fail. A context that
  // no longer runs cannot close by then: its connections go with it.
  boost::asio::awaitable<Error> Close(std::chrono::steady_clock::time_point deadline);

  class Impl;

 private:
  class Fallback;
  Client(ClientOptions options, std::vector<Endpoint> seeds, std::shared_ptr<logger::Logger> logger,
         size_t contexts);
  std::unique_ptr<Fallback> fallback_;
  ContextLocal<Impl> local_;
  std::atomic<bool> closed_{false};
};

}  // namespace lumatrace::datastore::redis
