// The opening handshake as raw bytes over mutual TLS: what a device that
// writes its own requests sees, byte for byte, and frames that arrive
// together with the upgrade request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "device/messages.h"
#include "stream_fixture.h"
#include "support/client_frame.h"

namespace lumatrace::testing {
namespace {

using clients::device::DecodeReply;
using std::chrono::milliseconds;

// One mutual-TLS connection as the vehicle, driven by hand. Every read is
// bounded by the socket's receive timeout.
class RawTLS {
 public:
  RawTLS(const StreamServer& s, milliseconds timeout = milliseconds(3000)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_file(ctx_, s.pki.vehicleCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, s.pki.vehicleKey.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTLS() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }

  // All of `bytes` in one TLS record, so they arrive together.
  bool Send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // Each piece in a TLS record of its own, all of them released to the
  // network at once (the socket is corked meanwhile), so the server's first
  // read takes them together.
  bool SendRecords(const std::vector<std::string>& pieces) {
    int on = 1, off = 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    bool ok = true;
    for (const auto& p : pieces) ok = ok && Send(p);
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    return ok;
  }

  // Reads until `enough` says the input is complete, the peer closes or the
  // timeout passes; returns everything read.
  template <class Enough>
  std::string ReadUntil(Enough enough) {
    while (!enough(in_)) {
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

struct HttpHead {
  unsigned status = 0;
  std::string head;  // status line and headers, without the blank line
  std::string body;
  std::string rest;  // what followed the answer
  bool Has(std::string_view header) const {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(c)));
    std::string needle = "\r\n";
    for (char c : header) needle.push_back(static_cast<char>(std::tolower(c)));
    needle += ":";
    return lower.find(needle) != std::string::npos;
  }
  std::string Header(std::string_view header) const {
    std::string needle = "\r\n" + std::string(header) + ": ";
    size_t at = head.find(needle);
    if (at == std::string::npos) return {};
    at += needle.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Splits an HTTP answer off the front of `in`; none while it is incomplete.
std::optional<HttpHead> splitAnswer(const std::string& in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpHead h;
  h.head = in.substr(0, end);
  if (h.head.size() < 12) return std::nullopt;
  h.status = static_cast<unsigned>(std::stoul(h.head.substr(9, 3)));
  std::string length = h.Header("Content-Length");
  size_t bodyLength = length.empty() ? 0 : std::stoul(length);
  if (in.size() < end + 4 + bodyLength) return std::nullopt;
  h.body = in.substr(end + 4, bodyLength);
  h.rest = in.substr(end + 4 + bodyLength);
  return h;
}

// Takes a complete server frame (servers do not mask) off the front of
// `in` and gives its payload (and its first byte, FIN and opcode); none
// while it is incomplete.
std::optional<std::string> takeFrame(std::string& in, unsigned char* first = nullptr) {
  if (in.size() < 2) return std::nullopt;
  if (first) *first = static_cast<unsigned char>(in[0]);
  size_t length = static_cast<unsigned char>(in[1]) & 0x7f;
  size_t at = 2;
  if (length == 126) {
    if (in.size() < 4) return std::nullopt;
    length = (static_cast<size_t>(static_cast<unsigned char>(in[2])) << 8) |
             static_cast<unsigned char>(in[3]);
    at = 4;
  } else if (length == 127) {
    return std::nullopt;  // no reply is that long
  }
  if (in.size() < at + length) return std::nullopt;
  std::string payload = in.substr(at, length);
  in.erase(0, at + length);
  return payload;
}

// A client's frame, masked as RFC 6455 requires of clients with a key that
// is not zero, so the server's unmasking is what makes the payload whole.
std::string maskedFrame(const std::string& payload, unsigned char first = 0x82) {
  return clientFrame(payload, first, {0x5c, 0xa3, 0x17, 0xe9});
}

std::string upgradeRequest(const std::string& requestLine, const std::string& extra = "",
                           const std::string& version = "13", bool host = true) {
  std::string r = requestLine + "\r\n";
  if (host) r += "Host: localhost\r\n";
  r += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
  r += "Sec-WebSocket-Version: " + version + "\r\n";
  r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  return r + extra + "\r\n";
}

// The accept value RFC 6455 gives for the sample key above.
constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(Upgrade, AFrameSentWithTheUpgradeRequestIsAnswered) {
  StreamServer s;
  const std::string request = upgradeRequest("GET / HTTP/1.1");
  const std::string first = maskedFrame(VehicleMessage("tx-early"));
  const std::string second = maskedFrame(VehicleMessage("tx-second"));
  // Two messages right behind the request. In the same TLS record the HTTP
  // reader reads them ahead with it; in records of their own that came in
  // the same segment, they wait in the TLS layer, read off the socket
  // already.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sends = {
      {"one record", {request + first + second}},
      {"a record each", {request, first, second}},
  };
  size_t records = 0;
  for (const auto& [name, pieces] : sends) {
    SCOPED_TRACE(name);
    RawTLS c(s);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.SendRecords(pieces));

    std::vector<std::string> txids;
    std::optional<HttpHead> answer;
    c.ReadUntil([&](const std::string& in) {
      answer = splitAnswer(in);
      if (!answer) return false;
      std::string rest = answer->rest;
      txids.clear();
      while (auto frame = takeFrame(rest)) {
        auto reply = DecodeReply(*frame);
        if (reply.ok()) txids.push_back(reply.value.txid);
      }
      return txids.size() >= 2;
    });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101u);
    EXPECT_EQ(txids, (std::vector<std::string>{"tx-early", "tx-second"}));
    records += 2;
    EXPECT_EQ(s.producer->RecordsOf("V").size(), records);
  }
}

// After the upgrade, frames in every arrangement a device may send them in:
// whole messages in records of their own or several to a record, control
// frames beside them, a message cut across records, fragmented, or longer
// than a record. Each message is acknowledged and each ping answered.
TEST(Upgrade, EveryArrangementOfFramesIsReadAndAnswered) {
  StreamServer s;
  auto message = [](const std::string& txid) { return VehicleMessage(txid); };
  const std::string cut = maskedFrame(message("tx-cut"));
  const std::string fragmented = message("tx-fragmented");
  const size_t half = fragmented.size() / 2;
  // Zero bytes after the envelope are not read by its parser; they make the
  // message longer than one TLS record.
  const std::string big = message("tx-big") + std::string(40000, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::vector<std::string> replies;  // "ack <txid>" or "pong <payload>", in any order
  };
  const std::vector<Case> cases = {
      {"one message to a record", {maskedFrame(message("tx-one"))}, {"ack tx-one"}},
      {"two messages in one record",
       {maskedFrame(message("tx-a")) + maskedFrame(message("tx-b"))},
       {"ack tx-a", "ack tx-b"}},
      {"a ping, then a message, in one record",
       {maskedFrame("p1", 0x89) + maskedFrame(message("tx-after-ping"))},
       {"pong p1", "ack tx-after-ping"}},
      {"a message, then a ping, in one record",
       {maskedFrame(message("tx-before-ping")) + maskedFrame("p2", 0x89)},
       {"ack tx-before-ping", "pong p2"}},
      {"a message cut across two records",
       {cut.substr(0, cut.size() / 2), cut.substr(cut.size() / 2)},
       {"ack tx-cut"}},
      {"a message in two fragments",
       {maskedFrame(fragmented.substr(0, half), 0x02) + maskedFrame(fragmented.substr(half), 0x80)},
       {"ack tx-fragmented"}},
      {"a message longer than a record", {maskedFrame(big)}, {"ack tx-big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLS t(s);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.Send(upgradeRequest("GET / HTTP/1.1")));
    std::optional<HttpHead> answer;
    t.ReadUntil([&](const std::string& in) { return (answer = splitAnswer(in)).has_value(); });
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 101u);
    ASSERT_TRUE(t.SendRecords(c.records));

    const size_t skip =
        t.ReadUntil([](const std::string&) { return true; }).size() - answer->rest.size();
    std::vector<std::string> got;
    t.ReadUntil([&](const std::string& in) {
      std::string rest = in.substr(skip);
      got.clear();
      unsigned char first = 0;
      while (auto frame = takeFrame(rest, &first)) {
        if ((first & 0x0f) == 0x0a) {
          got.push_back("pong " + *frame);
        } else if (auto reply = DecodeReply(*frame); reply.ok()) {
          got.push_back("ack " + reply.value.txid);
        } else {
          got.push_back("other");
        }
      }
      return got.size() >= c.replies.size();
    });
    std::vector<std::string> want = c.replies;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(Upgrade, OurChecksAloneDecideAndTheAnswerNamesNoLibrary) {
  StreamServer s;
  struct Case {
    std::string name, request;
    unsigned status;
  };
  const Case cases[] = {
      {"version list holding 13", upgradeRequest("GET / HTTP/1.1", "", "13, 8"), 101},
      {"plain", upgradeRequest("GET / HTTP/1.1"), 101},
      {"HTTP/1.0", upgradeRequest("GET / HTTP/1.0"), 400},
      {"no Host", upgradeRequest("GET / HTTP/1.1", "", "13", false), 400},
      {"version 8 alone", upgradeRequest("GET / HTTP/1.1", "", "8"), 400},
      {"POST", upgradeRequest("POST / HTTP/1.1", "Content-Length: 0\r\n"), 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLS conn(s);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.Send(c.request));
    std::optional<HttpHead> answer;
    conn.ReadUntil([&](const std::string& in) { return (answer = splitAnswer(in)).has_value(); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << answer->head;
    EXPECT_FALSE(answer->Has("Server")) << answer->head;
    if (c.status == 101) {
      EXPECT_EQ(answer->Header("Sec-WebSocket-Accept"), kSampleAccept) << answer->head;
    } else {
      EXPECT_EQ(answer->body, c.status == 400 ? "Bad Request" : "Method Not Allowed");
      EXPECT_EQ(answer->Header("Sec-Websocket-Version"), "13") << answer->head;
    }
  }
  EXPECT_TRUE(s.log->WaitFor("request_end", std::size(cases)));
  EXPECT_TRUE(s.log->With("websocket_promotion_error").empty());
}

}  // namespace
}  // namespace lumatrace::testing
