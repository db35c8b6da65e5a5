// Child processes, temporary directories and free loopback ports for tests
// that start real programs. Every wait is bounded, and a child is only ever
// signalled by its own PID.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lumatrace::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago and that no other test
// process will be given while this one runs.
uint16_t FreeLoopbackPort();

// Whether something accepts TCP connections on 127.0.0.1:port now.
bool CanConnectLoopback(uint16_t port);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

// Polls `done` every 20 ms until it holds or `timeout` passes.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);

class Process {
 public:
  // Starts `argv[0]` with the given arguments and extra environment entries
  // ("NAME=value", replacing an inherited entry of that name); standard
  // output and error go to the two files.
  Process(std::vector<std::string> argv, std::vector<std::string> env,
          std::filesystem::path stdoutPath, std::filesystem::path stderrPath);
  // Ends a still running child: SIGTERM, then SIGKILL after a short grace.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the child has ended within `timeout`; none when it
  // still runs. A child ended by a signal reports 128 + the signal.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stdout_;
  std::filesystem::path stderr_;
};

}  // namespace lumatrace::testing
