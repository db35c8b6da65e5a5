// The Kinesis back-end against the contract of every back-end, with
// kinesalite on loopback.
#include <stdlib.h>

#include <boost/json.hpp>

#include "clients/aws/kinesis.h"
#include "support/backend_conformance.h"
#include "support/kinesalite.h"
#include "support/process.h"

namespace lumatrace::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Runs one coroutine to its end on the calling thread and returns its result, or rethrows its
// exception from the future. run() leaves the context stopped once it has no work, so without
// restart() the next call would return from run() at once and then block in get().
template <typename T>
T runOn(asio::io_context& io, asio::awaitable<T> work) {
  auto done = asio::co_spawn(io, std::move(work), asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

// Owns the kinesalite process and prepares its streams while being constructed. A constructor has
// no result to return, so failures are kept as text for Problem(), where an empty string means
// ready.
class KinesisPeer : public BackendPeer {
 public:
  KinesisPeer() {
    // The row's client takes its credentials and region from the
    // environment, as the server's does.
    ::setenv("AWS_ACCESS_KEY_ID", "AKIDLOCALTEST", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "local-secret-never-logged", 1);
    ::setenv("AWS_REGION", "eu-test-1", 1);
    if (!kinesalite_.Problem().empty()) return;
    // Section() maps no streams, so these names follow the default form, namespace and record
    // type: "tel" and "V" give "tel_V".
    for (const char* stream : {"tel_V", "tel_alerts"}) createStream(stream);
  }
  std::string Name() const override { return "kinesis"; }
  std::string Problem() const override { return kinesalite_.Problem() + problem_; }
  std::string Section() const override {
    return R"("kinesis": {"max_retries": 0, "override_host": ")" + kinesalite_.URL() + R"("})";
  }
  // The outage is made on the service's side, so the record goes back unchanged.
  std::shared_ptr<const telemetry::Record> Break(
      std::shared_ptr<const telemetry::Record> record) override {
    kinesalite_.Stop();
    return record;
  }
  std::string ErrorLine() const override { return "kinesis_err"; }

 private:
  void createStream(const std::string& name) {
    clients::aws::KinesisOptions options;
    options.overrideHost = kinesalite_.URL();
    auto client = clients::aws::KinesisClient::Create(options);
    if (!client.ok()) {
      problem_ = client.err.message();
      return;
    }
    asio::io_context io;
    auto created = runOn(
        io, client.value->Call("CreateStream", json::serialize(json::object{{"StreamName", name},
                                                                            {"ShardCount", 1}})));
    if (!created.ok()) {
      problem_ = created.err.message();
      return;
    }
    // CreateStream answers before the stream can be used, so its state is polled until it is
    // ACTIVE. Success leaves problem_ alone, so a failure of the first stream survives the second
    // one's success.
    bool active = WaitFor(
        [&] {
          auto d =
              runOn(io, client.value->Call("DescribeStream",
                                           json::serialize(json::object{{"StreamName", name}})));
          return d.ok() && d.value.find("\"ACTIVE\"") != std::string::npos;
        },
        std::chrono::seconds(5));
    if (!active) problem_ = "stream " + name + " did not become active";
  }

  Kinesalite kinesalite_;
  std::string problem_;
};

INSTANTIATE_TEST_SUITE_P(Kinesis, BackendConformance,
                         ::testing::Values(PeerFactory{
                             "kinesis", [] { return std::make_unique<KinesisPeer>(); }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumatrace::testing
