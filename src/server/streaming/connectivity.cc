// Connectivity events: a connection's registration under its socket id,
// with a CONNECTED record to the back-ends of the "connectivity" type, and
// its deregistration with DISCONNECTED, however the connection ended.
#include <boost/uuid/uuid_io.hpp>
#include <chrono>

#include "messages/stream_message.h"
#include "server/streaming/server.h"

namespace lumatrace::server::streaming {
namespace asio = boost::asio;

namespace {

const char* eventName(connectivity::ConnectivityEvent e) {
  return connectivity::ConnectivityEvent_Name(e).c_str();
}

}  // namespace

asio::awaitable<void> Server::registerSocket(
    std::shared_ptr<SocketManager> manager,
    std::shared_ptr<telemetry::BinarySerializer> serializer) {
  // A device chooses its socket id ("X-TXID"); a connection asking for an id
  // that a live connection holds gets a fresh one, so no connection can take
  // over another's acknowledgements. Bounded: a fresh random id is taken.
  for (int attempt = 0; attempt < 8 && !registry_->RegisterSocket(manager); ++attempt) {
    std::string requested = manager->SocketID();
    manager->assignSocketID(boost::uuids::to_string(NewRandomUUID()));
    logger_->ActivityLog("socket_id_reassigned",
                         {{"requested_txid", requested}, {"txid", manager->SocketID()}});
  }
  // Upgraded after the stop began: closed like the others, once its read
  // loop starts.
  if (stopping_.load()) manager->Shutdown();
  Error err = co_await dispatchConnectivityEvent(manager, serializer, connectivity::CONNECTED);
  if (err) {
    logger_->ErrorLog("connectivity_registeration_error", err,
                      {{"deviceID", manager->Identity().DeviceID},
                       {"event", eventName(connectivity::CONNECTED)}});
  }
}

asio::awaitable<void> Server::deregisterSocket(
    std::shared_ptr<SocketManager> manager,
    std::shared_ptr<telemetry::BinarySerializer> serializer) {
  registry_->DeregisterSocket(manager);
  Error err = co_await dispatchConnectivityEvent(manager, serializer, connectivity::DISCONNECTED);
  if (err) {
    logger_->ErrorLog("connectivity_deregisteration_error", err,
                      {{"deviceID", manager->Identity().DeviceID},
                       {"event", eventName(connectivity::DISCONNECTED)}});
  }
}

asio::awaitable<Error> Server::dispatchConnectivityEvent(
    std::shared_ptr<SocketManager> manager, std::shared_ptr<telemetry::BinarySerializer> serializer,
    connectivity::ConnectivityEvent event) {
  auto rule = rules_->find("connectivity");
  if (rule == rules_->end()) co_return Error();

  auto now = std::chrono::system_clock::now();
  auto sinceEpoch = now.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs);

  connectivity::VehicleConnectivity payload;
  payload.set_vin(manager->Identity().DeviceID);
  payload.set_connection_id(manager->SocketID());
  payload.set_status(event);
  payload.mutable_created_at()->set_seconds(secs.count());
  payload.mutable_created_at()->set_nanos(static_cast<int32_t>(nanos.count()));
  payload.set_network_interface(manager->GetNetworkInterface());
  std::string payloadBytes;
  if (!payload.SerializeToString(&payloadBytes)) {
    co_return Error("unable to encode connectivity event");
  }

  messages::StreamMessage msg;
  msg.TXID = manager->SocketID();
  msg.SenderID = manager->Identity().SenderID;
  msg.DeviceID = manager->Identity().DeviceID;
  msg.DeviceType = "vehicle_device";
  msg.MessageTopic = "connectivity";
  msg.Payload = payloadBytes;
  msg.CreatedAt = static_cast<uint32_t>(secs.count());
  std::string bytes = msg.ToBytes();

  auto built = telemetry::NewRecord(serializer, bytes, manager->SocketID(),
                                    manager->TransmitDecodedRecords());
  if (built.err) co_return built.err;
  std::shared_ptr<const telemetry::Record> record = built.value;
  for (const auto& producer : rule->second) co_await producer->Produce(record);
  co_return Error();
}

}  // namespace lumatrace::server::streaming
