/*
 * Gives MQTT tests a real broker, a subscriber and a fake broker. Mosquitto writes its
 * configuration and certificates into a temporary directory and runs the broker as a child process
 * that can be restarted on the same port. Subscriber runs mosquitto_sub against a broker that is
 * already up, and parses its output file whenever messages are asked for. SilentBroker is a thread
 * in this process that answers connects and pings, but counts publishes without acknowledging
 * them.
 */
#include "mosquitto.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "certs.h"
#include "process.h"

namespace lumatrace::testing {

namespace {

std::string mosquittoBinary() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto", "/usr/local/sbin/mosquitto"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "mosquitto";
}

}  // namespace

// Prepares the settings but does not start the broker. They hold no listener line, because the
// port may still change before the broker is up; writeConfig adds it.
Mosquitto::Mosquitto(BrokerOptions options)
    : options_(std::move(options)), port_(FreeLoopbackPort()) {
  std::string conf = std::string("persistence false\n") + "log_dest stderr\n" + "log_type all\n" +
                     // Keeps the test's own user when started as root, so
                     // the broker can read the files of the temporary
                     // directory.
                     "user root\n";
  if (options_.username.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    WriteFile(dir_ / "passwd", options_.username + ":" + options_.password + "\n");
    // The file holds the password as plain text until this run with -U replaces it by a hash in
    // place, so it must finish before the broker reads the file.
    Process hash({"/usr/bin/mosquitto_passwd", "-U", (dir_ / "passwd").string()}, {},
                 dir_ / "passwd.out", dir_ / "passwd.err");
    if (hash.WaitExit(std::chrono::seconds(10)) != 0) {
      throw std::runtime_error("mosquitto_passwd failed: " + ReadFile(dir_ / "passwd.err"));
    }
    conf += "allow_anonymous false\npassword_file " + (dir_ / "passwd").string() + "\n";
  }
  if (options_.tls) {
    CertAndKey ca = MakeRootCA("Test MQTT CA");
    CertAndKey server = MakeServerCert("localhost", ca);
    WriteCertPem(caFile(), ca.get());
    WriteCertPem(dir_ / "server.pem", server.get());
    WriteKeyPem(dir_ / "server.key", server.key.get());
    conf += "cafile " + caFile().string() + "\ncertfile " + (dir_ / "server.pem").string() +
            "\nkeyfile " + (dir_ / "server.key").string() + "\n";
    CertAndKey client = MakeLeaf("test-mqtt-client", ca);
    WriteCertPem(clientCertFile(), client.get());
    WriteKeyPem(clientKeyFile(), client.key.get());
    if (options_.requireClientCertificate) conf += "require_certificate true\n";
  }
  settings_ = conf;
}

// The listener line comes first, since mosquitto applies the certificate settings to the listener
// named above them. Start calls this on each attempt so that a new port reaches the file.
void Mosquitto::writeConfig() {
  WriteFile(dir_ / "mosquitto.conf",
            "listener " + std::to_string(port_) + " 127.0.0.1\n" + settings_);
}

Mosquitto::~Mosquitto() { Stop(); }

bool Mosquitto::Start() {
  Stop();
  // A port found free may be taken by another program before the broker
  // binds it; the first start then moves to another port. A restart keeps
  // its port, as clients reconnect to it.
  for (int attempt = 0; attempt < (started_ ? 1 : 3); ++attempt) {
    if (attempt > 0) port_ = FreeLoopbackPort();
    writeConfig();
    process_ = std::make_unique<Process>(
        std::vector<std::string>{mosquittoBinary(), "-c", (dir_ / "mosquitto.conf").string()},
        std::vector<std::string>{}, dir_ / "stdout.log", dir_ / "broker.log");
    // Its own listening line tells this broker from another program that
    // holds the port.
    const std::string listening = "listen socket on port " + std::to_string(port_);
    // The wait also ends when the process exits, so a broker that gives up early does not cost the
    // full five seconds; that is why Running is checked once more below.
    bool up = WaitFor(
        [&] {
          return !process_->Running() ||
                 (log().find(listening) != std::string::npos && CanConnectLoopback(port_));
        },
        std::chrono::seconds(5));
    if (up && process_->Running()) {
      started_ = true;
      return true;
    }
    Stop();
  }
  return false;
}

// Does nothing without a process, so Start and the destructor can call it at any time. Waiting for
// the exit gives the old broker time to release the port that a restart binds again.
void Mosquitto::Stop() {
  if (!process_) return;
  process_->Kill();
  process_->WaitExit(std::chrono::seconds(5));
  process_.reset();
}

std::string Mosquitto::url() const {
  return (options_.tls ? "ssl://localhost:" : "tcp://127.0.0.1:") + std::to_string(port_);
}

std::string Mosquitto::log() const { return ReadFile(dir_ / "broker.log"); }

