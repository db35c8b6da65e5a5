// The execution trace of our own runtime: named spans on per-connection
// tracks, gathered only while someone records a trace, and written in the
// Chrome trace-event JSON format (which Perfetto and chrome://tracing open).
//
// A span costs one relaxed atomic load while nobody records. A recording
// keeps at most a fixed number of events; past it, spans are counted as
// dropped rather than held, so a long trace of a busy server stays bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace lumatrace::trace {

// Whether any recording is running.
bool Active();

// One span, recorded when it ends if a recording is running then and was
// running when it began. `track` names the connection it belongs to.
class Span {
 public:
  Span(const char* name, std::string_view track);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Extra detail shown with the span (a producer's name).
  void Detail(std::string_view detail);
  // The readable name of a type as the detail (the producer a record goes to).
  void DetailType(const std::type_info& type);

 private:
  const char* name_;
  std::string track_;
  std::string detail_;
  std::chrono::steady_clock::time_point begin_{};
  bool on_ = false;
};

class Recording {
 public:
  static constexpr size_t kDefaultMaxEvents = 200000;

  // Starts gathering spans, alongside any other recording.
  static std::shared_ptr<Recording> Start(size_t maxEvents = kDefaultMaxEvents);
  ~Recording();

  // Stops gathering (once) and returns the trace as a JSON object with
  // "traceEvents"; later calls return the same text.
  std::string Stop();

  struct State;

 private:
  explicit Recording(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumatrace::trace
