// What an idle mutual-TLS connection holds on the server side, and what
// each candidate reduction takes off it.
//
//   bench_tls_idle_memory PKI_DIR [N] [--sites]
//
// PKI_DIR is what tools/dev-pki.sh makes; the client presents vehicle.pem
// and, like the load tool, sends the chain OpenSSL builds for it from
// ca.pem (leaf, issuer, root). For each variant, N TLS 1.3
// handshakes with a client certificate run in memory (over socket pairs)
// against the listener's own context, built by the functions the server
// uses; the server side is our SocketTLSStream, set up as the server sets
// it up. After the handshake the server side reads once (nothing has come:
// it waits, as an idle WebSocket does), the client side is freed and the
// N server connections are kept. The figure is tcmalloc's
// generic.current_allocated_bytes, less what it was before, divided by N:
// live heap, no allocator retention.
//
// With --sites, OpenSSL's allocations are also followed by the file and
// line that made them (CRYPTO_set_mem_functions), and the sites still live
// per idle connection are listed for each variant. The bookkeeping
// allocates too, so the tcmalloc figures of such a run are not comparable.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/tls.h"
#include "config/config.h"
#include "logger/logger.h"
#include "server/http/http.h"
#include "server/http/server.h"
#include "server/http/tls_stream.h"

namespace asio = boost::asio;
using lumatrace::server::http::SocketTLSStream;

