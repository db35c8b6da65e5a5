#include "datastore/redis/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>

#include "common/supervised.h"
#include "datastore/base/foreign_completion.h"

namespace lumatrace::datastore::redis {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// What a request's caller is given, once. Move-only, so that it can hold a
// coroutine's completion handler itself (one allocation, no shared owner).
class Callback {
 public:
  Callback() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, Callback>) Callback(F f)
      : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit
  void operator()(Result<Reply> r) { (*impl_)(std::move(r)); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void operator()(Result<Reply> r) = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F fn) : f(std::move(fn)) {}
    void operator()(Result<Reply> r) override { f(std::move(r)); }
    F f;
  };
  std::unique_ptr<Concept> impl_;
};

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kDefaultPoolSize = 4;
constexpr auto kDefaultDialTimeout = std::chrono::seconds(5);
constexpr int kMaxRedirects = 5;
constexpr size_t kSlots = 16384;

uint16_t crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char c : data) {
    crc ^= static_cast<uint16_t>(c) << 8;
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::chrono::nanoseconds nanos(int64_t n) { return std::chrono::nanoseconds(n); }

Error timeoutError(Clock::duration timeout) {
  return Error::Format("redis command timed out after {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
}

// `name` in any case equals `upper`, which is upper case.
bool isCommand(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view address) {
  std::string_view rest = address;
  for (std::string_view scheme : {"redis://", "rediss://"}) {
    if (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
  }
  // Credentials and a database path of a URL are not part of the address.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  Endpoint ep;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return {{}, Error::Format("redis address {:?} is malformed", address)};
    }
    ep.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.starts_with(':')) ep.port = std::string(rest.substr(1));
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    ep.host = std::string(rest.substr(0, colon));
    ep.port = std::string(rest.substr(colon + 1));
  } else {
    ep.host = std::string(rest);
  }
  if (ep.port.empty()) ep.port = "6379";
  if (ep.host.empty()) return {{}, Error::Format("redis address {:?} has no host", address)};
  return {std::move(ep), {}};
}

uint16_t KeySlot(std::string_view key) {
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    // "{}" is no tag: the whole key is hashed.
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return crc16(key) % kSlots;
}

// One command on its way, kept whole so that a redirection can send it again.
struct Request {
  // The command as sent: `own`, or a constant of the client's.
  const std::string* encoded = nullptr;
  std::string own;
  std::optional<uint16_t> slot;
  int redirects = 0;
  Clock::time_point deadline;
  Clock::duration timeout{};
  // Set while a pool routes the reply (redirections); else the reply goes
  // straight to `done`.
  Client::Impl* pool = nullptr;
  Callback done;
};

// Hands a connection's answer to the request's pool, or to its caller.
void deliver(std::shared_ptr<Request> req, Result<Reply> r);

