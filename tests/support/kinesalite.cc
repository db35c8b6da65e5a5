/*
 * Starts the kinesalite Node module as a child process on a free loopback port and waits until
 * that port accepts a connection. The constructor does all of this, and when the module or node is
 * missing or the port stays closed it leaves the reason in problem_ instead of throwing, so a test
 * has to look at Problem() before it uses the URL.
 */
#include "kinesalite.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "loopback.h"
#include "paths.h"

namespace lumatrace::testing {

namespace {

// A bare TCP connect, closed at once; with TLS no handshake is tried.
bool portOpen(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string nodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

Kinesalite::Kinesalite(std::string certFile, std::string keyFile)
    : tls_(!certFile.empty() && !keyFile.empty()) {
  std::filesystem::path repo = SourceDir();
  std::filesystem::path module = repo / "build/npm/node_modules/kinesalite";
  std::string node = nodePath();
  if (!std::filesystem::exists(module) || node.empty()) {
    problem_ = "kinesalite is missing (" + module.string() + "): run scripts/install-deps.sh";
    return;
  }
  port_ = FreeLoopbackPort();
  std::string tlsOptions = tls_ ? ", ssl: true, cert: require('fs').readFileSync('" + certFile +
                                      "'), key: require('fs').readFileSync('" + keyFile + "')"
                                : "";
  // Paths stand inside single-quoted JavaScript strings, so they must not contain a single quote.
  // Signal 0 sends nothing and throws once no process has that id, so node exits about half a
  // second after the test process is gone.
  std::string script = "require('" + module.string() + "')({createStreamMs: 0, deleteStreamMs: 0" +
                       tlsOptions + "}).listen(" + std::to_string(port_) +
                       ", '127.0.0.1');"
                       // Gone with the test even when the test dies first.
                       "setInterval(() => { try { process.kill(" +
                       std::to_string(getpid()) + ", 0) } catch (e) { process.exit(0) } }, 500)";
  process_ = std::make_unique<Process>(std::vector<std::string>{node, "-e", script},
                                       std::vector<std::string>{}, dir_ / "kinesalite.out",
                                       dir_ / "kinesalite.err");
  if (!WaitFor([&] { return portOpen(port_); }, std::chrono::seconds(10))) {
    problem_ = "kinesalite did not listen: " + ReadFile(dir_ / "kinesalite.err");
  }
}

}  // namespace lumatrace::testing
