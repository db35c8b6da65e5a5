/*
 * Finds AWS credentials and a region by asking sources in a fixed order. A source answers with
 * credentials, an error or a reason why it did not apply, and CredentialChain::Resolve turns that
 * into keeping it, stopping or trying the next. The chain stores the winner's fetch closure, so
 * Get and refresh later repeat that one source and do not walk the list again. The credentials and
 * the refreshing flag are shared by callers and the background task; both are used under mu_ once
 * the chain exists, and that lock is not held across a co_await.
 */
#include "clients/aws/credentials.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "clients/aws/http_client.h"
#include "common/supervised.h"

namespace lumatrace::clients::aws {

namespace asio = boost::asio;
namespace json = boost::json;
using Clock = std::chrono::system_clock;

// The returned function looks the variable up at each call, so a later refresh sees the
// environment as it is then. A variable set to nothing comes back as an empty string, not as none;
// nonEmpty is what treats the two alike.
Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// Cuts between the first and last non-blank character: " ab " gives b = 1 and e = 2, so two
// characters. Blank input leaves at the npos test, before b is used in arithmetic. The result is a
// copy and may outlive the view.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Set and not empty.
std::optional<std::string> nonEmpty(const Environment& env, const std::string& name) {
  // An exported but empty AWS_PROFILE thus falls back to the default just as a missing one does.
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// None means the file could not be opened; an empty file gives an empty string. The callers decide
// what a missing file means: profileKeys goes on without it, while the token file readers fail.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "2026-12-30T11:00:00Z" (fractions of a second and offsets other than Z
// are not used by the credential endpoints).
std::optional<Clock::time_point> parseTime(std::string_view s) {
  std::tm tm{};
  int y, mo, d, h, mi, sec;
  // sscanf needs a terminated string, hence the copy of the view. Anything but six fields read is
  // a failure, so an empty string gives none, which fromWebIdentity relies on when the answer has
  // no Expiration.
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) !=
      6) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 is stored as 126 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC. mktime would apply the host's time zone and move the expiry by
  // its offset.
  return Clock::from_time_t(timegm(&tm));
}

// Which profile to look up and in which two files, worked out from the environment alone; no file
// is opened until profileKeys.
struct Profile {
  std::string name;
  std::string credentialsFile;
  std::string configFile;
  // True when AWS_PROFILE named the profile. fromSharedFiles then reports a missing profile as an
  // error, where a missing "default" is only a skipped source.
  bool explicitName = false;
};

Profile profileOf(const Environment& env) {
  Profile p;
  auto name = nonEmpty(env, "AWS_PROFILE");
  p.explicitName = name.has_value();
  p.name = name.value_or("default");
  // HOME matters only for the default paths; a file variable that is set replaces the whole path.
  std::string home = nonEmpty(env, "HOME").value_or("");
  p.credentialsFile =
      nonEmpty(env, "AWS_SHARED_CREDENTIALS_FILE").value_or(home + "/.aws/credentials");
  p.configFile = nonEmpty(env, "AWS_CONFIG_FILE").value_or(home + "/.aws/config");
  return p;
}

// The profile's keys: the credentials file's section first, then the config
// file's ("[profile NAME]", or "[default]"). None when neither file has it.
std::optional<std::map<std::string, std::string>> profileKeys(const Profile& p) {
  // Stays none until a section is found, so callers can tell a profile that does not exist from
  // one that has no keys.
  std::optional<std::map<std::string, std::string>> out;
  // The config file is read first so that the credentials file can overwrite it below. Swapping
  // the two blocks would reverse which file wins.
  if (auto text = readFile(p.configFile)) {
    IniFile ini = ParseIni(*text);
    auto it = ini.find(p.name == "default" ? "default" : "profile " + p.name);
    // For the default profile a plain "[default]" section is preferred, and "[profile default]" is
    // looked for only without it.
    if (it == ini.end() && p.name == "default") it = ini.find("profile default");
    if (it != ini.end()) out = it->second;
  }
  if (auto text = readFile(p.credentialsFile)) {
    IniFile ini = ParseIni(*text);
    if (auto it = ini.find(p.name); it != ini.end()) {
      if (!out) out.emplace();
      // Merged key by key, not section by section: with region and key id A in the config file and
      // key id B in the credentials file, the result has B and still has the region, which
      // ResolveRegion reads.
      for (const auto& [k, v] : it->second) (*out)[k] = v;
    }
  }
  return out;
}