// One pipelined connection. Lives on its context's thread: every member is
// touched there only. It may outlive the pool that made it (its reader holds
// it until the socket's last completion), so it owns what it reads.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::io_context& io, Endpoint ep, std::shared_ptr<const ClientOptions> options,
             std::shared_ptr<logger::Logger> logger)
      : io_(io),
        ep_(std::move(ep)),
        options_(std::move(options)),
        logger_(std::move(logger)),
        socket_(io),
        created_(Clock::now()),
        lastUsed_(created_) {}

  // The reader and the writer are supervised: a fault in either is logged
  // and breaks the connection, so that its commands fail at once instead of
  // waiting for their deadlines.
  void Start() {
    spawn("redis_connection", [self = shared_from_this()] { return self->run(self); });
  }

  bool broken() const { return broken_; }
  size_t inflight() const { return pending_.size(); }
  Clock::time_point created() const { return created_; }
  Clock::time_point lastUsed() const { return lastUsed_; }

  // Queues one encoded command; its reply, the connection's failure or the
  // passing of `deadline` (whichever comes first) goes to `done`, once.
  // A null `req` (ASKING) wants no answer. The command was made just
  // before (`deadline` - `timeout`), which is the time of use kept.
  void Enqueue(std::string_view encoded, std::shared_ptr<Request> req, Clock::time_point deadline,
               Clock::duration timeout) {
    lastUsed_ = deadline - timeout;
    if (broken_) {
      if (req) deliver(std::move(req), {{}, failure_});
      return;
    }
    // The pool's read and write limits bound how long the command may take
    // on this connection, below the caller's own deadline.
    auto ioLimit = nanos(std::max<int64_t>(options_->ReadTimeout, 0) +
                         std::max<int64_t>(options_->WriteTimeout, 0));
    if (ioLimit.count() > 0 && lastUsed_ + ioLimit < deadline) {
      deadline = lastUsed_ + ioLimit;
      timeout = ioLimit;
    }
    out_.append(encoded);
    pending_.push_back({deadline, timeout, std::move(req)});
    if (ready_ && !writing_) startWriter();
    armSweep();
  }

  void Close(const Error& why) { fail(why); }

 private:
  template <typename Task>
  void spawn(std::string name, Task task) {
    std::weak_ptr<Connection> weak = weak_from_this();
    SpawnSupervised(io_.get_executor(), std::move(name), std::move(task),
                    [weak, logger = logger_](std::string_view t, const Error& fault) {
                      auto self = weak.lock();
                      logger->ErrorLog("task_failed", fault,
                                       {{"task", std::string(t)},
                                        {"addr", self ? self->ep_.str() : std::string()}});
                      if (self) self->fail(Error("redis connection failed: " + fault.message()));
                    });
  }

  struct Pending {
    Clock::time_point deadline;
    Clock::duration timeout;
    std::shared_ptr<Request> req;
  };

  // Deadlines are kept here, on the client's thread, with one timer per
  // connection rather than one per command: a command past its deadline
  // means every reply behind it is late too, so the connection is given up
  // (the late command fails as timed out, the others as closed) and the next
  // command gets a fresh one.
  void armSweep() {
    if (sweepArmed_ || broken_ || pending_.empty()) return;
    sweepArmed_ = true;
    sweep_.expires_after(kSweepPeriod);
    sweep_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweepArmed_ = false;
      if (ec || self->broken_) return;
      auto now = Clock::now();
      for (const auto& p : self->pending_) {
        if (p.deadline <= now) {
          self->fail(Error::Format("redis {}: connection closed after a reply came too late",
                                   self->ep_.str()));
          return;
        }
      }
      self->armSweep();
    });
  }

  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : socket_; }

  template <typename Buffers>
  asio::awaitable<std::pair<boost::system::error_code, size_t>> writeAll(const Buffers& b) {
    if (tls_) {
      auto [ec, n] = co_await asio::async_write(*tls_, b, kTuple);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await asio::async_write(socket_, b, kTuple);
    co_return std::pair{ec, n};
  }

  asio::awaitable<std::pair<boost::system::error_code, size_t>> readSome(asio::mutable_buffer b) {
    if (tls_) {
      auto [ec, n] = co_await tls_->async_read_some(b, kTuple);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await socket_.async_read_some(b, kTuple);
    co_return std::pair{ec, n};
  }

  // Reads until one whole reply is parsed.
  asio::awaitable<Result<Reply>> readReply() {
    for (;;) {
      Reply reply;
      size_t consumed = 0;
      auto status = parser_.Parse(std::string_view(in_.data() + inStart_, inEnd_ - inStart_), reply,
                                  consumed);
      if (status == Parser::Status::kDone) {
        inStart_ += consumed;
        if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
        co_return Result<Reply>{std::move(reply), {}};
      }
      if (status == Parser::Status::kError) {
        co_return Result<Reply>{
            {}, Error::Format("redis {}: {}", ep_.str(), parser_.error().message())};
      }
      makeRoom();
      auto [ec, n] = co_await readSome(asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_));
      inEnd_ += n;
      if (ec) {
        co_return Result<Reply>{
            {}, Error::Format("redis {}: connection lost: {}", ep_.str(), ec.message())};
      }
    }
  }

  // At least a read chunk free behind the unparsed bytes. The buffer only
  // grows (and is zeroed) when a reply is larger than what it holds; the
  // unparsed tail moves to the front instead.
  void makeRoom() {
    if (in_.size() - inEnd_ >= kReadChunk) return;
    if (inStart_ > 0) {
      std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    if (in_.size() - inEnd_ < kReadChunk) in_.resize(inEnd_ + kReadChunk);
  }

  // Connects, sets up TLS, logs in and selects the database; the whole of it
  // bounded by the dial limit.
  asio::awaitable<Error> connect() {
    auto limit = options_->PoolTimeout > 0 ? nanos(options_->PoolTimeout)
                                           : std::chrono::nanoseconds(kDefaultDialTimeout);
    auto timer = std::make_shared<asio::steady_timer>(io_, limit);
    auto timedOut = std::make_shared<bool>(false);
    std::weak_ptr<Connection> weak = weak_from_this();
    timer->async_wait([weak, timedOut](boost::system::error_code ec) {
      if (ec) return;
      *timedOut = true;
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->lowest().close(ignored);
      }
    });
    Error err = co_await dialAndLogIn();
    timer->cancel();
    if (*timedOut) {
      co_return Error::Format("redis {}: connecting took longer than {} ms", ep_.str(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    }
    co_return err;
  }

  asio::awaitable<Error> dialAndLogIn() {
    tcp::resolver resolver(io_);
    auto [rec, endpoints] = co_await resolver.async_resolve(ep_.host, ep_.port, kTuple);
    if (rec) co_return Error::Format("redis {}: {}", ep_.str(), rec.message());
    if (broken_) co_return failure_;
    if (options_->TLS) {
      tls_.emplace(io_, *options_->TLS->context);
    }
    auto [cec, endpoint] = co_await asio::async_connect(lowest(), endpoints, kTuple);
    if (cec) co_return Error::Format("redis {}: {}", ep_.str(), cec.message());
    boost::system::error_code ignored;
    lowest().set_option(tcp::no_delay(true), ignored);

    if (tls_) {
      const std::string& name =
          options_->TLS->server_name.empty() ? ep_.host : options_->TLS->server_name;
      // SNI carries names only, never addresses.
      // OpenSSL checks the name (or address) during verification, so that
      // a mismatch is reported as such.
      boost::system::error_code addrErr;
      asio::ip::make_address(name, addrErr);
      SSL* native = tls_->native_handle();
      if (addrErr) {
        SSL_set_tlsext_host_name(native, name.c_str());
        SSL_set1_host(native, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str());
      }
      auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
      if (hec) co_return Error::Format("redis {}: TLS handshake: {}", ep_.str(), describe(hec));
    }

    std::string hello;
    int setup = 0;
    if (!options_->Password.empty()) {
      if (options_->Username.empty()) {
        AppendCommand(hello, {"AUTH", options_->Password});
      } else {
        AppendCommand(hello, {"AUTH", options_->Username, options_->Password});
      }
      ++setup;
    }
    std::string db = std::to_string(options_->DB);
    if (options_->DB != 0) {
      AppendCommand(hello, {"SELECT", db});
      ++setup;
    }
    if (setup == 0) co_return Error();
    auto [wec, wn] = co_await writeAll(asio::buffer(hello));
    if (wec) co_return Error::Format("redis {}: {}", ep_.str(), wec.message());
    for (int i = 0; i < setup; ++i) {
      auto reply = co_await readReply();
      if (!reply.ok()) co_return reply.err;
      if (reply.value.isError()) co_return Error(reply.value.str);
    }
    co_return Error();
  }

  // The verification result says more than "certificate verify failed".
  std::string describe(const boost::system::error_code& ec) {
    std::string text = ec.message();
    long verify = SSL_get_verify_result(tls_->native_handle());
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
    return text;
  }

  asio::awaitable<void> run([[maybe_unused]] std::shared_ptr<Connection> self) {
    Error err = co_await connect();
    if (err) {
      fail(err);
      co_return;
    }
    if (broken_) co_return;
    ready_ = true;
    if (!out_.empty() && !writing_) startWriter();
    for (;;) {
      auto reply = co_await readReply();
      if (broken_) co_return;
      if (!reply.ok()) {
        logger_->ErrorLog("redis_connection_error", reply.err, {{"addr", ep_.str()}});
        fail(reply.err);
        co_return;
      }
      if (pending_.empty()) {
        Error unexpected = Error::Format("redis {}: a reply came for no command", ep_.str());
        logger_->ErrorLog("redis_connection_error", unexpected, {{"addr", ep_.str()}});
        fail(unexpected);
        co_return;
      }
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      if (p.req) deliver(std::move(p.req), {std::move(reply.value), {}});
    }
  }

  // Posted, not started in place: the callers resumed by one read's replies
  // run first and queue their next commands, which then leave in one write
  // instead of the first alone and the rest behind it.
  void startWriter() {
    writing_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->spawn("redis_writer", [self] { return self->writeLoop(self); });
    });
  }

  asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    while (!out_.empty() && !broken_) {
      writeBuf_.clear();
      writeBuf_.swap(out_);
      auto [ec, n] = co_await writeAll(asio::buffer(writeBuf_));
      if (ec) {
        fail(Error::Format("redis {}: connection lost: {}", ep_.str(), ec.message()));
        break;
      }
    }
    writing_ = false;
  }

  void fail(Error why) {
    if (broken_) return;
    broken_ = true;
    failure_ = why;
    boost::system::error_code ignored;
    lowest().close(ignored);
    sweep_.cancel();
    auto pending = std::move(pending_);
    pending_.clear();
    out_.clear();
    auto now = Clock::now();
    for (auto& p : pending) {
      if (p.req) deliver(std::move(p.req), {{}, p.deadline <= now ? timeoutError(p.timeout) : why});
    }
  }

  static constexpr size_t kReadChunk = 16 * 1024;
  static constexpr auto kSweepPeriod = std::chrono::milliseconds(5);

  asio::io_context& io_;
  Endpoint ep_;
  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<logger::Logger> logger_;
  tcp::socket socket_;
  std::optional<ssl::stream<tcp::socket>> tls_;
  Parser parser_;
  std::string in_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  std::string out_;
  std::string writeBuf_;
  std::deque<Pending> pending_;
  asio::steady_timer sweep_{io_};
  bool sweepArmed_ = false;
  bool ready_ = false;
  bool writing_ = false;
  bool broken_ = false;
  Error failure_;
  Clock::time_point created_;
  Clock::time_point lastUsed_;
};

