// A client of an Airbrake-compatible error-tracking service: notices are
// posted to "<host>/api/v3/projects/<project_id>/notices" with the project
// key as a bearer token, from a thread of the notifier's own, so that a
// reporting task never waits on the network.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/tls_settings.h"
#include "reporting/notice.h"

namespace lumatrace::reporting {

inline constexpr std::chrono::seconds kDefaultCloseTimeout{5};

struct HTTPClientOptions {
  // For an https host. Absent: the system's default roots, no client
  // certificate.
  std::optional<TLSClientSettings> TLS;
  // Bounds one whole delivery: resolve, connect, handshake, write, read.
  std::chrono::milliseconds Timeout{std::chrono::seconds(10)};
};

struct NotifierOptions {
  std::string Host;  // error notices go here
  std::string RemoteConfigHost;
  bool DisableRemoteConfig = false;
  std::string APMHost;
  bool DisableAPM = false;
  int64_t ProjectID = 0;
  std::string ProjectKey;
  std::string Environment;
  HTTPClientOptions HTTPClient;
  // Notices being delivered at once; a notice handed over beyond this is
  // dropped rather than queued, so a dead service costs bounded memory.
  size_t MaxInFlight = 64;
  // How long Close() without an argument waits for notices in flight.
  std::chrono::milliseconds CloseTimeout{kDefaultCloseTimeout};
};

struct NotifierStats {
  uint64_t Sent = 0;     // accepted by the service (2xx)
  uint64_t Failed = 0;   // refused by the service, or the delivery failed
  uint64_t Dropped = 0;  // never attempted: too many in flight, or closed
};

class Notifier {
 public:
  // Fails when the host is not an "http://" or "https://" address.
  static Result<std::shared_ptr<Notifier>> New(NotifierOptions options);

  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Hands the notice over for delivery and returns at once. False when it
  // was dropped (too many in flight, or the notifier is closed).
  bool SendNoticeAsync(Notice notice);

  // Reports the failure that ends the process, with severity "critical".
  // It is admitted even when the in-flight bound is reached, so that the
  // last report is not lost to earlier ones; Close then waits for it.
  bool NotifyCritical(const Error& err, SourceLocation where = SourceLocation::current());

  // Refuses further notices and waits up to `timeout` (the options'
  // CloseTimeout when not given) for those in flight. An error when some
  // were still in flight at the deadline (they are abandoned). Later calls
  // do nothing.
  Error Close() { return Close(options_.CloseTimeout); }
  Error Close(std::chrono::milliseconds timeout);

  NotifierStats Stats() const;
  const NotifierOptions& Options() const { return options_; }

  // The parsed host; public for the delivery code.
  struct Endpoint {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;  // path of the notices endpoint
  };

 private:
  Notifier(NotifierOptions options, Endpoint endpoint);
  bool admit(bool critical);
  void finished(bool ok);

  NotifierOptions options_;
  Endpoint endpoint_;
  NoticeContext context_;
  std::shared_ptr<boost::asio::ssl::context> tls_;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;
  bool closed_ = false;
  NotifierStats stats_;
};

}  // namespace lumatrace::reporting
