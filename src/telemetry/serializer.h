// The per-connection object that builds records from received messages,
// writes their replies and hands them to their producers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "logger/logger.h"
#include "telemetry/producer.h"
#include "telemetry/record.h"

namespace lumatrace::telemetry {

class BinarySerializer : public std::enable_shared_from_this<BinarySerializer> {
 public:
  BinarySerializer(std::shared_ptr<const RequestIdentity> identity,
                   std::shared_ptr<const DispatchRules> dispatchRules,
                   std::shared_ptr<logger::Logger> logger);

  Result<std::shared_ptr<Record>> Deserialize(std::string_view message,
                                              std::string_view socketID) const;
  std::string Ack(const Record& record) const;
  std::string Error(const lumatrace::Error& err, const Record& record) const;
  // Hands the record to every producer of its type, in order, awaiting each:
  // the one dispatch step of a connection's records.
  boost::asio::awaitable<void> Dispatch(std::shared_ptr<const Record> record) const;
  // Which connection this is, unique for the life of the process: a record
  // carries it, so that a confirmation can tell its own connection from a
  // later one under the same socket id.
  uint64_t Generation() const noexcept { return generation_; }
  const std::shared_ptr<logger::Logger>& Logger() const { return logger_; }

  const std::shared_ptr<const RequestIdentity>& Identity() const { return identity_; }
  const std::shared_ptr<const DispatchRules>& Rules() const { return rules_; }

 private:
  // Why a buffer that is not a stream envelope was refused.
  lumatrace::Error guessError(Record& record, std::string_view message) const;

  std::shared_ptr<const RequestIdentity> identity_;
  std::shared_ptr<const DispatchRules> rules_;
  std::shared_ptr<logger::Logger> logger_;
  uint64_t generation_;
};

std::shared_ptr<BinarySerializer> NewBinarySerializer(
    std::shared_ptr<const RequestIdentity> identity,
    std::shared_ptr<const DispatchRules> dispatchRules, std::shared_ptr<logger::Logger> logger);

std::shared_ptr<BinarySerializer> NewBinarySerializer(
    std::shared_ptr<const RequestIdentity> identity,
    std::shared_ptr<const DispatchRules> dispatchRules, std::shared_ptr<logger::Logger> logger);

}  // namespace lumatrace::telemetry
