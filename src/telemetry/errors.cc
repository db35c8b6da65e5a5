/*
 * Defines a shared error for oversized messages and the constructor of an unknown-type error.
 */
#include <fmt/format.h>

#include "telemetry/record.h"

namespace lumatrace::telemetry {

const Error ErrMessageTooLarge("can't process message, size above 1mb");

// The base is initialised first, so the text is formatted from txid before txid is moved into its
// member.
UnknownMessageType::UnknownMessageType(std::string bytes, std::string txid, uint8_t guessedType)
    : ErrorDetail(fmt::format("Unknown message Type for {} - {}", txid, guessedType)),
      Bytes(std::move(bytes)),
      Txid(std::move(txid)),
      GuessedType(guessedType) {}

}  // namespace lumatrace::telemetry
