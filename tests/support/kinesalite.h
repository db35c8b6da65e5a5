// kinesalite, the local data-stream service, started on loopback for a
// test: in-memory storage, streams active at once, stopped by PID (and gone
// by itself when the test process dies). It comes from npm into the
// repository's build/npm (scripts/install-deps.sh).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "process.h"

namespace lumatrace::testing {

class Kinesalite {
 public:
  // Plain HTTP; with both files, HTTPS with that certificate and key.
  explicit Kinesalite(std::string certFile = "", std::string keyFile = "");
  // Empty when it runs; else why it could not be started.
  const std::string& Problem() const { return problem_; }
  // HTTPS is reached by the name "localhost", the certificate's.
  std::string URL() const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  uint16_t port() const { return port_; }
  // Ends it (by its PID), for a test of the service going away.
  void Stop() { process_.reset(); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::string problem_;
  std::unique_ptr<Process> process_;
};

}  // namespace lumatrace::testing