namespace {

// ---- tcmalloc's figure ----

int64_t allocatedBytes() {
  using GetProperty = int (*)(const char*, size_t*);
  static auto* get =
      reinterpret_cast<GetProperty>(::dlsym(RTLD_DEFAULT, "MallocExtension_GetNumericProperty"));
  if (get == nullptr) {
    std::fprintf(stderr, "tcmalloc is not linked in\n");
    std::exit(1);
  }
  size_t v = 0;
  get("generic.current_allocated_bytes", &v);
  return static_cast<int64_t>(v);
}

// ---- OpenSSL allocations by site ----

struct Block {
  size_t size;
  const char* file;
  int line;
};
bool tracking = false;
std::unordered_map<void*, Block>* blocks = nullptr;

void* trackMalloc(size_t n, const char* file, int line) {
  void* p = std::malloc(n);
  if (tracking && p != nullptr) (*blocks)[p] = Block{n, file, line};
  return p;
}

void trackFree(void* p, const char*, int) {
  if (tracking && p != nullptr) blocks->erase(p);
  std::free(p);
}

void* trackRealloc(void* old, size_t n, const char* file, int line) {
  if (tracking && old != nullptr) blocks->erase(old);
  void* p = std::realloc(old, n);
  if (tracking && p != nullptr) (*blocks)[p] = Block{n, file, line};
  return p;
}

std::map<std::string, std::pair<int64_t, int64_t>> sites() {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  if (blocks == nullptr) return out;
  for (const auto& [p, b] : *blocks) {
    std::string file = b.file != nullptr ? b.file : "?";
    // The build's directory prefix says nothing.
    if (auto cut = file.find("ssl/");
        cut != std::string::npos && file.find("crypto/") == std::string::npos) {
      file = file.substr(cut);
    } else if (auto c2 = file.find("crypto/"); c2 != std::string::npos) {
      file = file.substr(c2);
    } else if (auto c3 = file.find("providers/"); c3 != std::string::npos) {
      file = file.substr(c3);
    }
    auto& s = out[file + ":" + std::to_string(b.line)];
    s.first += static_cast<int64_t>(b.size);
    s.second += 1;
  }
  return out;
}

// ---- the variants ----

struct Variant {
  const char* name;
  // Keep a copy of the verified chain, as tlsStateOf does: 0 none, 1 the
  // leaf only, 2 the whole chain.
  int keepChain = 2;
  bool freeBuffers = false;
  bool readAhead = true;
  bool dropClientCAList = false;
  bool dropPeerChain = false;
  const char* groups = "X25519";
};

struct Idle {
  std::unique_ptr<SocketTLSStream> stream;
  std::vector<std::shared_ptr<X509>> chain;
  int clientFd = -1;
};

// One handshake in memory; false when it failed.
bool handshake(asio::io_context& io, asio::ssl::context& serverCtx, SSL_CTX* clientCtx,
               const Variant& v, Idle& out) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    std::perror("socketpair");
    return false;
  }
  asio::ip::tcp::socket s(io);
  s.assign(asio::ip::tcp::v4(), fds[0]);
  auto stream = std::make_unique<SocketTLSStream>(std::move(s), serverCtx);
  SSL* server = stream->native_handle();
  if (!v.readAhead) SSL_set_read_ahead(server, 0);
  if (v.dropClientCAList) SSL_set_client_CA_list(server, nullptr);

  SSL* client = SSL_new(clientCtx);
  SSL_set_fd(client, fds[1]);
  SSL_set_connect_state(client);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);

  bool serverDone = false;
  boost::system::error_code serverEc;
  stream->async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
    serverDone = true;
    serverEc = ec;
  });
  bool clientDone = false;
  for (int i = 0; i < 1000 && !(serverDone && clientDone); ++i) {
    if (!clientDone) {
      int r = SSL_do_handshake(client);
      if (r == 1) {
        clientDone = true;
      } else {
        int e = SSL_get_error(client, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          std::fprintf(stderr, "client handshake failed: %d\n", e);
          ERR_print_errors_fp(stderr);
          break;
        }
      }
    }
    io.restart();
    io.poll();
  }
  SSL_free(client);
  if (!serverDone || serverEc || !clientDone) {
    std::fprintf(stderr, "server handshake: %s\n",
                 serverDone ? serverEc.message().c_str() : "not finished");
    ::close(fds[1]);
    return false;
  }

  if (v.keepChain > 0 && SSL_get0_peer_certificate(server) != nullptr &&
      SSL_get_verify_result(server) == X509_V_OK) {
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(server)) {
      int keep = v.keepChain == 1 ? std::min(1, sk_X509_num(chain)) : sk_X509_num(chain);
      for (int i = 0; i < keep; ++i) {
        X509* x = sk_X509_value(chain, i);
        X509_up_ref(x);
        out.chain.emplace_back(x, [](X509* c) { X509_free(c); });
      }
    }
  }
  if (v.dropPeerChain) {
    // The stack is the session's own; what it holds is referenced by the
    // verified chain as well, so only the references go.
    if (STACK_OF(X509)* peer = SSL_get_peer_cert_chain(server)) {
      while (sk_X509_num(peer) > 0) X509_free(sk_X509_pop(peer));
    }
  }
  // The idle read: nothing has come, so it waits with the buffers given
  // back (unless the variant leaves them).
  char byte;
  size_t n = 0;
  if (SSL_read_ex(server, &byte, 1, &n) == 1 || SSL_get_error(server, 0) == SSL_ERROR_SSL) {
    std::fprintf(stderr, "unexpected read result\n");
  }
  ERR_clear_error();
  if (v.freeBuffers) SSL_free_buffers(server);
  out.stream = std::move(stream);
  out.clientFd = fds[1];
  return true;
}

