// One error notice as the Airbrake-compatible v3 notices API takes it, and
// its JSON form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/source_location.h"
#include "logger/value.h"

namespace lumatrace::reporting {

struct StackFrame {
  std::string File;
  int Line = 0;
  std::string Func;
};

struct NoticeError {
  std::string Type;
  std::string Message;
  std::vector<StackFrame> Backtrace;
};

// The parts of an HTTP request the service shows next to the error.
struct NoticeRequest {
  std::string URL;
  std::string Method;
  std::string UserAgent;
  std::string RemoteAddr;
};

struct Notice {
  std::vector<NoticeError> Errors;
  std::string Severity = "error";
  std::optional<NoticeRequest> Request;
  logger::LogInfo Params;
  logger::LogInfo Environment;
  logger::LogInfo Session;

  // The first error's message, or empty.
  const std::string& Message() const;
};

// A notice with one error of `type` and `message`, whose backtrace starts at
// `where` (the reporting caller's frame). Notices about an HTTP request carry
// its details; the HTTP side fills them in (server/middleware).
Notice NewNotice(std::string type, std::string message, std::optional<NoticeRequest> request,
                 SourceLocation where);

// What the sender knows about itself, written into every notice's context.
struct NoticeContext {
  std::string NotifierName;
  std::string NotifierVersion;
  std::string Environment;
  std::string Hostname;
};

// The JSON body of a POST to the notices endpoint. Params values keep their
// kinds (integers stay numbers, lists stay arrays).
std::string EncodeNotice(const Notice& notice, const NoticeContext& context);

}  // namespace lumatrace::reporting
