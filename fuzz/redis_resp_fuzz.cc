// Replies from a hostile or broken server: the parser must take any bytes,
// fed whole or in pieces, without crashing or allocating without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "datastore/redis/resp.h"

using lumatrace::datastore::redis::Parser;
using lumatrace::datastore::redis::ParserLimits;
using lumatrace::datastore::redis::Reply;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParserLimits limits;
  limits.maxBulkLength = 1 << 20;
  limits.maxArrayLength = 1 << 16;
  Parser parser(limits);
  // Whole: parse replies until the input is used up or refused.
  size_t pos = 0;
  for (;;) {
    Reply reply;
    size_t consumed = 0;
    auto status = parser.Parse(in.substr(pos), reply, consumed);
    if (status != Parser::Status::kDone) break;
    if (consumed == 0) __builtin_trap();
    pos += consumed;
  }
  // In pieces: every prefix is either incomplete or the same first answer.
  Reply whole;
  size_t wholeConsumed = 0;
  auto wholeStatus = Parser(limits).Parse(in, whole, wholeConsumed);
  for (size_t cut = 0; cut < size && cut < 64; ++cut) {
    Reply part;
    size_t consumed = 0;
    auto status = Parser(limits).Parse(in.substr(0, cut), part, consumed);
    if (status == Parser::Status::kDone &&
        (wholeStatus != Parser::Status::kDone || consumed != wholeConsumed)) {
      __builtin_trap();
    }
  }
  return 0;
}
