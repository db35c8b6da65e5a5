#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumatrace::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lumatrace-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The lowest port the kernel hands out for outgoing connections and bind(0).
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  if (in >> low >> high) return low;
  return 32768;
}

bool bindsOnLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  // CTest runs many test processes at once. A port taken with bind(0) and
  // released can be handed to another process's bind(0) or to an outgoing
  // connection before our server binds it, and the test then talks to the
  // wrong listener. So ports come from below the kernel's ephemeral range,
  // and each one is claimed for the life of this process by a lock file that
  // every test process honours.
  constexpr int kFirst = 20000;
  const int end = std::min(ephemeralLow(), 32768);
  if (end - kFirst < 100) throw std::runtime_error("no port range below the ephemeral ports");
  const auto dir = std::filesystem::temp_directory_path() / "lumatrace-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  static std::mt19937 pick(std::random_device{}());
  const int span = end - kFirst;
  const int start = static_cast<int>(pick() % static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    auto port = static_cast<uint16_t>(kFirst + (start + i) % span);
    int fd = open((dir / std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("cannot create a port lock file in " + dir.string());
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !bindsOnLoopback(port)) {
      close(fd);
      continue;
    }
    // The descriptor stays open on purpose: the claim ends with the process.
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Process::Process(std::vector<std::string> argv, std::vector<std::string> env,
                 std::filesystem::path stdoutPath, std::filesystem::path stderrPath)
    : stdout_(std::move(stdoutPath)), stderr_(std::move(stderrPath)) {
  // An entry given here replaces the inherited one of the same name (the
  // C library's getenv would find the inherited one first).
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> envAll;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view inherited(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
      return nameOf(given) == nameOf(inherited);
    });
    if (!replaced) envAll.emplace_back(inherited);
  }
  for (auto& e : env) envAll.push_back(std::move(e));
  std::vector<char*> argvC;
  for (auto& a : argv) argvC.push_back(a.data());
  argvC.push_back(nullptr);
  std::vector<char*> envC;
  for (auto& e : envAll) envC.push_back(e.data());
  envC.push_back(nullptr);

  int out = open(stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot open child output files");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test binary that dies (a sanitizer report, a crash, CTest's time
    // limit) takes its servers with it instead of leaving them running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    execve(argvC[0], argvC.data(), envC.data());
    _exit(127);
  }
  close(out);
  close(err);
}

Process::~Process() { Kill(); }

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::Running() { return !WaitExit(std::chrono::milliseconds(0)).has_value(); }

void Process::Kill() {
  if (pid_ <= 0 || status_) return;
  if (!Running()) return;
  ::kill(pid_, SIGTERM);
  if (WaitExit(std::chrono::milliseconds(2000))) return;
  ::kill(pid_, SIGKILL);
  WaitExit(std::chrono::milliseconds(5000));
}

bool CanConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace lumatrace::testing
