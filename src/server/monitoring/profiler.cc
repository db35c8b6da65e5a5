#include "server/monitoring/profiler.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/symbolize.h"
#include "common/trace.h"
#include "server/http/router.h"

namespace lumatrace::server::monitoring {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr int kDefaultProfileSeconds = 30;
constexpr int kDefaultTraceSeconds = 1;
// Longer requests are refused: a forgotten profile would hold the one CPU
// profiler slot, and a trace its memory, for that long.
constexpr int kMaxSeconds = 3600;

std::string readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The "seconds" parameter: the default when absent, none when not a whole
// number in range.
std::optional<int> secondsParam(const http::Request& r, int fallback) {
  auto text = r.QueryValue("seconds");
  if (!text || text->empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text->c_str(), &end, 10);
  if (*end != '\0' || v <= 0 || v > kMaxSeconds) return std::nullopt;
  return static_cast<int>(v);
}

asio::awaitable<void> sleepFor(std::chrono::seconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

void answer(http::ResponseWriter& w, int status, std::string_view contentType,
            std::string_view body) {
  w.Header().set(bhttp::field::content_type, contentType);
  w.WriteHeader(status);
  if (!body.empty()) w.Write(body);
}

void octetStream(http::ResponseWriter& w, std::string_view filename, std::string_view body) {
  w.Header().set(bhttp::field::content_disposition,
                 fmt::format("attachment; filename=\"{}\"", filename));
  answer(w, 200, "application/octet-stream", body);
}

// gperftools has one CPU profiler per process.
std::atomic<bool> gProfiling{false};

asio::awaitable<void> serveProfile(http::ResponseWriter& w, const http::Request& r) {
  auto seconds = secondsParam(r, kDefaultProfileSeconds);
  if (!seconds) {
    http::ErrorResponse(w, fmt::format("seconds must be a whole number from 1 to {}", kMaxSeconds),
                        400);
    co_return;
  }
  if (gProfiling.exchange(true)) {
    http::ErrorResponse(w, "a CPU profile is already being taken; try again when it ends", 409);
    co_return;
  }
  struct Release {
    ~Release() { gProfiling.store(false); }
  } release;
  auto path = std::filesystem::temp_directory_path() /
              fmt::format("lumatrace-cpu-{}-{}.prof", ::getpid(),
                          std::chrono::steady_clock::now().time_since_epoch().count());
  ProfilerOptions options{};
  if (!ProfilerStartWithOptions(path.c_str(), &options)) {
    http::ErrorResponse(w, "could not start the CPU profiler", 500);
    co_return;
  }
  co_await sleepFor(std::chrono::seconds(*seconds));
  ProfilerStop();
  std::string profile = readWhole(path);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (profile.empty()) {
    http::ErrorResponse(w, "the CPU profiler wrote no profile", 500);
    co_return;
  }
  octetStream(w, "profile", profile);
}

// tcmalloc's extension object when tcmalloc is the process allocator. It is
// looked up at run time rather than linked, because builds with sanitizers
// keep the C library's allocator; a heap sample is then not available. Its
// methods are virtual, so calling them needs no link-time symbol.
MallocExtension* mallocExtension() {
  using Instance = MallocExtension* (*)();
  static auto* instance =
      reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  return instance ? instance() : nullptr;
}

// The undefined-behaviour sanitizer checks the dynamic type of every virtual
// call, which needs tcmalloc's type information at link time; builds with it
// have no tcmalloc, so this call is left unchecked.
__attribute__((no_sanitize("vptr"))) std::string heapSample(MallocExtension& ext) {
  std::string sample;
  ext.GetHeapSample(&sample);
  return sample;
}

asio::awaitable<void> serveHeap(http::ResponseWriter& w, const http::Request&) {
  MallocExtension* ext = mallocExtension();
  if (ext == nullptr) {
    http::ErrorResponse(w, "heap profiles need tcmalloc as the process allocator", 501);
    co_return;
  }
  // Without TCMALLOC_SAMPLE_PARAMETER in the environment at start-up the
  // sample holds no allocations, but it is still a profile pprof reads.
  octetStream(w, "heap", heapSample(*ext));
}

asio::awaitable<void> serveCmdline(http::ResponseWriter& w, const http::Request&) {
  // Arguments separated by NUL bytes, as the kernel keeps them.
  std::string cmdline = readWhole("/proc/self/cmdline");
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  answer(w, 200, "text/plain; charset=utf-8", cmdline);
  co_return;
}

asio::awaitable<void> serveSymbol(http::ResponseWriter& w, const http::Request& r) {
  // pprof first asks whether symbols are served at all ("num_symbols" above
  // zero), then posts the addresses it needs as "0x1+0x2+...".
  std::string body = "num_symbols: 1\n";
  std::string_view addresses;
  if (r.Method == "POST")
    addresses = r.Body;
  else
    addresses = r.RawQuery;
  while (!addresses.empty()) {
    size_t plus = addresses.find('+');
    std::string word(addresses.substr(0, plus));
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    char* end = nullptr;
    uint64_t pc = std::strtoull(word.c_str(), &end, 0);
    if (end == word.c_str() || *end != '\0') continue;
    std::string name = Symbolize(static_cast<uintptr_t>(pc)).name;
    if (!name.empty()) body += fmt::format("{:#x} {}\n", pc, name);
  }
  answer(w, 200, "text/plain; charset=utf-8", body);
  co_return;
}

asio::awaitable<void> serveTrace(http::ResponseWriter& w, const http::Request& r) {
  auto seconds = secondsParam(r, kDefaultTraceSeconds);
  if (!seconds) {
    http::ErrorResponse(w, fmt::format("seconds must be a whole number from 1 to {}", kMaxSeconds),
                        400);
    co_return;
  }
  auto recording = trace::Recording::Start();
  co_await sleepFor(std::chrono::seconds(*seconds));
  w.Header().set(bhttp::field::content_disposition, "attachment; filename=\"trace.json\"");
  answer(w, 200, "application/json", recording->Stop());
}

const char* const kIndex =
    "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
    "Types of profiles available:\n<table>\n"
    "<tr><td><a href='heap'>heap</a></td><td>a sample of live heap allocations "
    "(tcmalloc)</td></tr>\n"
    "<tr><td><a href='profile?seconds=30'>profile</a></td><td>CPU profile; add "
    "?seconds=N</td></tr>\n"
    "<tr><td><a href='cmdline'>cmdline</a></td><td>the command line of this process</td></tr>\n"
    "<tr><td><a href='symbol'>symbol</a></td><td>program counters to function names</td></tr>\n"
    "<tr><td><a href='trace?seconds=1'>trace</a></td><td>execution trace of the connections "
    "(Chrome trace-event JSON); add ?seconds=N</td></tr>\n"
    "</table>\n</body>\n</html>\n";

asio::awaitable<void> servePprof(http::ResponseWriter& w, const http::Request& r) {
  static constexpr std::string_view kPrefix = "/debug/pprof/";
  if (!r.Path.starts_with(kPrefix)) {
    http::ErrorResponse(w, "404 page not found", 404);
    co_return;
  }
  std::string_view name = std::string_view(r.Path).substr(kPrefix.size());
  if (name.empty()) {
    answer(w, 200, "text/html; charset=utf-8", kIndex);
    co_return;
  }
  if (name == "heap") {
    co_await serveHeap(w, r);
    co_return;
  }
  http::ErrorResponse(w, "Unknown profile", 404);
}

struct TraceSwitch {
  std::mutex mu;
  bool on = false;
  std::shared_ptr<trace::Recording> recording;
  std::weak_ptr<std::FILE> file;  // where the running recording goes
};

TraceSwitch& traceSwitch() {
  static auto* s = new TraceSwitch();
  return *s;
}

// Writes a finished trace over the profiling file's contents.
void writeTrace(const std::weak_ptr<std::FILE>& borrowed, const std::string& trace) {
  // Start-up owns the file and closes it at exit; a trace that ends after
  // that has nowhere to go.
  std::shared_ptr<std::FILE> held = borrowed.lock();
  std::FILE* file = held.get();
  if (file == nullptr) return;
  std::rewind(file);
  if (::ftruncate(::fileno(file), 0) != 0) return;
  std::fwrite(trace.data(), 1, trace.size(), file);
  std::fflush(file);
}

}  // namespace

std::string LiveProfilerResult(std::string_view mode) {
  return "{\"result\":" + JSONString("mode " + std::string(mode)) + "}";
}

bool EnableProfiler(std::string_view mode, std::weak_ptr<std::FILE> profilingFile) {
  TraceSwitch& s = traceSwitch();
  std::lock_guard lock(s.mu);
  const bool wanted = mode == "on";
  if (wanted == s.on) return false;
  if (mode == "off") {
    if (s.recording) {
      writeTrace(profilingFile, s.recording->Stop());
      s.recording.reset();
    }
  } else if (!s.recording) {
    // A trace already running stays as it is.
    s.recording = trace::Recording::Start();
    s.file = profilingFile;
  }
  s.on = wanted;
  return true;
}

void WriteRunningTrace() {
  TraceSwitch& s = traceSwitch();
  std::lock_guard lock(s.mu);
  if (!s.recording) return;
  writeTrace(s.file, s.recording->Stop());
  s.recording.reset();
  s.file.reset();
}

http::Handler ProfilerRouter(const config::Config& config) {
  const bool configured = config.Monitoring && !config.Monitoring->ProfilingPath.empty();
  // Start-up owns the file and closes it at exit; the route only borrows it.
  std::weak_ptr<std::FILE> file;
  if (config.Monitoring) file = config.Monitoring->ProfilerFile;

  auto router = std::make_shared<http::Router>();
  router->Handle("/", servePprof);
  router->Handle("/debug/pprof/cmdline", serveCmdline);
  router->Handle("/debug/pprof/profile", serveProfile);
  router->Handle("/debug/pprof/symbol", serveSymbol);
  router->Handle("/debug/pprof/trace", serveTrace);
  router->Handle(
      "/gc_stats", [](http::ResponseWriter& w, const http::Request&) -> asio::awaitable<void> {
        // No garbage collector runs in this process: no collection has happened,
        // so the last one is the zero time and no pause was ever taken.
        answer(w, 200, "text/plain; charset=utf-8",
               "{\"LastGC\":\"0001-01-01T00:00:00Z\",\"NumGC\":0,\"PauseTotal\":0,\"Pause\":[],"
               "\"PauseEnd\":[],\"PauseQuantiles\":null}");
        co_return;
      });
  router->Handle(
      "/live_profiler",
      [configured, file](http::ResponseWriter& w, const http::Request& r) -> asio::awaitable<void> {
        if (!configured) {
          answer(w, 405, "text/plain; charset=utf-8", "{\"error\":\"profiler not configured\"}");
          co_return;
        }
        auto mode = r.QueryValue("mode");
        if (!mode || mode->empty()) {
          answer(w, 400, "text/plain; charset=utf-8", "{\"error\":\"mode not specified\"}");
          co_return;
        }
        if (EnableProfiler(*mode, file)) {
          answer(w, 200, "text/plain; charset=utf-8", LiveProfilerResult(*mode));
        } else {
          w.WriteHeader(304);
        }
        co_return;
      });
  return [router](http::ResponseWriter& w, const http::Request& r) { return router->Serve(w, r); };
}

}  // namespace lumatrace::server::monitoring
