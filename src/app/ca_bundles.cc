#include "app/ca_bundles.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace lumatrace::app {

namespace ca_bundles_data {
extern const unsigned char kCABundle_eng[];
extern const size_t kCABundle_eng_size;
extern const unsigned char kCABundle_prod[];
extern const size_t kCABundle_prod_size;
}  // namespace ca_bundles_data

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

std::string_view BuiltinCABundle(std::string_view environment) {
  using namespace ca_bundles_data;
  if (environment == "eng") {
    return {reinterpret_cast<const char*>(kCABundle_eng), kCABundle_eng_size};
  }
  if (environment == "prod") {
    return {reinterpret_cast<const char*>(kCABundle_prod), kCABundle_prod_size};
  }
  return {};
}

std::vector<UniqueX509> ParsePEMCertificates(std::string_view pem) {
  std::vector<UniqueX509> out;
  size_t pos = 0;
  while (true) {
    const size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    const size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) break;
    // A second BEGIN before this block's END means the first block is
    // truncated: drop it and start again at the later one.
    const size_t next_begin = pem.find(kBegin, begin + kBegin.size());
    if (next_begin != std::string_view::npos && next_begin < end) {
      pos = next_begin;
      continue;
    }
    const std::string_view block = pem.substr(begin, end + kEnd.size() - begin);
    pos = end + kEnd.size();
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    if (!bio) continue;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert) out.emplace_back(cert);
  }
  // A block that failed to decode leaves its reason on the thread's error
  // queue; it is not a failure of the caller's later TLS calls.
  ERR_clear_error();
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Format("open {}: {}", path, errnoText(errno))};
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {{}, Error::Format("read {}: {}", path, errnoText(err))};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(data), {}};
}

}  // namespace lumatrace::app
