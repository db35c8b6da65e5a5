/*
 * Writes a JSON configuration, starts the server binary as a child process and polls the loopback
 * port or the child's standard error file until an expected state appears. Start has to come
 * first, because it creates the process that WaitListening dereferences. The log methods read the
 * whole file again on each call, so they see what the child has written so far. RunInDir stands
 * apart: it forks by itself and leaves the held process alone.
 */
#include "server_binary.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sstream>
#include <thread>

#include "paths.h"

namespace lumatrace::testing {

boost::json::object BinaryConfig(const TestPKI& pki, uint16_t port, boost::json::object records) {
  return boost::json::object{
      {"host", "127.0.0.1"},
      {"port", port},
      {"log_level", "info"},
      {"json_log_enable", true},
      {"tls",
       {{"server_cert", pki.serverCert.string()},
        {"server_key", pki.serverKey.string()},
        {"ca_file", pki.deviceCA.string()}}},
      {"records", std::move(records)},
  };
}

std::string ServerBinary::Path() { return LUMATRACE_BINARY_DIR + "/lumatrace"; }

// Initialisation follows the declared order, dir, pki, port, config: the certificates are written
// into dir, and config takes their paths, so dir and pki must stay declared ahead of config.
ServerBinary::ServerBinary(boost::json::object records, uint16_t port)
    : pki(dir.path()), port(port), config(BinaryConfig(pki, port, std::move(records))) {}

void ServerBinary::Start(std::vector<std::string> env, std::vector<std::string> launcher) {
  WriteFile(dir / "config.json", boost::json::serialize(config));
  std::vector<std::string> argv = std::move(launcher);
  argv.insert(argv.end(), {Path(), "-config", (dir / "config.json").string()});
  process =
      std::make_unique<Process>(std::move(argv), std::move(env), dir / "stdout", dir / "stderr");
}

bool ServerBinary::WaitListening(std::chrono::milliseconds timeout) {
  // A process that has ended also ends the wait, so a failed start does not use up the timeout;
  // the second Running check then turns that outcome into false.
  return WaitFor([&] { return !process->Running() || CanConnectLoopback(port); }, timeout) &&
         process->Running();
}

bool ServerBinary::StartListening(std::vector<std::string> env) {
  Start(std::move(env));
  return WaitListening();
}

ServerBinary::Run ServerBinary::RunInDir(const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) const {
  Run result;
  const std::string binary = Path();
  const std::string outPath = (dir / "output.txt").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execv wants a null-terminated array of pointers; the characters stay owned by binary and
    // args.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG lets the loop look at the clock while the child runs. A child ended by a signal is
    // reaped here too, but status stays empty.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
      break;
    }
    // The blocking waitpid after SIGKILL reaps the child, and output it wrote before the limit is
    // still read below.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.output = ReadFile(dir / "output.txt");
  return result;
}

std::string ServerBinary::Log() const { return ReadFile(dir / "stderr"); }

bool ServerBinary::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout);
}

std::optional<boost::json::object> ServerBinary::LogLine(const std::string& msg) const {
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    // Lines that are not JSON objects, such as plain error text, are passed over.
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (const auto* m = o.if_contains("msg"); m && m->is_string() && m->as_string() == msg) {
      return o;
    }
  }
  return std::nullopt;
}

clients::device::ClientOptions LoopbackDevice(uint16_t port, const TestPKI& pki,
                                              const std::filesystem::path& cert,
                                              const std::filesystem::path& key) {
  clients::device::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.certFile = cert.string();
  o.keyFile = key.string();
  o.caFile = pki.serverCA.string();
  o.serverName = "localhost";
  return o;
}

clients::device::ClientOptions ServerBinary::Device(const std::filesystem::path& cert,
                                                    const std::filesystem::path& key) const {
  return LoopbackDevice(port, pki, cert, key);
}

}  // namespace lumatrace::testing