// The connections to one node.
class Node {
 public:
  Node(asio::io_context& io, Endpoint ep, std::shared_ptr<const ClientOptions> options,
       std::shared_ptr<logger::Logger> logger)
      : io_(io), ep_(std::move(ep)), options_(std::move(options)), logger_(std::move(logger)) {
    size_t size =
        options_->PoolSize > 0 ? static_cast<size_t>(options_->PoolSize) : kDefaultPoolSize;
    if (options_->MaxActiveConns > 0) {
      size = std::min(size, static_cast<size_t>(options_->MaxActiveConns));
    }
    slots_.resize(size);
    size_t warm = std::min(size, static_cast<size_t>(std::max<int64_t>(options_->MinIdleConns, 0)));
    for (size_t i = 0; i < warm; ++i) slots_[i] = open();
  }

  // The next connection in turn; a broken one, or one past its lifetime or
  // idle time with nothing in flight, is replaced by a new one.
  std::shared_ptr<Connection> Pick() {
    auto& slot = slots_[next_++ % slots_.size()];
    const bool retiring = options_->ConnMaxLifetime > 0 || options_->ConnMaxIdleTime > 0;
    if (retiring && slot && !slot->broken() && slot->inflight() == 0) {
      auto now = Clock::now();
      bool old =
          options_->ConnMaxLifetime > 0 && now - slot->created() > nanos(options_->ConnMaxLifetime);
      bool idle = options_->ConnMaxIdleTime > 0 &&
                  now - slot->lastUsed() > nanos(options_->ConnMaxIdleTime);
      if (old || idle) slot->Close(Error("redis connection retired"));
    }
    if (!slot || slot->broken()) slot = open();
    return slot;
  }

