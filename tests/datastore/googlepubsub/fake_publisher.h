// A stand-in for the Pub/Sub Publisher service: a real gRPC server on
// loopback, built from the same service definition the producer uses, so the
// producer talks to it exactly as it talks to the service or its emulator.
// It keeps topics, records every call, and can be told to fail a method or to
// hold publishes until released.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "datastore/googlepubsub/publisher.grpc.pb.h"

namespace lumatrace::testing {

class FakePublisher final : public google::pubsub::v1::Publisher::Service {
 public:
  grpc::Status GetTopic(grpc::ServerContext*, const google::pubsub::v1::GetTopicRequest* request,
                        google::pubsub::v1::Topic* response) override;
  grpc::Status CreateTopic(grpc::ServerContext*, const google::pubsub::v1::Topic* request,
                           google::pubsub::v1::Topic* response) override;
  grpc::Status Publish(grpc::ServerContext*, const google::pubsub::v1::PublishRequest* request,
                       google::pubsub::v1::PublishResponse* response) override;

  void AddTopic(const std::string& path);
  void DeleteTopic(const std::string& path);
  std::set<std::string> Topics();

  // The method ("GetTopic", "CreateTopic", "Publish") answers with `status`
  // from now on; an OK status clears it.
  void Fail(const std::string& method, grpc::Status status);

  // While held, Publish calls wait (5 s at most) before they answer.
  void HoldPublishes();
  void ReleasePublishes();

  // "<method> <topic path>" per call, in arrival order.
  std::vector<std::string> Calls();
  std::vector<google::pubsub::v1::PublishRequest> Published();
  // The client addresses ("ipv4:127.0.0.1:PORT") Publish calls came from.
  std::set<std::string> PublishPeers();
  // For load runs: from now on calls and published messages are only
  // counted, not kept.
  void KeepOnlyCounts();
  // Publish calls and the messages they carried.
  std::pair<size_t, size_t> PublishCounts();
  // Polls until `n` Publish calls have arrived.
  bool WaitForPublishCalls(size_t n, std::chrono::milliseconds timeout);

 private:
  std::optional<grpc::Status> failure(const std::string& method);

  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  std::set<std::string> topics_;
  std::set<std::string> publishPeers_;
  std::map<std::string, grpc::Status> failures_;
  std::vector<std::string> calls_;
  bool keep_ = true;
  size_t publishCalls_ = 0;
  size_t publishedMessages_ = 0;
  std::vector<google::pubsub::v1::PublishRequest> published_;
  int64_t nextID_ = 1;
};

// The fake served on 127.0.0.1. Port 0 picks a free one; a stopped server can
// be started again on the port it had.
class FakePubsubServer {
 public:
  explicit FakePubsubServer(int port = 0);
  ~FakePubsubServer();
  void Start();
  void Stop();
  int port() const { return port_; }
  std::string address() const;
  FakePublisher& service() { return service_; }

 private:
  int port_;
  FakePublisher service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace lumatrace::testing
