// One quarn process for the process tests: every outside address at one
// loopback fake (also the upstream instance, unless asked otherwise),
// wikipedia the only configured local engine unless the test names its
// own [engines] lines, and the tables and environment a test asks for.
// Also brings in the names the process tests share.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_server.h"
#include "tests/support/net.h"
#include "tests/support/quarn_instance.h"

namespace quarn::testsupport {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

inline std::string Header(const HTTPResponse& r, std::string_view name) { return r.header(name).value_or("<none>"); }

struct QuarnOptions {
  std::string toml;    // further tables
  std::string secret;  // [server] secret_key
  // The lines of the [engines] table; none: the table is not written.
  std::string engines = "local_ported = [\"wikipedia\"]\n";
  bool upstream = true;
  std::vector<std::pair<std::string, std::string>> env;

  QuarnOptions& withToml(std::string t) {
    toml = std::move(t);
    return *this;
  }
  QuarnOptions& withEngines(std::string lines) {
    engines = std::move(lines);
    return *this;
  }
  QuarnOptions& withSecret(std::string s) {
    secret = std::move(s);
    return *this;
  }
  QuarnOptions& withoutUpstream() {
    upstream = false;
    return *this;
  }
  QuarnOptions& withEnv(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One quarn process whose outside addresses are `fake`.
class Quarn {
 public:
  Quarn(const FakeServer& fake, QuarnOptions options) {
    auto port = FreePort();
    EXPECT_TRUE(port);
    port_ = port.value_or(0);
    std::string toml = fmt::format("[server]\nport = {}\nsecret_key = \"{}\"\n", port_, options.secret);
    if (!options.engines.empty()) toml += "[engines]\n" + options.engines;
    if (options.upstream) toml += fmt::format("[upstream]\nurl = \"{}\"\n", fake.origin());
    toml += options.toml;
    toml += EndpointsAt(fake.origin());
    auto started = QuarnInstance::Start(toml, port_, 10s, std::move(options.env));
    EXPECT_TRUE(started) << started.error().message();
    if (started) instance_ = std::move(*started);
  }

  // `headers`: further header lines, each ending in CR LF.
  HTTPResponse get(const std::string& target, const std::string& headers = "") const {
    auto r = RoundTrip(
        port_, "GET " + target + " HTTP/1.1\r\nHost: quarn.test\r\nConnection: close\r\n" + headers + "\r\n", 15s);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r.value_or(HTTPResponse{});
  }

  std::uint16_t port() const { return port_; }
  // The process; only while it runs (the test has failed otherwise).
  Process& process() { return instance_->process(); }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<QuarnInstance> instance_;
};

}  // namespace quarn::testsupport