  void Close(const Error& why) {
    for (auto& c : slots_) {
      if (c) c->Close(why);
      c.reset();
    }
  }

  const Endpoint& endpoint() const { return ep_; }

 private:
  std::shared_ptr<Connection> open() {
    auto c = std::make_shared<Connection>(io_, ep_, options_, logger_);
    c->Start();
    return c;
  }

  asio::io_context& io_;
  Endpoint ep_;
  std::shared_ptr<const ClientOptions> options_;
  std::shared_ptr<logger::Logger> logger_;
  std::vector<std::shared_ptr<Connection>> slots_;
  size_t next_ = 0;
};

// A pool (the connections to each node, and in cluster mode the slot map)
// driven on one context: every member is touched on its thread only, and it
// is destroyed there too.
class Client::Impl {
 public:
  Impl(asio::io_context& io, std::shared_ptr<const ClientOptions> options,
       std::vector<Endpoint> seeds, std::shared_ptr<logger::Logger> logger)
      : io_(io),
        options_(std::move(options)),
        seeds_(std::move(seeds)),
        logger_(std::move(logger)),
        cluster_(options_->ClusterMode || seeds_.size() > 1) {
    slotOwner_.resize(cluster_ ? kSlots : 0);
  }

  ~Impl() { closeAll(Error("redis client closed")); }

