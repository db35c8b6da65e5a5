/*
 * Answers the three Publisher calls from memory and serves them on loopback. One mutex guards the
 * topics, scripted failures, call records and the hold flag, because gRPC runs the handlers on its
 * own threads while a test reads and changes that state. A handler records the call first, then
 * looks for a scripted failure, then at the topics, so a refused call still shows in Calls(). The
 * service object outlives each grpc::Server it is registered with, so its state survives a Stop
 * and Start.
 */
#include <fmt/format.h>

#include <stdexcept>
#include <thread>

#include "fake_publisher.h"

namespace lumatrace::testing {

namespace v1 = google::pubsub::v1;

namespace {

// The real service answers with fields the producer's definition leaves
// out (a topic's storage policy, state, ...); the stand-in does too, so that
// every test also shows they are carried harmlessly.
void addFieldsUnknownToTheClient(google::protobuf::Message& m) {
  auto* unknown = m.GetReflection()->MutableUnknownFields(&m);
  unknown->AddVarint(9, 1);
  // The literal is split because the "e" of the text is a hex digit and would otherwise be read as
  // part of the escape before it. The length is 2 + 11 = 13 bytes.
  unknown->AddLengthDelimited(3, std::string("\x0a\x0b"
                                             "europe-west",
                                             13));
}

}  // namespace

// The caller must hold mu_. It is not recursive, so locking it here again would deadlock.
std::optional<grpc::Status> FakePublisher::failure(const std::string& method) {
  auto it = failures_.find(method);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

grpc::Status FakePublisher::GetTopic(grpc::ServerContext*, const v1::GetTopicRequest* request,
                                     v1::Topic* response) {
  std::lock_guard lock(mu_);
  calls_.push_back("GetTopic " + request->topic());
  if (auto f = failure("GetTopic")) return *f;
  if (!topics_.contains(request->topic())) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Topic not found");
  }
  response->set_name(request->topic());
  addFieldsUnknownToTheClient(*response);
  return grpc::Status::OK;
}

grpc::Status FakePublisher::CreateTopic(grpc::ServerContext*, const v1::Topic* request,
                                        v1::Topic* response) {
  std::lock_guard lock(mu_);
  calls_.push_back("CreateTopic " + request->name());
  if (auto f = failure("CreateTopic")) return *f;
  if (!topics_.insert(request->name()).second) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Topic already exists");
  }
  *response = *request;
  addFieldsUnknownToTheClient(*response);
  return grpc::Status::OK;
}

grpc::Status FakePublisher::Publish(grpc::ServerContext* context, const v1::PublishRequest* request,
                                    v1::PublishResponse* response) {
  std::unique_lock lock(mu_);
  if (keep_) {
    calls_.push_back("Publish " + request->topic());
    publishPeers_.insert(context->peer());
  }
  // Counted before the wait, so that WaitForPublishCalls can see a call that is being held.
  ++publishCalls_;
  // The wait gives up mu_, so other calls and the test can go on meanwhile. Failures and topics
  // are looked up afterwards, so a change made during the hold affects the held call. After 5 s
  // the call is answered even if still held.
  released_.wait_for(lock, std::chrono::seconds(5), [&] { return !held_; });
  if (auto f = failure("Publish")) return *f;
  if (!topics_.contains(request->topic())) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "Topic not found");
  }
  // Reached by accepted requests only, while publishCalls_ also includes the refused ones.
  publishedMessages_ += static_cast<size_t>(request->messages_size());
  if (keep_) published_.push_back(*request);
  for (int i = 0; i < request->messages_size(); ++i) {
    response->add_message_ids(std::to_string(nextID_++));
  }
  addFieldsUnknownToTheClient(*response);
  return grpc::Status::OK;
}

void FakePublisher::AddTopic(const std::string& path) {
  std::lock_guard lock(mu_);
  topics_.insert(path);
}

void FakePublisher::DeleteTopic(const std::string& path) {
  std::lock_guard lock(mu_);
  topics_.erase(path);
}

std::set<std::string> FakePublisher::Topics() {
  std::lock_guard lock(mu_);
  return topics_;
}

void FakePublisher::Fail(const std::string& method, grpc::Status status) {
  std::lock_guard lock(mu_);
  if (status.ok()) {
    failures_.erase(method);
  } else {
    failures_.insert_or_assign(method, std::move(status));
  }
}

void FakePublisher::HoldPublishes() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakePublisher::ReleasePublishes() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  // Notified after the lock is released, so the woken handlers do not run straight into a mutex
  // still held here.
  released_.notify_all();
}

std::vector<std::string> FakePublisher::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<v1::PublishRequest> FakePublisher::Published() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can iterate over it while further publishes arrive.
  return published_;
}

std::set<std::string> FakePublisher::PublishPeers() {
  std::lock_guard lock(mu_);
  return publishPeers_;
}

void FakePublisher::KeepOnlyCounts() {
  std::lock_guard lock(mu_);
  keep_ = false;
}

std::pair<size_t, size_t> FakePublisher::PublishCounts() {
  std::lock_guard lock(mu_);
  return {publishCalls_, publishedMessages_};
}

// Compares with the total since the service was created, not since this call. The lock is dropped
// before each sleep so that Publish can get in, and a timeout of zero returns false without
// looking.
bool FakePublisher::WaitForPublishCalls(size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mu_);
      if (publishCalls_ >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

FakePubsubServer::FakePubsubServer(int port) : port_(port) { Start(); }

FakePubsubServer::~FakePubsubServer() { Stop(); }

void FakePubsubServer::Start() {
  if (server_) return;
  grpc::ServerBuilder builder;
  // Stays 0 if the port cannot be bound, which the check below relies on.
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port_), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (!server_ || selected == 0) {
    throw std::runtime_error(fmt::format("fake pubsub server cannot listen on port {}", port_));
  }
  // Remembers the port chosen for 0, so a later Start listens where clients already expect the
  // server.
  port_ = selected;
}

void FakePubsubServer::Stop() {
  if (!server_) return;
  // Held handlers must be let go first, or the shutdown would wait for them. This also ends the
  // hold for a later Start. Calls still running one second on are cancelled.
  service_.ReleasePublishes();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  server_.reset();
}

std::string FakePubsubServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace lumatrace::testing