void run(asio::io_context& io, asio::ssl::context& serverCtx, const std::string& pki,
         const Variant& v, int n, bool bySite) {
  SSL_CTX* clientCtx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(clientCtx, TLS1_3_VERSION);
  SSL_CTX_use_certificate_chain_file(clientCtx, (pki + "/vehicle.pem").c_str());
  SSL_CTX_use_PrivateKey_file(clientCtx, (pki + "/vehicle.key").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_load_verify_locations(clientCtx, (pki + "/ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(clientCtx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_groups_list(clientCtx, v.groups);

  std::vector<Idle> idle(n);
  // Warm-up: lazily made state (provider caches, error strings) is not
  // the connections'.
  for (int i = 0; i < 20; ++i) {
    Idle w;
    handshake(io, serverCtx, clientCtx, v, w);
    if (w.clientFd >= 0) ::close(w.clientFd);
  }
  std::map<std::string, std::pair<int64_t, int64_t>> before;
  if (bySite) before = sites();
  int64_t base = allocatedBytes();
  int ok = 0;
  for (auto& c : idle) ok += handshake(io, serverCtx, clientCtx, v, c) ? 1 : 0;
  int64_t full = allocatedBytes();
  std::printf("%-34s %6d conns  %8.0f bytes/conn\n", v.name, ok,
              ok ? static_cast<double>(full - base) / ok : 0.0);
  if (bySite && ok > 0) {
    auto after = sites();
    std::vector<std::pair<int64_t, std::string>> rows;
    int64_t total = 0;
    for (const auto& [site, s] : after) {
      auto it = before.find(site);
      int64_t d = s.first - (it == before.end() ? 0 : it->second.first);
      int64_t c = s.second - (it == before.end() ? 0 : it->second.second);
      if (d <= 0) continue;
      total += d;
      char line[256];
      std::snprintf(line, sizeof line, "%-40s %7.1f blocks", site.c_str(),
                    static_cast<double>(c) / ok);
      rows.emplace_back(d, line);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("    OpenSSL, requested bytes: %.0f per connection\n",
                static_cast<double>(total) / ok);
    for (size_t i = 0; i < rows.size() && i < 40; ++i) {
      std::printf("    %7.0f  %s\n", static_cast<double>(rows[i].first) / ok,
                  rows[i].second.c_str());
    }
  }
  for (auto& c : idle) {
    if (c.clientFd >= 0) ::close(c.clientFd);
  }
  idle.clear();
  SSL_CTX_free(clientCtx);
  io.restart();
  io.poll();
}

}  // namespace

int main(int argc, char** argv) {
  bool bySite = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sites") == 0) {
      bySite = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s PKI_DIR [N] [--sites]\n", argv[0]);
    return 2;
  }
  if (bySite) {
    blocks = new std::unordered_map<void*, Block>();
    if (CRYPTO_set_mem_functions(trackMalloc, trackRealloc, trackFree) != 1) {
      std::fprintf(stderr, "OpenSSL allocated before main; sites are not available\n");
      return 1;
    }
    tracking = true;
  }
  const std::string pki = args[0];
  const int n = args.size() > 1 ? std::atoi(args[1].c_str()) : 2000;

  namespace cfgns = lumatrace::config;
  cfgns::Config cfg;
  cfg.TLS = cfgns::TLS{pki + "/ca.pem", pki + "/server.pem", pki + "/server.key"};
  auto settings =
      lumatrace::app::ExtractServiceTLSConfig(cfg, *lumatrace::logger::Logger::Discard());
  if (settings.err) {
    std::fprintf(stderr, "%s\n", settings.err.message().c_str());
    return 1;
  }
  auto& ctx = *settings.value.context;
  if (auto e = lumatrace::server::http::PrepareServerContext(ctx, cfg.TLS->ServerCert,
                                                             cfg.TLS->ServerKey)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  std::printf("client CA names sent: %d\n",
              sk_X509_NAME_num(SSL_CTX_get_client_CA_list(ctx.native_handle())));

  asio::io_context io;
  // "before" is the server as it was: the verified chain copied into the
  // TLS state, the certificates the device sent kept by the session. Each
  // other line changes one thing from it.
  const Variant variants[] = {
      {.name = "before"},
      {.name = "server now: sent certs released", .dropPeerChain = true},
      {.name = "no chain copy", .keepChain = 0},
      {.name = "leaf copy only", .keepChain = 1},
      {.name = "+ SSL_free_buffers", .freeBuffers = true},
      {.name = "read-ahead off", .readAhead = false},
      {.name = "own client CA list dropped", .dropClientCAList = true},
      {.name = "group P-256", .groups = "P-256"},
      {.name = "all of: leaf, CA list, sent certs",
       .keepChain = 1,
       .dropClientCAList = true,
       .dropPeerChain = true},
  };
  for (const auto& v : variants) run(io, ctx, pki, v, n, bySite);
  return 0;
}