  asio::io_context& io() { return io_; }

  void Dispatch(std::shared_ptr<Request> req) {
    if (closed_) {
      req->done({{}, Error("redis client closed")});
      return;
    }
    // The slot map is read once the first command comes, and again whenever
    // a redirection or a failed node says it changed; until it is known,
    // commands go to the seeds and follow their redirections.
    if (cluster_ && !slotsLoaded_) refreshSlots();
    Node& node = nodeFor(*req);
    send(node, std::move(req), false);
  }

  void closeAll(const Error& why) {
    closed_ = true;
    for (auto& [addr, node] : nodes_) node->Close(why);
    nodes_.clear();
  }

  // Follows a redirection, or gives the caller its reply.
  void onReply(const std::shared_ptr<Request>& req, Result<Reply> r) {
    if (cluster_ && r.ok() && r.value.isError()) {
      std::string_view text = r.value.str;
      bool moved = text.starts_with("MOVED ");
      bool ask = text.starts_with("ASK ");
      if ((moved || ask) && req->redirects < kMaxRedirects) {
        auto target = parseRedirect(text);
        if (target) {
          ++req->redirects;
          if (moved) {
            slotOwner_[target->first] = target->second;
            refreshSlots();
          }
          if (!closed_) {
            send(node(target->second), req, ask);
            return;
          }
        }
      }
    }
    if (cluster_ && !r.ok()) refreshSlots();
    req->done(std::move(r));
  }

 private:
  Node& node(const Endpoint& ep) {
    auto& n = nodes_[ep.str()];
    if (!n) n = std::make_unique<Node>(io_, ep, options_, logger_);
    return *n;
  }

  Node& nodeFor(const Request& req) {
    if (cluster_ && req.slot && !slotOwner_[*req.slot].host.empty()) {
      return node(slotOwner_[*req.slot]);
    }
    // Unknown slot or any-node command: the nodes in turn, so that one
    // failed node does not take every such command with it.
    return anyNode();
  }

  void send(Node& node, std::shared_ptr<Request> req, bool asking) {
    auto conn = node.Pick();
    if (asking) {
      static const std::string kAsking = [] {
        std::string s;
        AppendCommand(s, {"ASKING"});
        return s;
      }();
      conn->Enqueue(kAsking, nullptr, req->deadline, req->timeout);
    }
    req->pool = this;
    const std::string& encoded = *req->encoded;
    auto deadline = req->deadline;
    auto timeout = req->timeout;
    conn->Enqueue(encoded, std::move(req), deadline, timeout);
  }

  // "MOVED 3999 127.0.0.1:6381" / "ASK 3999 127.0.0.1:6381".
  static std::optional<std::pair<uint16_t, Endpoint>> parseRedirect(std::string_view text) {
    auto sp1 = text.find(' ');
    auto sp2 = text.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    unsigned slot = 0;
    auto s = text.substr(sp1 + 1, sp2 - sp1 - 1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), slot);
    if (ec != std::errc() || p != s.data() + s.size() || slot >= kSlots) return std::nullopt;
    auto ep = ParseEndpoint(text.substr(sp2 + 1));
    if (!ep.ok()) return std::nullopt;
    return std::pair{static_cast<uint16_t>(slot), ep.value};
  }

  // Reads the slot map again from any node; one refresh at a time.
  void refreshSlots() {
    if (refreshing_ || closed_) return;
    refreshing_ = true;
    static const std::string kSlotsCommand = [] {
      std::string s;
      AppendCommand(s, {"CLUSTER", "SLOTS"});
      return s;
    }();
    auto req = std::make_shared<Request>();
    req->encoded = &kSlotsCommand;
    req->timeout = kDefaultDialTimeout;
    req->deadline = Clock::now() + req->timeout;
    req->done = [this](Result<Reply> r) {
      refreshing_ = false;
      if (!r.ok() || r.value.type != Reply::Type::kArray) return;
      slotsLoaded_ = true;
      for (const Reply& range : r.value.elements) {
        if (range.elements.size() < 3) continue;
        const Reply& master = range.elements[2];
        if (master.elements.size() < 2) continue;
        int64_t from = range.elements[0].integer;
        int64_t to = range.elements[1].integer;
        if (from < 0 || to >= static_cast<int64_t>(kSlots) || from > to) continue;
        Endpoint ep{master.elements[0].str, std::to_string(master.elements[1].integer)};
        // An empty host means "the node you asked"; keep what MOVED said.
        if (ep.host.empty()) continue;
        for (int64_t s = from; s <= to; ++s) slotOwner_[static_cast<size_t>(s)] = ep;
      }
    };
    send(anyNode(), std::move(req), false);
  }

  // The seeds and every node learnt since, in turn: a failed node is then
  // not the only one asked.
  Node& anyNode() {
    size_t n = nextSeed_++;
    if (nodes_.size() > seeds_.size()) {
      auto it = nodes_.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(n % nodes_.size()));
      return *it->second;
    }
    return node(seeds_[n % seeds_.size()]);
  }

  asio::io_context& io_;
  std::shared_ptr<const ClientOptions> options_;
  std::vector<Endpoint> seeds_;
  std::shared_ptr<logger::Logger> logger_;
  bool cluster_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
  std::vector<Endpoint> slotOwner_;
  size_t nextSeed_ = 0;
  bool refreshing_ = false;
  bool slotsLoaded_ = false;
  bool closed_ = false;
};

