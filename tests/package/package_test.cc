// The Debian package, built from this build tree the way scripts/package.sh
// builds it: what it holds, what lintian and systemd make of it, and whether
// the binaries it ships serve a vehicle with the configuration it ships.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"

namespace lumatrace::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Ran {
  std::optional<int> status;  // none: still running at the deadline (then killed)
  std::string out;
  std::string err;
  bool ok() const { return status && *status == 0; }
};

// The program of that name on PATH; the name itself when none is found, so
// that the command fails with exit status 127 and its name in the output.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return name;
}

// Runs a command to its end within `limit`.
Ran run(const TempDir& scratch, std::vector<std::string> argv, milliseconds limit,
        std::vector<std::string> env = {}) {
  const std::string program = argv.at(0);
  argv[0] = onPath(program);
  const bool found = argv[0].find('/') != std::string::npos;
  static int serial = 0;
  const std::string tag = std::to_string(++serial);
  const fs::path out = scratch / ("cmd" + tag + ".out");
  const fs::path err = scratch / ("cmd" + tag + ".err");
  Ran r;
  {
    Process p(std::move(argv), std::move(env), out, err);
    r.status = p.WaitExit(limit);
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  if (!found) r.err += program + ": not found on PATH (scripts/install-deps.sh installs it)";
  return r;
}

std::string describe(const Ran& r) {
  return (r.status ? "exit " + std::to_string(*r.status) : std::string("timed out")) +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// The package is built once for every case: cpack from this build tree into
// a scratch directory, and the package extracted next to it.
class Package : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new TempDir();
    Ran built =
        run(*scratch_,
            {LUMATRACE_CPACK, "--config", std::string(LUMATRACE_BINARY_DIR) + "/CPackConfig.cmake",
             "-B", (*scratch_ / "out").string()},
            milliseconds(300'000));
    buildLog_ = describe(built);
    for (const auto& entry : fs::directory_iterator(*scratch_ / "out")) {
      if (entry.path().extension() == ".deb") deb_ = entry.path();
    }
    if (!built.ok() || deb_.empty()) return;
    root_ = *scratch_ / "root";
    Ran extracted =
        run(*scratch_, {"dpkg-deb", "-x", deb_.string(), root_.string()}, milliseconds(60'000));
    if (!extracted.ok()) {
      buildLog_ += "\nextracting: " + describe(extracted);
      root_.clear();
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    ASSERT_FALSE(deb_.empty()) << buildLog_;
    ASSERT_FALSE(root_.empty()) << buildLog_;
  }

  static TempDir* scratch_;
  static fs::path deb_;
  static fs::path root_;
  static std::string buildLog_;
};

TempDir* Package::scratch_ = nullptr;
fs::path Package::deb_;
fs::path Package::root_;
std::string Package::buildLog_;

TEST_F(Package, HoldsTheProgramsConfigurationUnitAndDocumentation) {
  Ran listing = run(*scratch_, {"dpkg-deb", "-c", deb_.string()}, milliseconds(60'000));
  ASSERT_TRUE(listing.ok()) << describe(listing);
  // Mode, owner and path of what an operator relies on.
  struct Entry {
    const char* mode;
    const char* path;
  };
  const Entry expected[] = {
      {"-rwxr-xr-x", "./usr/bin/lumatrace"},
      {"-rwxr-xr-x", "./usr/bin/lumatrace-device"},
      {"-rw-r--r--", "./etc/lumatrace/config.json"},
      {"-rw-r--r--", "./lib/systemd/system/lumatrace.service"},
      {"-rw-r--r--", "./usr/share/doc/lumatrace/copyright"},
      {"-rw-r--r--", "./usr/share/doc/lumatrace/changelog.gz"},
      {"-rw-r--r--", "./usr/share/doc/lumatrace/README.md"},
      {"-rw-r--r--", "./usr/share/doc/lumatrace/deploying.md"},
      {"-rw-r--r--", "./usr/share/man/man1/lumatrace.1.gz"},
  };
  for (const auto& e : expected) {
    std::regex line(std::string("(^|\n)") + e.mode + " root/root +[0-9]+ [-0-9]+ [0-9:]+ " +
                    std::regex_replace(e.path, std::regex(R"([.])"), R"(\.)") + "(\n|$)");
    EXPECT_TRUE(std::regex_search(listing.out, line)) << e.path << "\n" << listing.out;
  }
  // Nothing of the build tree or the test suite travels with it.
  EXPECT_EQ(listing.out.find("test_"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("/usr/include"), std::string::npos) << listing.out;
}

TEST_F(Package, ControlDataNamesItsLibrariesConffileAndUser) {
  Ran depends = run(*scratch_, {"dpkg-deb", "-f", deb_.string(), "Depends"}, milliseconds(30'000));
  ASSERT_TRUE(depends.ok()) << describe(depends);
  // Computed from the binaries, with versions: the TLS and protobuf
  // libraries the server is linked with, and the C library.
  for (const char* lib : {"libc6 (>=", "libssl3 (>=", "libprotobuf", "adduser"}) {
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << ": " << depends.out;
  }

  Ran conffiles =
      run(*scratch_, {"dpkg-deb", "-I", deb_.string(), "conffiles"}, milliseconds(30'000));
  ASSERT_TRUE(conffiles.ok()) << describe(conffiles);
  EXPECT_EQ(conffiles.out, "/etc/lumatrace/config.json\n");

  Ran postinst =
      run(*scratch_, {"dpkg-deb", "-I", deb_.string(), "postinst"}, milliseconds(30'000));
  ASSERT_TRUE(postinst.ok()) << describe(postinst);
  EXPECT_NE(postinst.out.find("adduser --system"), std::string::npos) << postinst.out;
  // The maintainer scripts must at least parse.
  fs::path script = *scratch_ / "postinst";
  WriteFile(script, postinst.out);
  Ran parsed = run(*scratch_, {"sh", "-n", script.string()}, milliseconds(10'000));
  EXPECT_TRUE(parsed.ok()) << describe(parsed);
}

TEST_F(Package, LintianFindsNoError) {
  Ran lint =
      run(*scratch_, {"lintian", "--fail-on", "error", "--tag-display-limit", "0", deb_.string()},
          milliseconds(300'000));
  ASSERT_TRUE(lint.status.has_value()) << "lintian did not finish\n" << describe(lint);
  // Warnings are listed in the test's output, errors fail it.
  std::cout << "lintian:\n" << lint.out << lint.err;
  EXPECT_EQ(*lint.status, 0) << describe(lint);
  EXPECT_EQ(lint.out.find("E: "), std::string::npos) << lint.out;
}

TEST_F(Package, SystemdAcceptsTheUnitAndRatesItsHardening) {
  const fs::path unit = root_ / "lib/systemd/system/lumatrace.service";
  ASSERT_TRUE(fs::exists(unit));
  // verify checks the unit's syntax, its dependencies and that ExecStart
  // names an executable, all looked up under the extracted tree; the
  // system's own units (the targets the unit orders itself after) are
  // copied in beside it.
  std::error_code ec;
  fs::copy("/lib/systemd/system", root_ / "lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::skip_existing |
               fs::copy_options::copy_symlinks,
           ec);
  ASSERT_FALSE(ec) << "copying the system's units: " << ec.message();
  Ran verified = run(*scratch_,
                     {"systemd-analyze", "verify", "--root=" + root_.string(),
                      "/lib/systemd/system/lumatrace.service"},
                     milliseconds(60'000));
  EXPECT_TRUE(verified.ok()) << describe(verified);
  EXPECT_EQ(verified.out + verified.err, "") << describe(verified);

  Ran security = run(*scratch_,
                     {"systemd-analyze", "security", "--offline=true", "--threshold=12",
                      "--no-pager", unit.string()},
                     milliseconds(60'000));
  std::cout << security.out;
  EXPECT_TRUE(security.ok()) << describe(security);
}

TEST_F(Package, PackagedServerAcknowledgesAVehicle) {
  // The package's configuration, with only what a test machine changes:
  // the certificate paths and a free loopback port.
  TempDir run_dir;
  Ran pki =
      run(run_dir,
          {std::string(LUMATRACE_SOURCE_DIR) + "/tools/dev-pki.sh", (run_dir / "pki").string()},
          milliseconds(60'000));
  ASSERT_TRUE(pki.ok()) << describe(pki);
  auto cfg = boost::json::parse(ReadFile(root_ / "etc/lumatrace/config.json")).as_object();
  EXPECT_EQ(cfg.at("host").as_string(), "127.0.0.1") << "the packaged server listens on loopback";
  const uint16_t port = FreeLoopbackPort();
  cfg["port"] = port;
  auto& tls = cfg["tls"].as_object();
  EXPECT_EQ(tls.at("server_cert").as_string(), "/etc/lumatrace/tls/server.pem");
  tls["server_cert"] = (run_dir / "pki/server.pem").string();
  tls["server_key"] = (run_dir / "pki/server.key").string();
  tls["ca_file"] = (run_dir / "pki/ca.pem").string();
  WriteFile(run_dir / "config.json", boost::json::serialize(cfg));

  const std::string server = (root_ / "usr/bin/lumatrace").string();
  Process p({server, "-config", (run_dir / "config.json").string()}, {}, run_dir / "server.out",
            run_dir / "server.err");
  ASSERT_TRUE(
      WaitFor([&] { return !p.Running() || CanConnectLoopback(port); }, milliseconds(15'000)));
  ASSERT_TRUE(p.Running()) << ReadFile(run_dir / "server.err");

  // The packaged simulator, as the guide has an operator run it.
  Ran device = run(run_dir,
                   {(root_ / "usr/bin/lumatrace-device").string(), "--host", "127.0.0.1", "--port",
                    std::to_string(port), "--cert", (run_dir / "pki/vehicle.pem").string(), "--key",
                    (run_dir / "pki/vehicle.key").string(), "--ca",
                    (run_dir / "pki/ca.pem").string(), "--count", "3", "--records", "V"},
                   milliseconds(30'000));
  EXPECT_TRUE(device.ok()) << describe(device) << ReadFile(run_dir / "server.err");
  EXPECT_NE(device.out.find("sent 3 acknowledged 3"), std::string::npos) << describe(device);
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(run_dir / "server.err").find("\"record_payload\"") != std::string::npos;
      },
      milliseconds(5'000)))
      << ReadFile(run_dir / "server.err");
}

}  // namespace
}  // namespace lumatrace::testing
