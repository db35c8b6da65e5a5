// The server binary with the Kinesis back-end against kinesalite: a
// vehicle's record lands in its stream, and its reliable acknowledgement
// comes only once the stream has it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "clients/aws/kinesis.h"
#include "device/client.h"
#include "device/messages.h"
#include "stream_fixture.h"
#include "support/kinesalite.h"
#include "support/server_binary.h"

namespace lumatrace::testing {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::milliseconds;

// Runs one coroutine to its end on an io_context of its own, so a test can call the asynchronous
// client as if it were blocking. `io.run()` returns when no work is left, so the future is ready
// by then, and `get()` rethrows whatever the coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

clients::aws::KinesisOptions adminOptions(const std::string& url) {
  clients::aws::KinesisOptions o;
  o.overrideHost = url;
  // Lookups made through this hook find the two test credentials and nothing else, whatever the
  // machine running the test has set.
  o.environment = [](const std::string& n) -> std::optional<std::string> {
    if (n == "AWS_ACCESS_KEY_ID") return "AKIDLOCALTEST";
    if (n == "AWS_SECRET_ACCESS_KEY") return "local-secret";
    return std::nullopt;
  };
  return o;
}

TEST(KinesisServerBinary, VehicleRecordLandsInItsStreamBeforeItsAck) {
  Kinesalite kinesalite;
  ASSERT_EQ(kinesalite.Problem(), "");
  auto admin = clients::aws::KinesisClient::Create(adminOptions(kinesalite.URL()));
  ASSERT_TRUE(admin.ok()) << admin.err.message();
  auto created =
      run(admin.value->Call("CreateStream", R"({"StreamName":"fleet_V","ShardCount":1})"));
  ASSERT_TRUE(created.ok()) << created.err.message();
  // A stream does not take records as soon as CreateStream returns, so the test polls until its
  // description says ACTIVE. Starting the server earlier could make its first put fail for a
  // reason unrelated to this test.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto d = run(admin.value->Call("DescribeStream", R"({"StreamName":"fleet_V"})"));
        return d.ok() && d.value.find("\"ACTIVE\"") != std::string::npos;
      },
      milliseconds(5000)));

  ServerBinary server({{"V", json::array{"kinesis"}}});
  // Naming the back-end that also receives V is what ties the acknowledgement to the stream's
  // confirmation.
  server.config["reliable_ack_sources"] = {{"V", "kinesis"}};
  server.config["kinesis"] = {{"override_host", kinesalite.URL()}, {"streams", {{"V", "fleet_V"}}}};
  ASSERT_TRUE(server.StartListening({"AWS_ACCESS_KEY_ID=AKIDLOCALTEST",
                                     "AWS_SECRET_ACCESS_KEY=local-secret",
                                     "AWS_EC2_METADATA_DISABLED=true"}))
      << server.Log();

  clients::device::SyncClient c;
  ASSERT_FALSE(c.Connect(server.Vehicle())) << server.Log();
  ASSERT_FALSE(c.SendBinary(VehicleMessage("tx-kinesis")));
  auto frame = c.Receive(milliseconds(5000));
  ASSERT_TRUE(frame.ok()) << frame.err.message() << server.Log();
  auto reply = clients::device::DecodeReply(frame.value.data);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value.kind, clients::device::Reply::Kind::kAck);
  EXPECT_EQ(reply.value.txid, "tx-kinesis");
  c.Close();

  // There is no wait here on purpose: the acknowledgement has arrived, so a single read from the
  // oldest record on must find the data already stored. ShardCount 1 leaves one shard to look in.
  auto it = run(admin.value->Call(
      "GetShardIterator",
      R"({"StreamName":"fleet_V","ShardId":"shardId-000000000000","ShardIteratorType":"TRIM_HORIZON"})"));
  ASSERT_TRUE(it.ok()) << it.err.message();
  json::object req{{"ShardIterator", json::parse(it.value).at("ShardIterator")}};
  auto got = run(admin.value->Call("GetRecords", json::serialize(req)));
  ASSERT_TRUE(got.ok()) << got.err.message();
  json::value doc = json::parse(got.value);
  const auto& records = doc.at("Records").as_array();
  // Exactly one, so a record put twice fails too; the assertion also guards the `records[0]`
  // accesses below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("PartitionKey").as_string(), TestPKI::kVin);
  EXPECT_FALSE(records[0].at("Data").as_string().empty());
  // The credential handed over in the environment must not show up in the log.
  EXPECT_EQ(server.Log().find("local-secret"), std::string::npos);
}

}  // namespace
}  // namespace lumatrace::testing
