/*
 * Builds error notices and writes them as JSON by appending to one string. The small helpers write
 * a string, a log value, a log object or a string member, and the encoder puts them together in a
 * fixed order: errors, context, params, environment, session. Text from notices and contexts goes
 * through the logger's JSON string writer, while fixed keys and punctuation are appended directly.
 */
#include "reporting/notice.h"

#include <fmt/format.h>

#include "logger/format.h"

namespace lumatrace::reporting {

namespace {

// Notices carry log fields and texts a device may have sent; they are
// written as the JSON log layout writes them, which turns stray bytes into
// U+FFFD so that the service never refuses the body.
void appendString(std::string& out, std::string_view s) {
  logger::format::Buffer b;
  logger::format::AppendJSONString(b, s);
  out.append(b.view());
}

void appendValue(std::string& out, const logger::LogValue& v) {
  logger::format::Buffer b;
  // A true result means the value could not be written. The buffer is then discarded, so that no
  // partial text ends up in the body and the key still has a valid JSON value.
  if (logger::format::AppendJSON(b, v)) {
    out += "null";
    return;
  }
  out.append(b.view());
}

void appendObject(std::string& out, const logger::LogInfo& info) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : info) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
    appendValue(out, v);
  }
  out += '}';
}

// `first` belongs to the object being written and is carried from call to call, so the comma goes
// before each member but the first.
void appendMember(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  appendString(out, key);
  out += ':';
  appendString(out, value);
}

}  // namespace

const std::string& Notice::Message() const {
  // Static because the method returns a reference, which must outlive the call. A reference to a
  // real message is valid only while the notice and its Errors stay unchanged.
  static const std::string empty;
  return Errors.empty() ? empty : Errors.front().Message;
}

Notice NewNotice(std::string type, std::string message, std::optional<NoticeRequest> request,
                 SourceLocation where) {
  Notice n;
  NoticeError e;
  e.Type = std::move(type);
  e.Message = std::move(message);
  // The backtrace holds this single frame; no stack is walked.
  e.Backtrace.push_back(
      StackFrame{where.file_name(), static_cast<int>(where.line()), where.function_name()});
  n.Errors.push_back(std::move(e));
  n.Request = std::move(request);
  return n;
}

std::string EncodeNotice(const Notice& notice, const NoticeContext& context) {
  std::string out;
  out.reserve(512);
  out += "{\"errors\":[";
  for (size_t i = 0; i < notice.Errors.size(); ++i) {
    const NoticeError& e = notice.Errors[i];
    if (i) out += ',';
    out += "{\"type\":";
    appendString(out, e.Type);
    out += ",\"message\":";
    appendString(out, e.Message);
    out += ",\"backtrace\":[";
    for (size_t j = 0; j < e.Backtrace.size(); ++j) {
      const StackFrame& f = e.Backtrace[j];
      if (j) out += ',';
      out += "{\"file\":";
      appendString(out, f.File);
      out += fmt::format(",\"line\":{},\"function\":", f.Line);
      appendString(out, f.Func);
      out += '}';
    }
    out += "]}";
  }
  out += "],\"context\":{";
  bool first = true;
  // The notifier is a nested object, which appendMember cannot write, so it is spelled out by
  // hand.
  out += "\"notifier\":{\"name\":";
  appendString(out, context.NotifierName);
  out += ",\"version\":";
  appendString(out, context.NotifierVersion);
  out += '}';
  // Without this the next member would follow the notifier object with no comma.
  first = false;
  appendMember(out, first, "language", "C++20");
  appendMember(out, first, "environment", context.Environment);
  appendMember(out, first, "severity", notice.Severity);
  appendMember(out, first, "hostname", context.Hostname);
  // The four request members appear together or not at all; with a request present, an empty field
  // is written as an empty string.
  if (notice.Request) {
    appendMember(out, first, "url", notice.Request->URL);
    appendMember(out, first, "httpMethod", notice.Request->Method);
    appendMember(out, first, "userAgent", notice.Request->UserAgent);
    appendMember(out, first, "remoteAddr", notice.Request->RemoteAddr);
  }
  // Closes the context. The three objects that follow are at the top level and are written even
  // when empty, as {}. This "environment" is the notice's own log fields, apart from the
  // environment string inside the context.
  out += "},\"params\":";
  appendObject(out, notice.Params);
  out += ",\"environment\":";
  appendObject(out, notice.Environment);
  out += ",\"session\":";
  appendObject(out, notice.Session);
  out += '}';
  return out;
}

}  // namespace lumatrace::reporting
