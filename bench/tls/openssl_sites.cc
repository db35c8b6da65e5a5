// Preloaded into the server by bench/tls/idle_sites.sh: follows OpenSSL's
// allocations by the source file and line that made them, which the heap
// profile cannot tell (the distribution's libssl and libcrypto are
// stripped). lt_dump_openssl_sites(path), called from gdb, writes the live
// bytes requested, blocks and bytes given by the allocator of each site.
//
// The hooks must be in place before OpenSSL allocates anything, hence the
// constructor of a preloaded library.
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

struct Block {
  size_t size;
  // What the allocator gave (its size class), as its own figures count it.
  size_t usable;
  const char* file;
  int line;
};

std::mutex* mu;
std::unordered_map<void*, Block>* live;

void* hookMalloc(size_t n, const char* file, int line) {
  void* p = std::malloc(n);
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(*mu);
    (*live)[p] = Block{n, malloc_usable_size(p), file, line};
  }
  return p;
}

void hookFree(void* p, const char*, int) {
  if (p != nullptr) {
    std::lock_guard<std::mutex> lock(*mu);
    live->erase(p);
  }
  std::free(p);
}

void* hookRealloc(void* old, size_t n, const char* file, int line) {
  if (old == nullptr) return hookMalloc(n, file, line);
  std::lock_guard<std::mutex> lock(*mu);
  void* p = std::realloc(old, n);
  if (p != nullptr || n == 0) live->erase(old);
  if (p != nullptr) (*live)[p] = Block{n, malloc_usable_size(p), file, line};
  return p;
}

__attribute__((constructor)) void install() {
  mu = new std::mutex;
  live = new std::unordered_map<void*, Block>;
  if (CRYPTO_set_mem_functions(hookMalloc, hookRealloc, hookFree) != 1) {
    std::fprintf(stderr, "openssl_sites: OpenSSL allocated first; no sites\n");
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int lt_dump_openssl_sites(const char* path) {
  struct Site {
    unsigned long bytes = 0, blocks = 0, usable = 0;
  };
  std::map<std::string, Site> sites;
  {
    std::lock_guard<std::mutex> lock(*mu);
    for (const auto& [p, b] : *live) {
      std::string file = b.file != nullptr ? b.file : "?";
      for (const char* root : {"ssl/", "crypto/", "providers/"}) {
        if (auto at = file.rfind(std::string("/") + root); at != std::string::npos) {
          file = file.substr(at + 1);
          break;
        }
      }
      auto& s = sites[file + ":" + std::to_string(b.line)];
      s.bytes += b.size;
      s.blocks += 1;
      s.usable += b.usable;
    }
  }
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return -1;
  for (const auto& [site, s] : sites)
    std::fprintf(f, "%s %lu %lu %lu\n", site.c_str(), s.bytes, s.blocks, s.usable);
  std::fclose(f);
  return static_cast<int>(sites.size());
}