Subscriber::Subscriber(const Mosquitto& broker, const std::string& filter, bool hex) {
  // A separate program, so that the producer under test is the only client
  // of the library in this process: the library polls its connections on
  // one thread, and an idle one makes every new connection wait out its poll.
  static std::atomic<int> count{0};
  // Each subscriber needs its own id: a broker drops an older connection when a client connects
  // with the same one, and the wait below looks for the id in the broker's log.
  std::string id = "test-subscriber-" + std::to_string(++count);
  output_ = dir_ / "messages.txt";
  // Subscribing at QoS 2 lets messages arrive at the QoS they were published with. The format
  // prints topic, QoS, retain flag and payload with tabs between them; hex keeps tabs and newlines
  // in a payload from breaking up the line.
  std::vector<std::string> argv{"/usr/bin/mosquitto_sub",
                                "-p",
                                std::to_string(broker.port()),
                                "-i",
                                id,
                                "-q",
                                "2",
                                "-t",
                                filter,
                                "-F",
                                hex ? "%t\\t%q\\t%r\\t%x" : "%t\\t%q\\t%r\\t%p"};
  if (broker.options().tls) {
    argv.insert(argv.end(), {"-h", "localhost", "--cafile", broker.caFile().string()});
    if (broker.options().requireClientCertificate) {
      argv.insert(argv.end(), {"--cert", broker.clientCertFile().string(), "--key",
                               broker.clientKeyFile().string()});
    }
  } else {
    argv.insert(argv.end(), {"-h", "127.0.0.1"});
  }
  process_ =
      std::make_unique<Process>(argv, std::vector<std::string>{}, output_, dir_ / "stderr.txt");
  // Without this wait a message published straight after construction could be missed. The SUBACK
  // line shows up in the log because the settings ask for log_type all.
  if (!testing::WaitFor(
          [&] { return broker.log().find("Sending SUBACK to " + id) != std::string::npos; },
          std::chrono::seconds(5))) {
    throw std::runtime_error("subscriber was not subscribed: " + ReadFile(dir_ / "stderr.txt"));
  }
}

Subscriber::~Subscriber() = default;

std::vector<Received> Subscriber::Messages() const {
  std::vector<Received> out;
  std::string text = ReadFile(output_);
  size_t pos = 0;
  // Only finished lines: the last one may still be being written.
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::string line = text.substr(pos, nl - pos);
    // With topic a/b, QoS 1, no retain flag and payload hello, the tabs are at 3, 5 and 7, so the
    // payload is the text from 8 on. Later tabs stay in the payload.
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(c + 1), std::stoi(line.substr(a + 1, b - a - 1)),
                   line.substr(b + 1, c - b - 1) == "1"});
  }
  return out;
}

bool Subscriber::WaitFor(size_t count, std::chrono::milliseconds timeout) const {
  return testing::WaitFor([&] { return Messages().size() >= count; }, timeout);
}

// Searches from the newest message back. An empty payload comes back as an empty string; nullopt
// means no message on that topic.
std::optional<std::string> Subscriber::Last(const std::string& topic) const {
  auto messages = Messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->topic == topic) return it->payload;
  }
  return std::nullopt;
}

SilentBroker::SilentBroker() {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("silent broker: cannot listen");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

SilentBroker::~SilentBroker() {
  stop_ = true;
  thread_.join();
  close(listenFd_);
}

void SilentBroker::run() {
  std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
  while (!stop_) {
    // A short poll so that the destructor's stop is seen promptly.
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      if (fds[i].fd == listenFd_) {
        int c = accept(listenFd_, nullptr, nullptr);
        // The new entry has revents 0, so this pass, which now reaches it, skips it until the next
        // poll.
        if (c >= 0) fds.push_back({c, POLLIN, 0});
        continue;
      }
      unsigned char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // Only marked here and erased after the loop, so that the indices stay valid during it.
        fds[i].fd = -1;
        continue;
      }
      // Packets are small here: the first byte of a read names the packet.
      unsigned type = buf[0] >> 4;
      if (type == 1) {  // CONNECT
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!write(fds[i].fd, connack, sizeof connack);
      } else if (type == 12) {  // PINGREQ
        const unsigned char pingresp[] = {0xD0, 0x00};
        (void)!write(fds[i].fd, pingresp, sizeof pingresp);
      }
      // Count every PUBLISH header in the read, not just the first.
      for (ssize_t k = 0; k < n;) {
        unsigned t = buf[k] >> 4;
        size_t len = 0, mul = 1, p = static_cast<size_t>(k) + 1;
        while (p < static_cast<size_t>(n)) {
          // The remaining length has seven bits per byte, lowest first, and a set high bit means
          // another byte follows: C1 02 gives 65 + 2 * 128 = 321. The next header is then 321
          // bytes after p.
          len += (buf[p] & 127) * mul;
          mul *= 128;
          if (!(buf[p++] & 128)) break;
        }
        if (t == 3) ++publishes_;
        k = static_cast<ssize_t>(p + len);
      }
    }
    std::erase_if(fds, [](const pollfd& p) { return p.fd < 0; });
    for (auto& p : fds) p.revents = 0;
  }
  // Starts at 1, since entry 0 is the listening socket, which the destructor closes after the
  // join.
  for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
}

}  // namespace lumatrace::testing
