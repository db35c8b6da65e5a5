// Reading the configuration file: decoding and validation.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"

namespace lumatrace::config {

namespace {

// System error texts start lower-case in our messages ("open config.json: no
// such file or directory"), matching how operators grep for them.
std::string systemError(int code) {
  std::string text = std::strerror(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Reads up to the end of the document's first JSON value: the decoder
// looks at nothing after it, and a pipe's writer may keep its end open.
Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::Format("open {}: {}", path, systemError(errno))};
  std::string text;
  FirstValueScanner scanner;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return {{}, Error::Format("read {}: {}", path, systemError(code))};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (scanner.Feed(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
  return {std::move(text), {}};
}

}  // namespace

Result<std::shared_ptr<Config>> loadApplicationConfig(const std::string& path,
                                                      std::span<const SectionDecoder> sections) {
  auto text = readFile(path);
  if (!text.ok()) return {nullptr, text.err};
  auto decoded = DecodeConfig(text.value, sections);
  if (!decoded.ok()) return decoded;
  if (Error err = validateConfig(*decoded.value)) return {nullptr, err};
  return decoded;
}

}  // namespace lumatrace::config
