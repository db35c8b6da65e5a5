/*
 * Builds notices and writes them out as JSON text for the error-tracking service. NewNotice makes
 * a notice with one error and, when given a request, the details RequestDetails takes from it;
 * callers may add params before EncodeNotice serialises the whole. The append helpers share one
 * output string and only add to its end, so the order of calls is the order of the JSON. Texts
 * from the notice go through appendString, which escapes them and keeps them valid UTF-8.
 */
#include "server/airbrake/notice.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace lumatrace::server::airbrake {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // `s` must not be empty, as its first byte is read unchecked.
  const unsigned char c = b(0);
  size_t n;
  // Bounds for the second byte. Narrowing them per lead byte rejects overlong forms (E0 below A0,
  // F0 below 90) and code points past U+10FFFF (F4 above 8F).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0 or C1 (which could only start overlong forms), or F5 and
    // above.
    return 0;
  }
  // Must precede the reads below: a text cut off after E2 82 needs three bytes and has two.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Texts in a notice may hold bytes a device sent; the service refuses a body
// that is not valid UTF-8, so stray bytes become U+FFFD instead.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s.substr(i));
      if (n == 0) {
        out += "\\ufffd";
        // Skips one byte only, so decoding resumes at the next possible start: a cut-off E2 82
        // gives two replacement characters, and FF followed by A keeps the A.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <typename F>
void appendFloat(std::string& out, F f) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Formatting in the type F itself keeps floats short: 0.1f gives 0.1, where widening to double
  // would give 0.10000000149011612.
  out += fmt::format("{}", f);
}

void appendValue(std::string& out, const logger::LogValue& v);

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

void appendValue(std::string& out, const logger::LogValue& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          appendFloat(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          appendString(out, x);
        } else if constexpr (std::is_same_v<T, logger::LogValue::ErrorText>) {
          // No error gives null, which stays distinct from an error with an empty message ("").
          if (x.present) {
            appendString(out, x.message);
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, logger::LogList>) {
          out += '[';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            appendValue(out, x[i]);
          }
          out += ']';
        } else {
          // A type newly added to LogValue's storage stops the build here instead of being written
          // as an object.
          static_assert(std::is_same_v<T, logger::LogObject>);
          out += '{';
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out += ',';
            appendString(out, x[i].first);
            out += ':';
            appendValue(out, x[i].second);
          }
          out += '}';
        }
      },
      v.storage());
}

// `first` is shared by successive calls for one object: it suppresses the comma once and is
// cleared for the calls that follow.
void appendMember(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (!first) out += ',';
  first = false;
  appendString(out, key);
  out += ':';
  appendString(out, value);
}

}  // namespace

const std::string& Notice::Message() const {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string empty;
  return Errors.empty() ? empty : Errors.front().Message;
}

NoticeRequest RequestDetails(const http::Request& request) {
  NoticeRequest d;
  d.Method = request.Method;
  const auto host = request.Header.find(boost::beast::http::field::host);
  if (host != request.Header.end() && !host->value().empty()) {
    d.URL = fmt::format("{}://{}{}", request.TLS ? "https" : "http",
                        std::string_view(host->value()), request.Target);
  } else {
    // Without a Host value only the target is known, so URL then gets no scheme or host from here.
    d.URL = request.Target;
  }
  const auto ua = request.Header.find(boost::beast::http::field::user_agent);
  if (ua != request.Header.end()) d.UserAgent = std::string(ua->value());
  d.RemoteAddr = request.RemoteAddr;
  return d;
}

Notice NewNotice(std::string type, std::string message, const http::Request* request,
                 SourceLocation where) {
  Notice n;
  NoticeError e;
  e.Type = std::move(type);
  e.Message = std::move(message);
  // The backtrace is the single frame `where`, not a walk of the stack.
  e.Backtrace.push_back(
      StackFrame{where.file_name(), static_cast<int>(where.line()), where.function_name()});
  n.Errors.push_back(std::move(e));
  if (request) n.Request = RequestDetails(*request);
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
  out += "\"notifier\":{\"name\":";
  appendString(out, context.NotifierName);
  out += ",\"version\":";
  appendString(out, context.NotifierVersion);
  out += '}';
  // The notifier entry is a nested object and bypasses appendMember, so the flag is cleared by
  // hand; otherwise "language" would lack its comma.
  first = false;
  appendMember(out, first, "language", "C++20");
  appendMember(out, first, "environment", context.Environment);
  appendMember(out, first, "severity", notice.Severity);
  appendMember(out, first, "hostname", context.Hostname);
  // Without a request these four keys are absent altogether, not empty.
  if (notice.Request) {
    appendMember(out, first, "url", notice.Request->URL);
    appendMember(out, first, "httpMethod", notice.Request->Method);
    appendMember(out, first, "userAgent", notice.Request->UserAgent);
    appendMember(out, first, "remoteAddr", notice.Request->RemoteAddr);
  }
  out += "},\"params\":";
  appendObject(out, notice.Params);
  // Unlike the string of the same name in the context, this "environment" is an object, and like
  // params and session it is written even when empty, as {}.
  out += ",\"environment\":";
  appendObject(out, notice.Environment);
  out += ",\"session\":";
  appendObject(out, notice.Session);
  out += '}';
  return out;
}

}  // namespace lumatrace::server::airbrake
