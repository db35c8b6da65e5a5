/*
 * Opens stream envelopes for one connection, writes the replies to them and passes the finished
 * records to the producers. Deserialize fills a Record from the envelope and the connection's
 * identity, and on refusal still returns it with an error, with guessError looking for a
 * transaction id in a buffer of another format. Ack and Error build replies from the record's own
 * fields, and Dispatch looks up its TxType in the rules. The methods are const and change no
 * member, so the generation given at construction stays fixed.
 */
#include "telemetry/serializer.h"

#include <atomic>
#include <chrono>
#include <typeinfo>

#include "common/trace.h"
#include "messages/stream_message.h"
#include "messages/zelvar/zelvar.h"

namespace lumatrace::telemetry {
namespace {

// Drops the fraction of a millisecond: 1,234,567 microseconds give 1234.
int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A malformed buffer found by the envelope readers ends the decoding, whatever
// step found it.
Error faultError(const Error& fault) {
  // The fault survives only as text here, so callers see an ordinary formatted error.
  return Error::Format("panic while deserializing binary ostrel stream: {}", fault.message());
}

// 0 is no connection's: a record that no serializer made matches none.
std::atomic<uint64_t> nextGeneration{1};

}  // namespace

// fetch_add returns the value before the increment, so the first serializer gets 1 and the next 2.
// Relaxed order is enough because the number only has to be unique; it orders no other memory.
BinarySerializer::BinarySerializer(std::shared_ptr<const RequestIdentity> identity,
                                   std::shared_ptr<const DispatchRules> dispatchRules,
                                   std::shared_ptr<logger::Logger> logger)
    : identity_(std::move(identity)),
      rules_(std::move(dispatchRules)),
      logger_(std::move(logger)),
      generation_(nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

std::shared_ptr<BinarySerializer> NewBinarySerializer(
    std::shared_ptr<const RequestIdentity> identity,
    std::shared_ptr<const DispatchRules> dispatchRules, std::shared_ptr<logger::Logger> logger) {
  return std::make_shared<BinarySerializer>(std::move(identity), std::move(dispatchRules),
                                            std::move(logger));
}

Result<std::shared_ptr<Record>> BinarySerializer::Deserialize(std::string_view message,
                                                              std::string_view socketID) const {
  Result<std::shared_ptr<Record>> result;
  auto record = std::make_shared<Record>();
  // Set before anything can fail, so that every return below hands back the record.
  result.value = record;
  record->Serializer = this;
  record->ConnectionGeneration = generation_;
  record->SocketID = socketID;

  auto parsed = messages::StreamMessageFromBytes(message);
  if (!parsed.ok()) {
    // The received bytes are kept only on the refusal paths; a decoded record
    // gets the re-encoded envelope instead.
    record->RawBytes.emplace(message);
    // A fault inside the envelope ends here; any other failure may mean a different envelope
    // format, which guessError tries next.
    if (parsed.err.As<messages::DecodingFault>()) {
      result.err = faultError(parsed.err);
    } else {
      result.err = guessError(*record, message);
    }
    return result;
  }
  messages::StreamMessage& stream = parsed.value;

  // Both changes must come before ToBytes, so that the envelope kept in RawBytes is encoded with
  // the new delivery time and after the reset of fsm.
  stream.SetDeliveredAt(std::chrono::system_clock::now());
  stream.fsm.reset();
  record->RawBytes.emplace(stream.ToBytes());

  const RequestIdentity* identity = identity_.get();
  record->TxType = stream.Topic();
  record->Txid = stream.TXID;
  if (identity) {
    // The vin comes from the connection's identity, not from anything the message says about
    // itself.
    record->Vin = identity->DeviceID;
    record->DeviceClientVersion = identity->DeviceClientVersion;
  }
  // A copy of its own: the transforms that run later change these bytes and leave RawBytes as it
  // is.
  record->PayloadBytes = stream.Payload;
  record->ReceivedTimestamp = unixMillis(std::chrono::system_clock::now());

  // The sender may give its full id or the bare device id: with SenderID "car.42" and DeviceID
  // "42", both of these pass and "43" is refused. Without an identity both views are empty, so
  // only an empty sender passes.
  const std::string_view expectedSender = identity ? identity->SenderID : std::string_view();
  const std::string_view deviceID = identity ? identity->DeviceID : std::string_view();
  if (stream.SenderID != expectedSender && stream.SenderID != deviceID) {
    if (logger_) {
      logger_->ErrorLog("unexpected_sender_id", lumatrace::Error(),
                        {{"sender_id", stream.SenderID},
                         {"expected_sender_id", expectedSender},
                         {"txid", record->Txid},
                         {"record_type", record->TxType}});
    }
    // The record is already filled in at this point, so the caller can still answer with its Txid
    // and TxType.
    result.err = Error::Format("message SenderID: {} do not match vehicleID: {}", stream.SenderID,
                               expectedSender);
  }
  return result;
}

// Tries the message as a FlatBuffers envelope. A decoding fault is reported as such; otherwise the
// result is UnknownMessageType, with the txid and message type if the envelope could be read, or
// with an empty txid and type 0.
lumatrace::Error BinarySerializer::guessError(Record& record, std::string_view message) const {
  auto parsed = messages::zelvar::FlatbuffersEnvelopeFromBytes(message);
  if (!parsed.ok()) {
    if (parsed.err.As<messages::DecodingFault>()) return faultError(parsed.err);
    return lumatrace::Error(
        std::make_shared<const UnknownMessageType>(std::string(message), "", 0));
  }
  // Stored in the record as well, so that an error reply built from it carries the id.
  record.Txid = parsed.value.envelope.TxidBytes();
  return lumatrace::Error(std::make_shared<const UnknownMessageType>(
      std::string(message), record.Txid, parsed.value.envelope.MessageType()));
}

std::string BinarySerializer::Ack(const Record& record) const {
  messages::StreamAckMessage ack;
  ack.TXID = record.Txid;
  ack.MessageTopic = record.TxType;
  return ack.ToBytes();
}

// The reply takes the record's Txid and carries the error text as its payload.
std::string BinarySerializer::Error(const lumatrace::Error& err, const Record& record) const {
  messages::StreamMessage reply;
  reply.TXID = record.Txid;
  reply.Payload = err.message();
  return reply.ToBytes();
}

// The record is taken by value, so the coroutine keeps it alive across every wait. Producers run
// one after another: with two for a type, the second starts only when the first has completed.
boost::asio::awaitable<void> BinarySerializer::Dispatch(
    std::shared_ptr<const Record> record) const {
  // The payload field copies the whole envelope; skip building it when debug
  // lines are not written anyway.
  if (logger_ && logger::sink::GetLevel() >= logger::Level::kDebug) {
    logger_->Log(logger::DEBUG, "dispatching_message",
                 {{"socket_id", record->SocketID}, {"payload", std::string(record->Raw())}});
  }
  if (!rules_) co_return;
  auto it = rules_->find(record->TxType);
  // A type without a rule is not an error; the record simply goes to no producer.
  if (it == rules_->end()) co_return;
  for (const std::shared_ptr<Producer>& producer : it->second) {
    // Lives until the end of the iteration, so it spans the wait for this one producer.
    trace::Span span("dispatch", record->SocketID);
    const Producer& target = *producer;
    // On a reference to a polymorphic class typeid gives the concrete back-end's type, not
    // Producer.
    span.DetailType(typeid(target));
    co_await producer->Produce(record);
  }
}

// "fleet" and "V" give "fleet_V"; the reserve of 5 + 1 + 1 characters fits it exactly. An empty
// namespace still leaves the underscore: "_V".
std::string BuildTopicName(std::string_view ns, std::string_view recordType) {
  std::string name;
  name.reserve(ns.size() + 1 + recordType.size());
  name.append(ns).append("_").append(recordType);
  return name;
}

}  // namespace lumatrace::telemetry
