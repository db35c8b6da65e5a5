#include "datastore/redis/resp.h"

#include <charconv>

namespace lumatrace::datastore::redis {

namespace {

void appendDecimal(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// A whole line as a signed decimal, nothing else.
bool parseInteger(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // from_chars takes a leading '-' but no '+'; a lone '-' fails there.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  out.push_back('*');
  appendDecimal(out, args.size());
  out.append("\r\n");
  for (std::string_view arg : args) {
    out.push_back('$');
    appendDecimal(out, arg.size());
    out.append("\r\n");
    out.append(arg);
    out.append("\r\n");
  }
}

Parser::Status Parser::Parse(std::string_view in, Reply& out, size_t& consumed) {
  size_t pos = 0;
  Status status = parseValue(in, pos, out, 0);
  if (status == Status::kDone) consumed = pos;
  return status;
}

Parser::Status Parser::fail(std::string message) {
  error_ = Error(std::move(message));
  return Status::kError;
}

Parser::Status Parser::readLine(std::string_view in, size_t& pos, std::string_view& line) {
  size_t cr = in.find('\r', pos);
  if (cr == std::string_view::npos) {
    if (in.size() - pos > limits_.maxLineLength) {
      return fail("redis reply line is longer than allowed");
    }
    return Status::kIncomplete;
  }
  if (cr - pos > limits_.maxLineLength) return fail("redis reply line is longer than allowed");
  if (cr + 1 >= in.size()) return Status::kIncomplete;
  if (in[cr + 1] != '\n') return fail("redis reply line is not ended by CRLF");
  line = in.substr(pos, cr - pos);
  pos = cr + 2;
  return Status::kDone;
}

Parser::Status Parser::parseValue(std::string_view in, size_t& pos, Reply& out, size_t depth) {
  if (pos >= in.size()) return Status::kIncomplete;
  char kind = in[pos++];
  std::string_view line;
  Status status = readLine(in, pos, line);
  if (status != Status::kDone) return status;

  switch (kind) {
    case '+':
    case '-':
      out.type = kind == '+' ? Reply::Type::kStatus : Reply::Type::kError;
      out.str.assign(line);
      out.elements.clear();
      return Status::kDone;
    case ':':
      out.type = Reply::Type::kInteger;
      out.str.clear();
      out.elements.clear();
      if (!parseInteger(line, out.integer)) return fail("redis reply has a malformed integer");
      return Status::kDone;
    case '$': {
      int64_t length = 0;
      if (!parseInteger(line, length)) return fail("redis reply has a malformed bulk length");
      out.elements.clear();
      if (length == -1) {
        out.type = Reply::Type::kNull;
        out.str.clear();
        return Status::kDone;
      }
      if (length < 0) return fail("redis reply has a negative bulk length");
      if (static_cast<uint64_t>(length) > limits_.maxBulkLength) {
        return fail("redis bulk reply is longer than allowed");
      }
      size_t n = static_cast<size_t>(length);
      // Wait for the whole string and its CRLF before taking any of it.
      if (in.size() - pos < n + 2) return Status::kIncomplete;
      if (in[pos + n] != '\r' || in[pos + n + 1] != '\n') {
        return fail("redis bulk reply is not ended by CRLF");
      }
      out.type = Reply::Type::kBulk;
      out.str.assign(in.substr(pos, n));
      pos += n + 2;
      return Status::kDone;
    }
    case '*': {
      int64_t count = 0;
      if (!parseInteger(line, count)) return fail("redis reply has a malformed array length");
      out.str.clear();
      if (count == -1) {
        out.type = Reply::Type::kNullArray;
        out.elements.clear();
        return Status::kDone;
      }
      if (count < 0) return fail("redis reply has a negative array length");
      if (static_cast<uint64_t>(count) > limits_.maxArrayLength) {
        return fail("redis array reply has more elements than allowed");
      }
      if (depth + 1 > limits_.maxDepth) return fail("redis reply nests deeper than allowed");
      out.type = Reply::Type::kArray;
      // No reservation from the declared count: every element must arrive
      // before it costs memory, each at least 3 bytes.
      size_t n = static_cast<size_t>(count);
      if (out.elements.size() > n) out.elements.resize(n);
      for (size_t i = 0; i < n; ++i) {
        if (i == out.elements.size()) {
          if (pos >= in.size()) return Status::kIncomplete;
          out.elements.emplace_back();
        }
        status = parseValue(in, pos, out.elements[i], depth + 1);
        if (status != Status::kDone) return status;
      }
      return Status::kDone;
    }
    default:
      return fail("redis reply has an unknown type byte");
  }
}

}  // namespace lumatrace::datastore::redis