// Built outside the coroutines: the compiler mishandles braced string
// literals inside a coroutine's frame.
HttpRequest makeRequest(std::string method, std::string target, std::vector<Header> headers,
                        std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Stands in for a braced header list at the call sites inside coroutines, for the same reason as
// makeRequest.
std::vector<Header> oneHeader(std::string name, std::string value) {
  std::vector<Header> h;
  h.emplace_back(std::move(name), std::move(value));
  return h;
}

// The choice between these two steers Resolve: skipped leaves err empty, so the next source is
// tried, while failed sets err, which ends the chain.
SourceResult skipped(std::string why) { return {std::nullopt, {}, std::move(why)}; }
SourceResult failed(std::string source, std::string why) {
  return {std::nullopt, Error::Format("{}: {}", source, why), {}};
}

// Half a key pair counts as a broken setup and stops the chain, so that a typing mistake does not
// silently select another identity from a later source.
SourceResult fromEnvironment(const Environment& env) {
  auto id = nonEmpty(env, "AWS_ACCESS_KEY_ID");
  auto secret = nonEmpty(env, "AWS_SECRET_ACCESS_KEY");
  if (!id && !secret) return skipped("AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY not set");
  if (!id) return failed("environment", "AWS_SECRET_ACCESS_KEY is set without AWS_ACCESS_KEY_ID");
  if (!secret) {
    return failed("environment", "AWS_ACCESS_KEY_ID is set without AWS_SECRET_ACCESS_KEY");
  }
  // Long-term keys have no session token, so a missing one becomes an empty string and not an
  // error.
  Credentials c{*id, *secret, nonEmpty(env, "AWS_SESSION_TOKEN").value_or(""), {}, "environment"};
  return {std::move(c), {}, {}};
}

// Reads both files again at each call, so edited keys are seen whenever this source is fetched
// anew.
SourceResult fromSharedFiles(const Environment& env) {
  Profile p = profileOf(env);
  auto keys = profileKeys(p);
  if (!keys) {
    std::string why =
        fmt::format("profile {:?} not found in {} or {}", p.name, p.credentialsFile, p.configFile);
    // A profile asked for by name must exist.
    if (p.explicitName) return failed("shared files", why);
    return skipped(why);
  }
  auto id = keys->find("aws_access_key_id");
  auto secret = keys->find("aws_secret_access_key");
  // The end tests must come before the reads of second. A profile that exists without a full key
  // pair, for example one that only sets a region, is skipped even if it was named explicitly.
  if (id == keys->end() || secret == keys->end() || id->second.empty() || secret->second.empty()) {
    return skipped(
        fmt::format("profile {:?} has no aws_access_key_id and aws_secret_access_key", p.name));
  }
  Credentials c{id->second, secret->second, "", {}, "shared files"};
  if (auto tok = keys->find("aws_session_token"); tok != keys->end()) c.SessionToken = tok->second;
  return {std::move(c), {}, {}};
}

// The credential document of the container and instance metadata
// endpoints.
SourceResult parseCredentialDocument(std::string_view source, const std::string& body) {
  // With an error code argument, malformed JSON is reported through ec instead of an exception.
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  if (ec || !doc.is_object()) return failed(std::string(source), "response is not a JSON object");
  const auto& o = doc.as_object();
  // A missing member and one that is not a string both read as empty, so the checks below need
  // only one test.
  auto str = [&](const char* key) -> std::string {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().as_string());
  };
  // A document without Code passes; only a Code other than "Success" is refused. The code goes
  // into the message, the body does not.
  if (auto code = str("Code"); !code.empty() && code != "Success") {
    return failed(std::string(source), fmt::format("credentials not available (Code {})", code));
  }
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("Token"), {}, std::string(source)};
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    return failed(std::string(source), "response lacks AccessKeyId or SecretAccessKey");
  }
  // No Expiration is accepted, but one that can't be read is an error, since Get times its
  // refreshes by this value.
  if (auto exp = str("Expiration"); !exp.empty()) {
    auto t = parseTime(exp);
    if (!t) return failed(std::string(source), "response has an unreadable Expiration");
    c.Expiration = *t;
  }
  return {std::move(c), {}, {}};
}

