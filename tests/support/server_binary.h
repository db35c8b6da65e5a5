// The server binary of this build run as a child process, as operators run
// it: a generated PKI and a configuration file in a temporary directory, a
// free loopback port, standard error (the JSON log) kept in a file there.
// Every test that starts the binary does it through this class, so that a
// change to how the server starts or logs is mended in one place.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/client.h"
#include "process.h"
#include "test_pki.h"

namespace lumatrace::testing {

// The configuration the binary gets: 127.0.0.1:`port`, JSON log lines at info
// level, the server side of `pki`, and `records`; callers add what their case
// needs.
boost::json::object BinaryConfig(const TestPKI& pki, uint16_t port, boost::json::object records);

// A device that dials a server on loopback port `port` with its certificate
// and key, trusting the server certificate the test PKI issues.
clients::device::ClientOptions LoopbackDevice(uint16_t port, const TestPKI& pki,
                                              const std::filesystem::path& cert,
                                              const std::filesystem::path& key);

class ServerBinary {
 public:
  // Where the build put the binary.
  static std::string Path();

  // The configuration is written at Start, so a case may change `config`
  // until then.
  explicit ServerBinary(boost::json::object records = {{"V", boost::json::array{"logger"}}},
                        uint16_t port = FreeLoopbackPort());

  // Starts the binary with `-config` and the file; `env` adds environment
  // entries, `launcher` is a command the binary is started through (e.g.
  // prlimit and its arguments).
  void Start(std::vector<std::string> env = {}, std::vector<std::string> launcher = {});
  // Whether the vehicle-facing listener accepts within `timeout` while the
  // process still runs.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Start and WaitListening.
  bool StartListening(std::vector<std::string> env = {});

  // One run to its end as an operator starts it by hand: from `dir` as the
  // working directory, with `args` only (no configuration file is written),
  // standard output and error together. Killed by its PID after `limit`.
  struct Run {
    std::optional<int> status;  // the exit status; none when killed or signalled
    std::string output;
  };
  Run RunInDir(const std::vector<std::string>& args,
               std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

  // Standard error: the JSON log lines, and the error a failed start ends with.
  std::string Log() const;
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The first JSON log line whose "msg" is `msg`.
  std::optional<boost::json::object> LogLine(const std::string& msg) const;

  // A device of this server: its certificate and key, the server's trust.
  clients::device::ClientOptions Device(const std::filesystem::path& cert,
                                        const std::filesystem::path& key) const;
  // The vehicle of the PKI, which the server accepts.
  clients::device::ClientOptions Vehicle() const { return Device(pki.vehicleCert, pki.vehicleKey); }

  TempDir dir;
  TestPKI pki;
  uint16_t port;
  boost::json::object config;
  std::unique_ptr<Process> process;
};

}  // namespace lumatrace::testing
