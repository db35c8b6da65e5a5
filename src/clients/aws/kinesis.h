// The data-stream service's JSON 1.1 API over HTTPS: ListStreams and
// PutRecord, signed, with a keep-alive connection pool and retries of
// throttling, server errors and transport failures (never of other client
// errors) with jittered exponential back-off.
//
// A caller on a one-thread I/O context (the server's I/O threads) runs its
// requests on that context, over keep-alive connections the context owns:
// handing each put to another thread and back cost more than the put. Other
// callers' requests run on threads of the client's and they are resumed on
// their own executor. Either way an I/O thread is never blocked, not even
// while a request waits for its next attempt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clients/aws/credentials.h"
#include "clients/aws/http_client.h"
#include "clients/aws/sigv4.h"
#include "common/error.h"

namespace lumatrace::clients::aws {

struct KinesisOptions {
  // Attempts after the first one.
  int maxRetries = 1;
  // Replaces "https://kinesis.<region>.amazonaws.com" when not empty:
  // "http://host:port", "https://host[:port]" or "host[:port]".
  std::string overrideHost;
  Environment environment = ProcessEnvironment();
  // Trusted authorities for TLS; the system's when null.
  std::shared_ptr<boost::asio::ssl::context> tls;
  HttpClientOptions http;
  ChainOptions credentials;
  std::chrono::milliseconds backoffBase{50};
  std::chrono::milliseconds backoffMax{2000};
  int threads = 2;
  // How many one-thread caller contexts run their requests themselves, with
  // connections of their own; 0: every request runs on the client's threads.
  size_t callerContexts = 64;
};

struct PutRecordOutput {
  std::string ShardId;
  std::string SequenceNumber;
};

// The service's error: its __type (without the namespace) and message.
class ServiceError : public ErrorDetail {
 public:
  ServiceError(int status, std::string type, std::string message, std::string text)
      : ErrorDetail(std::move(text)),
        status_(status),
        type_(std::move(type)),
        serviceMessage_(std::move(message)) {}
  int status() const { return status_; }
  const std::string& type() const { return type_; }
  const std::string& serviceMessage() const { return serviceMessage_; }

 private:
  int status_;
  std::string type_;
  std::string serviceMessage_;
};

class KinesisClient {
 public:
  // Resolves the endpoint, the region and the credentials (the chain's
  // error names the sources it tried). Blocks the calling thread for at
  // most the chain's bounded exchanges: it runs at start-up.
  static Result<std::unique_ptr<KinesisClient>> Create(KinesisOptions options);
  ~KinesisClient();
  KinesisClient(const KinesisClient&) = delete;
  KinesisClient& operator=(const KinesisClient&) = delete;

  boost::asio::awaitable<Error> ListStreams(int limit);
  boost::asio::awaitable<Result<PutRecordOutput>> PutRecord(std::string stream,
                                                            std::string partitionKey,
                                                            std::string_view data);

  // Any operation of the API ("CreateStream", "GetRecords"): the response
  // body of a success, or the error.
  boost::asio::awaitable<Result<std::string>> Call(std::string operation, std::string body) {
    return dispatchCall(std::move(operation), std::move(body));
  }

  // ListStreams from a thread that is not an I/O thread (start-up).
  Error ListStreamsBlocking(int limit);

  const Endpoint& endpoint() const { return http_->endpoint(); }
  const std::string& region() const { return signer_->region(); }
  std::string CredentialSource() const { return chain_->Source(); }

  // The request PutRecord sends, for measuring the signing alone.
  HttpRequest SignedRequest(const Credentials& creds, std::string_view target, std::string body);

 private:
  KinesisClient(KinesisOptions options, std::unique_ptr<boost::asio::io_context> ioc);

  boost::asio::awaitable<Result<std::string>> call(std::string target, std::string body);
  boost::asio::awaitable<Result<std::string>> dispatchCall(std::string target, std::string body);

  KinesisOptions options_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<HttpClient> http_;
  std::shared_ptr<CredentialChain> chain_;
  std::unique_ptr<Signer> signer_;
};

}  // namespace lumatrace::clients::aws
