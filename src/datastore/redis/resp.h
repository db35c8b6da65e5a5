// The Redis wire protocol (RESP2) without any I/O: commands are encoded into
// a caller's buffer, and replies are parsed from whatever bytes have arrived
// so far. A server is a peer we do not control, so the parser bounds how deep
// replies nest, how long a bulk string or a status line may be and how many
// elements an array may declare, and turns every malformed input into an
// Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace lumatrace::datastore::redis {

struct Reply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNull, kArray, kNullArray };

  Type type = Type::kNull;
  // The text of a status, error or bulk reply.
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool isError() const { return type == Type::kError; }
};

// Appends one command as an array of bulk strings; arguments are binary-safe.
void AppendCommand(std::string& out, std::span<const std::string_view> args);
inline void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  AppendCommand(out, std::span<const std::string_view>(args.begin(), args.size()));
}

struct ParserLimits {
  size_t maxDepth = 8;
  size_t maxBulkLength = 64 * 1024 * 1024;
  size_t maxArrayLength = 1024 * 1024;
  // A status, error, integer or length line without its CRLF.
  size_t maxLineLength = 64 * 1024;
};

class Parser {
 public:
  enum class Status { kIncomplete, kDone, kError };

  explicit Parser(ParserLimits limits = {}) : limits_(limits) {}

  // Parses one reply from the front of `in`. kDone: `out` holds it and
  // `consumed` says how many bytes it took. kIncomplete: more bytes are
  // needed (nothing is consumed; call again with the same bytes and more).
  // kError: the input is not a reply within the limits; error() says why and
  // the stream cannot be resynchronised.
  Status Parse(std::string_view in, Reply& out, size_t& consumed);

  const Error& error() const { return error_; }

 private:
  Status parseValue(std::string_view in, size_t& pos, Reply& out, size_t depth);
  Status readLine(std::string_view in, size_t& pos, std::string_view& line);
  Status fail(std::string message);

  ParserLimits limits_;
  Error error_;
};

}  // namespace lumatrace::datastore::redis
