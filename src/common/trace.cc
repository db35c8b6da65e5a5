/*
 * Times spans on the steady clock, copies each finished one into the recordings then running, and
 * turns a recording into JSON when it stops. An atomic count of recordings lets a span skip its
 * work while there are none. The list of recordings, the track numbers and each recording's events
 * have separate mutexes; Stop takes the track lock while holding the recording's own, so code that
 * holds the track lock must not wait for a recording.
 */
#include "common/trace.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/json_string.h"

namespace lumatrace::trace {
namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  // Kept as a pointer, not copied, so the text must outlive the recordings that hold the event; a
  // string literal does.
  const char* name;
  uint32_t track;
  int64_t beginUs;
  int64_t durationUs;
  std::string detail;
};

std::atomic<int> gActive{0};

// Track numbers are small integers handed out in order of first use, so a
// trace viewer lists connections as they appeared.
struct Tracks {
  std::mutex mu;
  std::map<std::string, uint32_t, std::less<>> ids;
};

Tracks& tracks() {
  // Allocated once and not deleted, so a span that ends while static objects are being destroyed
  // can still use it.
  static auto* t = new Tracks();
  return *t;
}

uint32_t trackID(std::string_view name) {
  Tracks& t = tracks();
  std::lock_guard lock(t.mu);
  auto it = t.ids.find(name);
  if (it != t.ids.end()) return it->second;
  // The map only grows while recordings run; it is cleared when the last
  // one stops, so connections seen once are not kept for the process's life.
  uint32_t id = static_cast<uint32_t>(t.ids.size()) + 1;
  t.ids.emplace(std::string(name), id);
  return id;
}

int64_t sinceEpochUs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct Recording::State {
  size_t maxEvents;
  std::mutex mu;
  std::vector<Event> events;
  uint64_t dropped = 0;
  bool stopped = false;
  std::string result;
};

namespace {

struct Recordings {
  std::mutex mu;
  std::vector<std::shared_ptr<Recording::State>> running;
};

Recordings& recordings() {
  static auto* r = new Recordings();
  return *r;
}

void record(Event event) {
  std::vector<std::shared_ptr<Recording::State>> targets;
  {
    // The list is copied so that its lock is released before a recording's own lock is taken; a
    // recording busy writing its JSON then does not hold up Start.
    std::lock_guard lock(recordings().mu);
    targets = recordings().running;
  }
  for (const auto& state : targets) {
    std::lock_guard lock(state->mu);
    // A recording can stop between the copy above and this lock, and its events must not grow once
    // it is written out.
    if (state->stopped) continue;
    if (state->events.size() >= state->maxEvents) {
      ++state->dropped;
      continue;
    }
    state->events.push_back(event);
  }
}

}  // namespace

bool Active() { return gActive.load(std::memory_order_relaxed) > 0; }

Span::Span(const char* name, std::string_view track) : name_(name) {
  if (!Active()) return;
  on_ = true;
  track_.assign(track);
  begin_ = Clock::now();
}

Span::~Span() {
  if (!on_ || !Active()) return;
  auto end = Clock::now();
  record({name_, trackID(track_), sinceEpochUs(begin_),
          std::chrono::duration_cast<std::chrono::microseconds>(end - begin_).count(),
          std::move(detail_)});
}

void Span::Detail(std::string_view detail) {
  if (on_) detail_.assign(detail);
}

void Span::DetailType(const std::type_info& type) {
  if (!on_) return;
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  detail_ = status == 0 && name != nullptr ? name : type.name();
  std::free(name);
}

std::shared_ptr<Recording> Recording::Start(size_t maxEvents) {
  auto state = std::make_shared<State>();
  state->maxEvents = maxEvents;
  {
    std::lock_guard lock(recordings().mu);
    recordings().running.push_back(state);
  }
  gActive.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<Recording>(new Recording(state));
}

Recording::~Recording() { Stop(); }

std::string Recording::Stop() {
  {
    // The flag is set under the state's lock before anything is written, so record skips this
    // recording from here on and a second call, such as the destructor's, does not write the trace
    // again.
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return state_->result;
    state_->stopped = true;
  }
  bool last = false;
  {
    std::lock_guard lock(recordings().mu);
    auto& running = recordings().running;
    running.erase(std::remove(running.begin(), running.end(), state_), running.end());
    last = running.empty();
  }
  gActive.fetch_sub(1, std::memory_order_relaxed);

  std::lock_guard lock(state_->mu);
  const int pid = static_cast<int>(::getpid());
  std::string out = "{\"displayTimeUnit\":\"ms\",\"traceEvents\":[";
  bool first = true;
  auto comma = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  {
    std::lock_guard tracksLock(tracks().mu);
    std::vector<std::pair<uint32_t, std::string>> names;
    // The map is ordered by name; sorting the swapped pairs puts the tracks back in order of first
    // use.
    for (const auto& [name, id] : tracks().ids) names.emplace_back(id, name);
    std::sort(names.begin(), names.end());
    for (const auto& [id, name] : names) {
      comma();
      out += fmt::format(
          "{{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":{},\"tid\":{},\"args\":{{\"name\":", pid,
          id);
      AppendJSONString(out, name);
      out += "}}";
    }
    if (last) tracks().ids.clear();
  }
  for (const auto& e : state_->events) {
    comma();
    // `ts` and `dur` are in microseconds, the format's unit. The name is inserted unescaped, so it
    // must hold no quote or backslash; the detail goes through AppendJSONString.
    out += fmt::format("{{\"ph\":\"X\",\"name\":\"{}\",\"pid\":{},\"tid\":{},\"ts\":{},\"dur\":{}",
                       e.name, pid, e.track, e.beginUs, e.durationUs);
    if (!e.detail.empty()) {
      out += ",\"args\":{\"detail\":";
      AppendJSONString(out, e.detail);
      out += "}";
    }
    out += "}";
  }
  out += fmt::format("],\"otherData\":{{\"dropped_events\":\"{}\"}}}}", state_->dropped);
  state_->events.clear();
  // clear alone would keep the buffer allocated, though a stopped recording needs just the text in
  // `result`.
  state_->events.shrink_to_fit();
  state_->result = out;
  return out;
}

}  // namespace lumatrace::trace