// The client's own thread: start-up's blocking commands, and callers whose
// executor is not a one-thread I/O context (or came after every place on
// such a context was taken) hand their commands over to it.
void deliver(std::shared_ptr<Request> req, Result<Reply> r) {
  if (Client::Impl* pool = std::exchange(req->pool, nullptr)) {
    pool->onReply(req, std::move(r));
    return;
  }
  req->done(std::move(r));
}

class Client::Fallback {
 public:
  Fallback(std::shared_ptr<const ClientOptions> options, std::vector<Endpoint> seeds,
           std::shared_ptr<logger::Logger> logger)
      : guard_(asio::make_work_guard(io_)),
        impl_(
            std::make_unique<Impl>(io_, std::move(options), std::move(seeds), std::move(logger))) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Fallback() {
    asio::post(io_, [this] { impl_.reset(); });
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  Impl& impl() { return *impl_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
};

namespace {

// Each caller context's pool holds one connection per node: pipelining makes
// one enough for a thread, and a single connection keeps its replies in
// order without any matching across connections.
std::shared_ptr<const ClientOptions> oneConnection(const ClientOptions& options, bool warm) {
  auto one = std::make_shared<ClientOptions>(options);
  one->PoolSize = 1;
  one->MaxActiveConns = 1;
  one->MinIdleConns = warm ? 1 : 0;
  return one;
}

}  // namespace

Client::Client(ClientOptions options, std::vector<Endpoint> seeds,
               std::shared_ptr<logger::Logger> logger, size_t contexts)
    : fallback_(std::make_unique<Fallback>(oneConnection(options, options.MinIdleConns > 0), seeds,
                                           logger)),
      local_(contexts,
             [options = oneConnection(options, false), seeds, logger](asio::io_context& io) {
               return std::make_shared<Impl>(io, options, seeds, logger);
             }) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(ClientOptions options,
                                               std::shared_ptr<logger::Logger> logger) {
  std::vector<Endpoint> seeds;
  for (const auto& a : options.Addrs) {
    auto ep = ParseEndpoint(a);
    if (!ep.ok()) return {nullptr, ep.err};
    seeds.push_back(std::move(ep.value));
  }
  if (seeds.empty()) return {nullptr, Error("redis addrs cannot be empty")};
  if (!logger) logger = logger::Logger::Discard();
  // The pool size bounds how many caller contexts get connections of their
  // own (the server has one context per I/O thread); callers beyond it share
  // the client's thread.
  size_t size = options.PoolSize > 0 ? static_cast<size_t>(options.PoolSize) : kDefaultPoolSize;
  if (options.MaxActiveConns > 0) {
    size = std::min(size, static_cast<size_t>(options.MaxActiveConns));
  }
  return {std::unique_ptr<Client>(
              new Client(std::move(options), std::move(seeds), std::move(logger), size)),
          {}};
}

namespace {

std::shared_ptr<Request> makeRequest(std::span<const std::string_view> args,
                                     Clock::duration timeout) {
  auto req = std::make_shared<Request>();
  req->timeout = timeout;
  req->deadline = Clock::now() + timeout;
  AppendCommand(req->own, args);
  req->encoded = &req->own;
  if (args.size() >= 2) {
    if (!isCommand(args[0], "PUBLISH") && !isCommand(args[0], "PING") &&
        !isCommand(args[0], "CLUSTER")) {
      req->slot = KeySlot(args[1]);
    }
  }
  return req;
}

Result<Reply> asResult(Result<Reply> r) {
  if (r.ok() && r.value.isError()) return {{}, Error(r.value.str)};
  return r;
}

// Runs the request on `impl`: at once when it is the caller's own context's
// pool, else by a post to the client's thread. The reply is posted to the
// caller's executor rather than resumed in place, so the caller never runs
// inside a connection's reader; on one thread that post is a queue push, not
// a wake-up of another thread. The handler moves on with the post, so what
// the client's side destroys afterwards is empty: nothing of the caller's
// context is destroyed on the client's thread.
template <typename Token>
auto dispatchOn(Client::Impl& impl, bool here, std::shared_ptr<Request> req, Token&& token) {
  return asio::async_initiate<Token, void(Result<Reply>)>(
      [&impl, here](auto handler, std::shared_ptr<Request> req) {
        req->done = [h = std::move(handler)](Result<Reply> r) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(
              ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        if (here) {
          impl.Dispatch(std::move(req));
        } else {
          asio::post(impl.io(),
                     [&impl, req = std::move(req)]() mutable { impl.Dispatch(std::move(req)); });
        }
      },
      token, std::move(req));
}

}  // namespace

asio::awaitable<Result<Reply>> Client::Execute(std::vector<std::string> args,
                                               Clock::duration timeout) {
  std::vector<std::string_view> views(args.begin(), args.end());
  co_return co_await ExecuteViews(std::move(views), timeout);
}

asio::awaitable<Result<Reply>> Client::ExecuteViews(std::vector<std::string_view> args,
                                                    Clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  auto req = makeRequest(args, timeout);
  // After Close no context gets a pool of its own any more; the closed
  // fallback turns the command away.
  if (!closed_.load(std::memory_order_acquire)) {
    if (Impl* here = local_.Get(executor)) {
      co_return asResult(co_await dispatchOn(*here, true, std::move(req), asio::use_awaitable));
    }
  }
  // The client's thread completes every command exactly once, by its
  // deadline at the latest, so the wait needs no timer of its own.
  co_return asResult(
      co_await dispatchOn(fallback_->impl(), false, std::move(req), asio::use_awaitable));
}

Result<Reply> Client::ExecuteBlocking(std::vector<std::string> args, Clock::duration timeout) {
  auto promise = std::make_shared<std::promise<Result<Reply>>>();
  auto future = promise->get_future();
  std::vector<std::string_view> views(args.begin(), args.end());
  auto req = makeRequest(views, timeout);
  auto once = std::make_shared<std::atomic<bool>>(false);
  req->done = [promise, once](Result<Reply> r) {
    if (!once->exchange(true)) promise->set_value(std::move(r));
  };
  Impl* impl = &fallback_->impl();
  asio::post(fallback_->io(), [impl, req] { impl->Dispatch(req); });
  // The deadline is kept on the client's thread; the margin only guards
  // against that thread having stopped.
  if (future.wait_for(timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    return {{}, timeoutError(timeout)};
  }
  return asResult(future.get());
}

asio::awaitable<Error> Client::Close(Clock::time_point deadline) {
  closed_.store(true, std::memory_order_release);
  auto executor = co_await asio::this_coro::executor;
  auto completion = ForeignCompletion<bool>::Create(executor);
  // Every pool is closed on its own context, the caller's included (that
  // one runs once this coroutine waits). The count may go below zero while
  // the posts are still being made; whoever brings it to zero completes.
  auto left = std::make_shared<std::atomic<int64_t>>(0);
  auto closeOne = [left, completion](Impl& impl) {
    impl.closeAll(Error("redis client closed"));
    if (left->fetch_sub(1, std::memory_order_acq_rel) == 1) completion->Complete(true);
  };
  int64_t posted = static_cast<int64_t>(local_.ForEach(closeOne)) + 1;
  Impl* fallback = &fallback_->impl();
  asio::post(fallback_->io(), [fallback, closeOne] { closeOne(*fallback); });
  if (left->fetch_add(posted, std::memory_order_acq_rel) + posted == 0) completion->Complete(true);
  auto done = co_await completion->Wait(std::max(deadline - Clock::now(), Clock::duration::zero()));
  if (!done) co_return Error("redis client did not close by the deadline");
  co_return Error();
}

}  // namespace lumatrace::datastore::redis