// Makes a client for a single request. With maxIdle 0 its connection is dropped afterwards, and
// the null context lets the client build its own for an https endpoint. Bodies are limited to 64
// KiB.
asio::awaitable<Result<HttpResponse>> fetchOnce(asio::any_io_executor ex, const Endpoint& ep,
                                                HttpRequest req,
                                                std::chrono::milliseconds timeout) {
  HttpClient client(ex, ep, nullptr, {.timeout = timeout, .maxBody = 64 * 1024, .maxIdle = 0});
  co_return co_await client.Send(std::move(req));
}

// The container endpoint is handed the authorization token, so a plain
// HTTP address from the environment is only trusted when it cannot leave
// the host or the task: loopback, or the container agent's link-local
// addresses. Over HTTPS the server's certificate vouches for any host.
bool containerHostAllowed(const Endpoint& ep) {
  if (ep.tls) return true;
  std::string host = ep.host;
  // Host names ignore case, so "LocalHost" must match as well.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // make_address parses literals and does no name lookup. A name other than localhost is therefore
  // refused over plain http, even if it would resolve to a loopback address.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_loopback()) return true;
  static const std::array<asio::ip::address, 3> agent = {asio::ip::make_address("169.254.170.2"),
                                                         asio::ip::make_address("169.254.170.23"),
                                                         asio::ip::make_address("fd00:ec2::23")};
  return std::find(agent.begin(), agent.end(), addr) != agent.end();
}

