// One quarn process for the process tests: a configuration written into
// a fresh directory with every outside address at one loopback fake (also
// the upstream instance, unless asked otherwise) and wikipedia the only
// configured local engine.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace quarn::testsupport {

using namespace std::chrono_literals;

inline std::string Header(const HTTPResponse& r, std::string_view name) { return r.header(name).value_or("<none>"); }

struct QuarnOptions {
  std::string toml;    // further tables
  std::string secret;  // [server] secret_key
  bool upstream = true;
  std::vector<std::pair<std::string, std::string>> env;

  QuarnOptions& withToml(std::string t) { toml = std::move(t); return *this; }
  QuarnOptions& withSecret(std::string s) { secret = std::move(s); return *this; }
  QuarnOptions& withoutUpstream() { upstream = false; return *this; }
  QuarnOptions& withEnv(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One quarn process whose outside addresses are `fake`.
class Quarn {
 public:
  Quarn(const FakeServer& fake, QuarnOptions options) {
    // mkdtemp writes the chosen name into this buffer, so it must be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/quarn-process-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto port = testsupport::FreePort();
    EXPECT_TRUE(port);
    port_ = port.value_or(0);
    std::string toml = fmt::format("[server]\nport = {}\nsecret_key = \"{}\"\n[engines]\nlocal_ported = [\"wikipedia\"]\n",
                                   port_, options.secret);
    if (options.upstream) toml += fmt::format("[upstream]\nurl = \"{}\"\n", fake.origin());
    // Joined on as it is: it has to open with a table header, or its keys fall into the table
    // before it, and end in a newline, as [endpoints] follows directly.
    toml += options.toml;
    toml += "[endpoints]\n";
    for (const char* key : {"google", "bing", "duckduckgo", "duckduckgo_lite", "brave", "brave_api", "qwant_api",
                            "qwant_lite", "arxiv", "crossref", "github", "reddit", "youtube_api", "youtube", "favicon"})
      toml += fmt::format("{} = \"{}\"\n", key, fake.origin());
    toml += fmt::format("wikipedia = \"{}/{{lang}}\"\n", fake.origin());
    std::ofstream(dir_ / "config.toml") << toml;

    testsupport::ProcessOptions o;
    o.program = testsupport::QuarnBinaryPath();
    o.cwd = dir_.string();
    o.env = std::move(options.env);
    auto p = testsupport::Process::Start(o);
    EXPECT_TRUE(p) << p.error().message();
    // Leaves proc_ empty, which the destructor allows for.
    if (!p) return;
    proc_.emplace(std::move(*p));
    EXPECT_TRUE(proc_->waitForOutput("quarn starting", 10s)) << proc_->out() << proc_->err();
    EXPECT_TRUE(testsupport::WaitForPort(port_, 10s));
  }
  ~Quarn() {
    // Killed first, because the directory removed next is its working directory.
    if (proc_) proc_->kill();
    std::filesystem::remove_all(dir_);
  }

  // `headers`: further header lines, each ending in CR LF.
  HTTPResponse get(const std::string& target, const std::string& headers = "") {
    auto r = testsupport::RoundTrip(
        port_, "GET " + target + " HTTP/1.1\r\nHost: quarn.test\r\nConnection: close\r\n" + headers + "\r\n", 15s);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r.value_or(HTTPResponse{});
  }

 private:
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::optional<testsupport::Process> proc_;
};

}  // namespace quarn::testsupport
