// The process entry: reads the command line, installs the JSON logger,
// loads the configuration, exports the values that the engines read from
// the environment, assembles the service and serves it until the listener
// fails. Every fatal path logs one record and exits with status 1.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/quarn/assembly.h"
#include "internal/config/config.h"
#include "internal/platform/http/server.h"
#include "internal/platform/log/log.h"

namespace {

constexpr std::string_view kDefaultConfig = "config.toml";

void PrintUsage(std::string_view program) {
  std::fprintf(stderr, "Usage of %.*s:\n  -config string\n    \tpath to config.toml (default \"%.*s\")\n",
               static_cast<int>(program.size()), program.data(), static_cast<int>(kDefaultConfig.size()),
               kDefaultConfig.data());
}

[[noreturn]] void UsageError(std::string_view program, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  PrintUsage(program);
  std::exit(2);
}

// Options start with one or two dashes; the first argument that is not an
// option (or a lone "--") ends them, and what follows is ignored.
std::string ParseCommandLine(int argc, char** argv) {
  std::string_view program = argc > 0 ? argv[0] : "quarn";
  if (auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string config_path(kDefaultConfig);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    int dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') UsageError(program, fmt::format("bad flag syntax: {}", arg));
    std::string_view value;
    bool has_value = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(program);
      std::exit(0);
    }
    if (name != "config") UsageError(program, fmt::format("flag provided but not defined: -{}", name));
    if (!has_value) {
      if (i + 1 >= argc) UsageError(program, "flag needs an argument: -config");
      value = argv[++i];
    }
    config_path.assign(value);
  }
  return config_path;
}

[[noreturn]] void Fatal(const quarn::log::Logger& logger, std::string_view message) {
  logger.info(message);
  std::exit(1);
}

// Many kept-alive clients need many descriptors: use all the system allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string config_path = ParseCommandLine(argc, argv);

  quarn::log::SetDefault(quarn::log::Logger());
  const quarn::log::Logger& logger = quarn::log::Default();

  auto loaded = quarn::config::Load(config_path);
  if (!loaded) Fatal(logger, "failed to load config: " + loaded.error().message());
  const quarn::config::Config cfg = std::move(*loaded);

  // Exported for child processes and operators to see. Inside the process
  // the planner and the engine catalogue are handed the configuration.
  if (!cfg.Engines.LocalPorted.empty()) setenv("LOCAL_PORTED_ENGINES", cfg.LocalPortedCSV().c_str(), 1);
  if (!cfg.Engines.Brave.APIKey.empty()) setenv("BRAVE_API_KEY", cfg.Engines.Brave.APIKey.c_str(), 1);
  if (!cfg.Engines.Brave.AccessToken.empty()) setenv("BRAVE_ACCESS_TOKEN", cfg.Engines.Brave.AccessToken.c_str(), 1);

  auto chain = quarn::cmd::Assemble(cfg, logger);
  if (!chain) Fatal(logger, chain.error().message());

  if (cfg.Server.Port < 0 || cfg.Server.Port > 65535)
    Fatal(logger, fmt::format("listen tcp: address {}: invalid port", cfg.Server.Port));
  RaiseDescriptorLimit();
  quarn::http::ServerOptions options;
  options.port = static_cast<std::uint16_t>(cfg.Server.Port);
  quarn::http::Server server(std::move(*chain), options);
  if (auto bound = server.listen(); !bound) Fatal(logger, bound.error().message());
  Fatal(logger, server.run().message());
}