// The coroutine takes env by value so that its frame owns a copy across suspensions; a reference
// could outlive the caller's object.
asio::awaitable<SourceResult> fromContainer(asio::any_io_executor ex, Environment env,
                                            std::chrono::milliseconds timeout) {
  std::string url;
  if (auto rel = nonEmpty(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // Without the leading slash the value would extend the host name
    // ("169.254.170.2.example") and the token would go elsewhere.
    if (rel->front() != '/') {
      co_return skipped(fmt::format(
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI {:?} refused: it must start with \"/\"", *rel));
    }
    // The relative form wins when both variables are set. Its host is in the agent list, so it
    // also passes the check below.
    url = "http://169.254.170.2" + *rel;
  } else if (auto full = nonEmpty(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    url = *full;
  } else {
    co_return skipped(
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and AWS_CONTAINER_CREDENTIALS_FULL_URI not set");
  }
  auto ep = ParseEndpoint(url);
  if (!ep.ok()) co_return failed("container", ep.err.message());
  if (!containerHostAllowed(ep.value)) {
    co_return skipped(fmt::format(
        "AWS_CONTAINER_CREDENTIALS_FULL_URI {:?} refused: plain http is allowed only to a "
        "loopback or container agent address",
        url));
  }
  std::string_view rest(url);
  rest.remove_prefix(rest.find("://") + 3);
  size_t slash = rest.find('/');
  HttpRequest req = makeRequest(
      "GET", slash == std::string_view::npos ? "/" : std::string(rest.substr(slash)), {}, "");
  // The token file goes before the plain variable. If it is named but unreadable, the source fails
  // instead of sending a request without the token.
  std::string token;
  if (auto file = nonEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE")) {
    auto text = readFile(*file);
    if (!text) co_return failed("container", fmt::format("cannot read the token file {}", *file));
    // Files often end in a newline, which must not get into a header value.
    token = trim(*text);
  } else if (auto tok = nonEmpty(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    token = *tok;
  }
  // The token is optional; without one the request goes out with no Authorization header.
  if (!token.empty()) req.headers.emplace_back("Authorization", token);
  auto res = co_await fetchOnce(ex, ep.value, std::move(req), timeout);
  if (!res.ok()) co_return failed("container", res.err.message());
  if (res.value.status != 200) {
    co_return failed("container",
                     fmt::format("{} answered status {}", ep.value.hostHeader, res.value.status));
  }
  co_return parseCredentialDocument("container", res.value.body);
}

// Endpoint and token travel together, so that the token is sent to the service that issued it.
struct Metadata {
  Endpoint endpoint;
  std::string token;
};

// IMDSv2: a session token first, then every request carries it.
asio::awaitable<Result<Metadata>> metadataSession(asio::any_io_executor ex, Environment env,
                                                  std::chrono::milliseconds timeout) {
  auto ep = ParseEndpoint(
      nonEmpty(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("http://169.254.169.254"));
  if (!ep.ok()) co_return Result<Metadata>{{}, ep.err};
  // The PUT asks for a token valid for 21600 seconds, or six hours. Sessions are not cached: each
  // credential fetch or region lookup opens a new one.
  auto res = co_await fetchOnce(
      ex, ep.value,
      makeRequest("PUT", "/latest/api/token",
                  oneHeader("X-aws-ec2-metadata-token-ttl-seconds", "21600"), ""),
      timeout);
  if (!res.ok()) co_return Result<Metadata>{{}, res.err};
  if (res.value.status != 200) {
    co_return Result<Metadata>{{},
                               Error::Format("token request answered status {}", res.value.status)};
  }
  co_return Result<Metadata>{{ep.value, trim(res.value.body)}, {}};
}

// Gives the body back untouched; callers trim it or parse it. A status other than 200 is an error
// that names the path.
asio::awaitable<Result<std::string>> metadataGet(asio::any_io_executor ex, Metadata md,
                                                 std::string path,
                                                 std::chrono::milliseconds timeout) {
  auto res = co_await fetchOnce(
      ex, md.endpoint,
      makeRequest("GET", path, oneHeader("X-aws-ec2-metadata-token", md.token), ""), timeout);
  if (!res.ok()) co_return Result<std::string>{{}, res.err};
  if (res.value.status != 200) {
    co_return Result<std::string>{{},
                                  Error::Format("{} answered status {}", path, res.value.status)};
  }
  co_return Result<std::string>{std::move(res.value.body), {}};
}

// Only these three spellings switch the service off. Other values, "1" included, leave it in use.
bool metadataDisabled(const Environment& env) {
  auto v = env("AWS_EC2_METADATA_DISABLED");
  return v && (*v == "true" || *v == "TRUE" || *v == "True");
}

// Takes three steps: open a session, ask for the role's name, then fetch that role's document.
// Failures before a role name is known skip the source; later ones are errors, because the
// instance does have a role.
asio::awaitable<SourceResult> fromInstanceMetadata(asio::any_io_executor ex, Environment env,
                                                   std::chrono::milliseconds timeout) {
  if (metadataDisabled(env)) co_return skipped("AWS_EC2_METADATA_DISABLED is true");
  auto md = co_await metadataSession(ex, env, timeout);
  // No metadata service answering is the usual case off the cloud: skip.
  if (!md.ok()) co_return skipped(md.err.message());
  auto role =
      co_await metadataGet(ex, md.value, "/latest/meta-data/iam/security-credentials/", timeout);
  if (!role.ok()) co_return skipped(fmt::format("no instance role: {}", role.err.message()));
  // The listing may have several lines and the first is used: "role-a\nrole-b" has its newline at
  // 6 and gives "role-a". Without a newline, npos makes substr take everything.
  std::string name = trim(role.value.substr(0, role.value.find('\n')));
  if (name.empty()) co_return skipped("no instance role");
  auto doc = co_await metadataGet(ex, md.value,
                                  "/latest/meta-data/iam/security-credentials/" + name, timeout);
  if (!doc.ok()) co_return failed("instance metadata", doc.err.message());
  co_return parseCredentialDocument("instance metadata", doc.value);
}

// The text between <tag> and </tag>, first occurrence.
std::string xmlText(const std::string& body, const std::string& tag) {
  // A plain text search: a tag with attributes is not matched and entities are not decoded. A
  // missing opening or closing tag gives an empty string.
  size_t b = body.find("<" + tag + ">");
  if (b == std::string::npos) return {};
  // Skips the tag name and its two brackets: for "Code" that is 4 + 2 = 6 characters.
  b += tag.size() + 2;
  size_t e = body.find("</" + tag + ">", b);
  if (e == std::string::npos) return {};
  return body.substr(b, e - b);
}

// Trades the token file's content for temporary role credentials. The request has no signature,
// since the token itself is the proof of identity, so this works before any AWS keys exist.
asio::awaitable<SourceResult> fromWebIdentity(asio::any_io_executor ex, Environment env,
                                              std::chrono::milliseconds timeout) {
  auto file = nonEmpty(env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  auto role = nonEmpty(env, "AWS_ROLE_ARN");
  if (!file && !role) co_return skipped("AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN not set");
  // One variable without the other is a broken setup and stops the chain, as with half a key pair
  // in fromEnvironment.
  if (!file || !role) {
    co_return failed("web identity",
                     "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN must be set together");
  }
  // Read on every fetch: the orchestrator rotates the file.
  auto token = readFile(*file);
  if (!token) co_return failed("web identity", fmt::format("cannot read {}", *file));
  std::string url;
  // An explicit endpoint wins, then the regional one, then the global one.
  if (auto custom = nonEmpty(env, "AWS_ENDPOINT_URL_STS")) {
    url = *custom;
  } else if (auto region = nonEmpty(env, "AWS_REGION")) {
    url = fmt::format("https://sts.{}.amazonaws.com", *region);
  } else {
    url = "https://sts.amazonaws.com";
  }
  auto ep = ParseEndpoint(url);
  if (!ep.ok()) co_return failed("web identity", ep.err.message());
  // Without a given name, the current time in seconds is put into the session name to tell
  // sessions apart.
  std::string session = nonEmpty(env, "AWS_ROLE_SESSION_NAME")
                            .value_or(fmt::format("lumatrace-{}", std::time(nullptr)));
  // The values are escaped because "&" and "=" separate the fields of a form body. The token is
  // trimmed first, or a final newline would be sent as part of it.
  std::string body = fmt::format(
      "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn={}&RoleSessionName={}"
      "&WebIdentityToken={}",
      UriEncode(*role, false), UriEncode(session, false), UriEncode(trim(*token), false));
  HttpClient client(ex, ep.value, nullptr,
                    {.timeout = timeout, .maxBody = 64 * 1024, .maxIdle = 0});
  auto res = co_await client.Send(
      makeRequest("POST", "/", oneHeader("Content-Type", "application/x-www-form-urlencoded"),
                  std::move(body)));
  if (!res.ok()) co_return failed("web identity", res.err.message());
  if (res.value.status != 200) {
    // Only the service's error code is added to the message. Without one the separator goes too,
    // so the text ends in "status 403" instead of "status 403: AccessDenied".
    std::string code = xmlText(res.value.body, "Code");
    co_return failed("web identity", fmt::format("AssumeRoleWithWebIdentity answered status {}{}{}",
                                                 res.value.status, code.empty() ? "" : ": ", code));
  }
  Credentials c{xmlText(res.value.body, "AccessKeyId"),
                xmlText(res.value.body, "SecretAccessKey"),
                xmlText(res.value.body, "SessionToken"),
                {},
                "web identity"};
  if (c.AccessKeyId.empty() || c.SecretAccessKey.empty()) {
    co_return failed("web identity", "AssumeRoleWithWebIdentity response lacks credentials");
  }
  // When there is no readable Expiration the field keeps its default and the credentials are still
  // returned.
  if (auto exp = parseTime(xmlText(res.value.body, "Expiration"))) c.Expiration = *exp;
  co_return SourceResult{std::move(c), {}, {}};
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool inSection = false;
  size_t pos = 0;
  // pos may equal the size: after "a\n" it is 2, which yields one last empty line and moves pos to
  // 3. Since end is clamped to the size, the loop also stops for text without a final newline.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // The emptiness test must come first, as line[0] and front() below need a character. Comment
    // signs count only at the start of a line; later in it they belong to the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = trim(std::string_view(line).substr(1, line.size() - 2));
      inSection = true;
      // Creates the section even if no keys follow, so an empty profile is still found. A repeated
      // header adds to the same section, where later keys win.
      out[section];
      continue;
    }
    // Splits at the first "=", so a value may contain more of them: "k = a=b" gives "k" and "a=b".
    // Lines without one, or before the first section, are ignored.
    size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos) continue;
    out[section][trim(std::string_view(line).substr(0, eq))] =
        trim(std::string_view(line).substr(eq + 1));
  }
  return out;
}

// Works without a CredentialChain and stops at the first region found. Unlike fromSharedFiles, it
// does not fail when a named profile is missing; it goes on to the metadata service.
asio::awaitable<Result<std::string>> ResolveRegion(asio::any_io_executor executor, Environment env,
                                                   ChainOptions options) {
  if (auto r = nonEmpty(env, "AWS_REGION")) co_return Result<std::string>{*r, {}};
  if (auto r = nonEmpty(env, "AWS_DEFAULT_REGION")) co_return Result<std::string>{*r, {}};
  Profile p = profileOf(env);
  if (auto keys = profileKeys(p)) {
    if (auto it = keys->find("region"); it != keys->end() && !it->second.empty()) {
      co_return Result<std::string>{it->second, {}};
    }
  }
  // Keeps the reason the metadata step gave nothing, for the final error; this initial value
  // stands if the step is not run.
  std::string imds = "disabled";
  if (!metadataDisabled(env)) {
    auto md = co_await metadataSession(executor, env, options.httpTimeout);
    if (md.ok()) {
      auto region = co_await metadataGet(executor, md.value, "/latest/meta-data/placement/region",
                                         options.httpTimeout);
      if (region.ok() && !trim(region.value).empty()) {
        co_return Result<std::string>{trim(region.value), {}};
      }
      imds = region.ok() ? "empty answer" : region.err.message();
    } else {
      imds = md.err.message();
    }
  }
  co_return Result<std::string>{
      {},
      Error::Format("no region found: AWS_REGION and AWS_DEFAULT_REGION not set; profile {:?} "
                    "has no region; instance metadata: {}",
                    p.name, imds)};
}

asio::awaitable<Result<std::shared_ptr<CredentialChain>>> CredentialChain::Resolve(
    asio::any_io_executor executor, Environment env, ChainOptions options) {
  using R = Result<std::shared_ptr<CredentialChain>>;
  // The closures below capture copies because the winning one outlives this call. A lambda
  // coroutine reads its captures from the closure object, so that object must live until the
  // coroutine ends: here in sources, later in fetch_.
  auto timeout = options.httpTimeout;
  // Each source, in order; the first that yields credentials keeps its
  // fetch for the refreshes.
  std::vector<std::pair<std::string, Fetch>> sources = {
      {"environment", [env]() -> asio::awaitable<SourceResult> { co_return fromEnvironment(env); }},
      {"web identity",
       [executor, env, timeout]() { return fromWebIdentity(executor, env, timeout); }},
      {"shared files",
       [env]() -> asio::awaitable<SourceResult> { co_return fromSharedFiles(env); }},
      {"container", [executor, env, timeout]() { return fromContainer(executor, env, timeout); }},
      {"instance metadata",
       [executor, env, timeout]() { return fromInstanceMetadata(executor, env, timeout); }},
  };
  std::string tried;
  for (auto& [name, fetch] : sources) {
    SourceResult r = co_await fetch();
    // An error ends the search, so a broken source is not hidden by a later one that works.
    if (r.err) co_return R{nullptr, Error::Format("credentials: {}", r.err.message())};
    if (r.credentials) {
      // The constructor is private, so make_shared can't reach it. The shared_ptr is also what
      // lets Get call shared_from_this.
      auto chain = std::shared_ptr<CredentialChain>(
          new CredentialChain(executor, options, std::move(fetch), std::move(*r.credentials)));
      co_return R{std::move(chain), {}};
    }
    if (!tried.empty()) tried += "; ";
    tried += fmt::format("{}: {}", name, r.skipped);
  }
  co_return R{nullptr, Error::Format("no valid credentials found, tried: {}", tried)};
}

// Locked and returned as a copy, because a refresh may replace creds_ at the same time.
std::string CredentialChain::Source() const {
  std::lock_guard lock(mu_);
  return creds_.Source;
}

asio::awaitable<Error> CredentialChain::refresh() {
  // The fetch may suspend for a network exchange, so it runs before the lock is taken and other
  // callers can still read the old credentials.
  SourceResult r = co_await fetch_();
  std::lock_guard lock(mu_);
  // Cleared on failure too, so that a later Get can start another attempt. The old credentials
  // stay in place then.
  refreshing_ = false;
  if (r.credentials) {
    creds_ = std::move(*r.credentials);
    co_return Error{};
  }
  // Being skipped is an error here: this source gave credentials before and now has none.
  co_return r.err ? r.err : Error::Format("refreshing credentials: {}", r.skipped);
}

// With refreshAhead at 300 seconds and expiry at 12:00, a call at 11:50 just returns the
// credentials, one at 11:56 returns them and starts a refresh, and one at 12:00 waits for new
// ones.
asio::awaitable<Result<Credentials>> CredentialChain::Get() {
  const auto now = Clock::now();
  bool expired = false;
  {
    std::lock_guard lock(mu_);
    if (!creds_.Expires() || creds_.Expiration - options_.refreshAhead > now) {
      co_return Result<Credentials>{creds_, {}};
    }
    expired = creds_.Expiration <= now;
    if (!expired) {
      // Close to expiry: one background fetch; this request signs with the
      // credentials that still work.
      if (!refreshing_) {
        // Tested and set under the same lock, so that concurrent callers near expiry start one
        // background refresh between them.
        refreshing_ = true;
        // The task's closures hold this pointer, which keeps the chain and its fetch_ alive even
        // if the owner lets go of it meanwhile.
        auto self = shared_from_this();
        SpawnSupervised(
            executor_, "credentials_refresh",
            [self]() -> asio::awaitable<void> { co_await self->refresh(); },
            [self](std::string_view task, const Error& fault) {
              if (self->options_.reportFault) self->options_.reportFault(task, fault);
            },
            [self] {
              // Covers a refresh that ended by an exception before its own reset; a flag left at
              // true would block further background refreshes.
              std::lock_guard lock(self->mu_);
              self->refreshing_ = false;
            });
      }
      co_return Result<Credentials>{creds_, {}};
    }
  }
  // Reached only with expired credentials, after the block above has released the lock that
  // refresh takes itself. On failure the caller gets the error and not the stale keys.
  Error err = co_await refresh();
  if (err) co_return Result<Credentials>{{}, err};
  std::lock_guard lock(mu_);
  co_return Result<Credentials>{creds_, {}};
}

}  // namespace lumatrace::clients::aws
