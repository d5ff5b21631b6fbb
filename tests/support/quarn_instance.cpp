/*
 * Starts the quarn program in a scratch directory of its own and hands it back only when it is up.
 * Start writes the configuration, launches the process, then waits for the start line in its
 * output and for a listener on the port that belongs to this very process. EndpointsAt builds the
 * part of such a configuration that points outside services at one origin.
 */
#include "tests/support/quarn_instance.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <fstream>

#include "tests/support/net.h"

namespace quarn::testsupport {

std::string EndpointsAt(std::string_view origin) {
  std::string toml = "[endpoints]\n";
  for (const char* key : {"google", "bing", "duckduckgo", "duckduckgo_lite", "brave", "brave_api", "qwant_api",
                          "qwant_lite", "arxiv", "crossref", "github", "reddit", "youtube_api", "youtube", "favicon"})
    toml += fmt::format("{} = \"{}\"\n", key, origin);
  // Doubled braces come out as single ones, so for origin X the line reads wikipedia = "X/{lang}".
  toml += fmt::format("wikipedia = \"{}/{{lang}}\"\n", origin);
  return toml;
}

Result<std::unique_ptr<QuarnInstance>> QuarnInstance::Start(const std::string& toml, std::uint16_t port,
                                                            std::chrono::milliseconds limit,
                                                            std::vector<std::pair<std::string, std::string>> env) {
  auto made = MakeScratchDir("quarn-test-");
  if (!made) return std::unexpected(made.error());
  const std::filesystem::path dir = *made;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process starts.
  std::ofstream(dir / "config.toml") << toml;

  ProcessOptions o;
  o.program = QuarnBinaryPath();
  o.cwd = dir.string();
  o.env = std::move(env);
  auto p = Process::Start(o);
  if (!p) {
    // No instance owns the directory yet, so it has to be removed here; on later failures `q` is
    // destroyed and its destructor kills the process.
    std::filesystem::remove_all(dir);
    return std::unexpected(p.error());
  }
  std::unique_ptr<QuarnInstance> q(new QuarnInstance(dir, std::move(*p), port));
  // Both waits get the full `limit`, so Start can take about twice that long.
  if (!q->process().waitForOutput("quarn starting", limit))
    return std::unexpected(Error("quarn did not start: " + q->process().out() + q->process().err()));
  // Another test may have taken the same free port: only this process's
  // own listener counts.
  if (!WaitForOwnListener(q->process().pid(), port, limit))
    return std::unexpected(Error(fmt::format("quarn does not listen on port {}", port)));
  return q;
}

QuarnInstance::~QuarnInstance() { process().kill(); }

}  // namespace quarn::testsupport
