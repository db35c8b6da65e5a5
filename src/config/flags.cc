// The command line. It follows the conventions operators know from other
// daemons of this kind: one or two leading dashes, the value after a blank or
// after "=", parsing stops at the first argument that is not an option (or
// after "--"), and whatever follows is ignored.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace lumatrace::config {

namespace {
constexpr std::string_view kDefaultPath = "config.json";
}  // namespace

ConfigFlags parseConfigFlags(std::string_view program, const std::vector<std::string>& args) {
  ConfigFlags flags{.path = std::string(kDefaultPath), .exitStatus = {}, .output = {}};
  const std::string usage = fmt::format(
      "Usage of {}:\n  -config string\n    \tapplication configuration file (default \"{}\")\n",
      program, kDefaultPath);
  auto fail = [&](const std::string& message) {
    flags.exitStatus = 2;
    flags.output = message + "\n" + usage;
    return flags;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -config");
        value = args[++i];
      }
      flags.path = *value;
      continue;
    }
    if (name == "h" || name == "help") {
      flags.exitStatus = 0;
      flags.output = usage;
      return flags;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  return flags;
}

ConfigFlags loadConfigFlags(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseConfigFlags(argc > 0 ? argv[0] : "lumatrace", args);
}

}  // namespace lumatrace::config
