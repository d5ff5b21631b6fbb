// The real binary at its edges: command line, configuration errors, the
// start line, a busy port, and a first answer.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/json/reader.h"
#include "tests/support/net.h"
#include "tests/support/process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using testsupport::Process;
using testsupport::ProcessOptions;

// An empty working directory per test, so no config.toml is found by chance.
class StartupTest : public ::testing::Test {
 protected:
  // The assertions here are fatal, so a missing binary or directory ends the test before its body
  // runs.
  void SetUp() override {
    binary_ = testsupport::QuarnBinaryPath();
    ASSERT_TRUE(std::filesystem::exists(binary_)) << "no quarn binary at " << binary_ << "; set QUARN_BINARY";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // is copied into dir_ only afterwards.
    char tmpl[] = "/tmp/quarn-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is handed to a process. Writing the same name again replaces the earlier content.
  std::string writeFile(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  Process start(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions o;
    o.program = binary_;
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = dir_.string();
    auto p = Process::Start(o);
    EXPECT_TRUE(p) << p.error().message();
    return std::move(*p);
  }

  std::string binary_;
  std::filesystem::path dir_;
};

// Splits at newlines without the newline itself. A final newline adds no empty entry: for "a\nb\n"
// start goes 0, 2, 4 and stops at the size, giving "a" and "b". A blank line in the middle is kept
// as an empty string, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Every line of standard output must be one JSON object.
std::vector<json::Value> Records(const std::string& out) {
  // A line that does not parse fails the test and is left out, so the result can be shorter than
  // the output. Callers that check the count then fail as well.
  std::vector<json::Value> records;
  for (const auto& line : Lines(out)) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v && v->is_object()) << "not a JSON record: " << line;
    if (v) records.push_back(std::move(*v));
  }
  return records;
}

// An absent key and a value that is not a string both give "<missing>", so a comparison fails with
// readable text instead of dereferencing null.
std::string Text(const json::Value& record, std::string_view key) {
  const auto* v = record.find(key);
  if (v == nullptr || !v->is_string()) return "<missing>";
  return *v->if_string();
}

// Falls back to 0 when no port is found. The expectation has already failed the test by then.
std::uint16_t FreePort() {
  auto p = testsupport::FreePort();
  EXPECT_TRUE(p);
  return p.value_or(0);
}

// Runs the binary once without a rate limit and once with RATE_LIMIT_REQUESTS set, and expects the
// rate_limit attribute to follow: false, then true.
TEST_F(StartupTest, LogsTheStartLineAndAnswersOnThePort) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool rate_limit;
  };
  const Case cases[] = {{{}, false}, {{{"RATE_LIMIT_REQUESTS", "5"}}, true}};
  for (const auto& tc : cases) {
    auto port = FreePort();
    auto env = tc.env;
    env.emplace_back("PORT", std::to_string(port));
    auto p = start({}, env);
    ASSERT_TRUE(p.waitForOutput("quarn starting", 10s)) << p.out() << p.err();
    // The log line alone does not show that the port is open, and the request further down needs a
    // listener that belongs to this process.
    ASSERT_TRUE(testsupport::WaitForOwnListener(p.pid(), port, 10s));

    auto records = Records(p.out());
    ASSERT_EQ(records.size(), 1u) << p.out();
    const auto& obj = *records[0].if_object();
    // The size is asserted first because the checks below index members 0 to 5 directly.
    ASSERT_EQ(obj.size(), 6u) << p.out();
    EXPECT_EQ(obj[0].key, "time");
    EXPECT_EQ(Text(records[0], "level"), "INFO");
    EXPECT_EQ(Text(records[0], "msg"), "quarn starting");
    // The attributes in their order.
    EXPECT_EQ(obj[3].key, "addr");
    EXPECT_EQ(Text(records[0], "addr"), fmt::format(":{}", port));
    EXPECT_EQ(obj[4].key, "cache");
    // True only if cache is present as a boolean and is false; a value of another type fails the
    // comparison instead of being dereferenced.
    EXPECT_EQ(obj[4].value.if_bool() && !*obj[4].value.if_bool(), true);
    EXPECT_EQ(obj[5].key, "rate_limit");
    ASSERT_TRUE(obj[5].value.if_bool());
    EXPECT_EQ(*obj[5].value.if_bool(), tc.rate_limit);

    auto resp = testsupport::RoundTrip(port, "GET /nothing-here HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->body, "404 page not found\n");
    // A wait of zero only polls: no status means the process is still running after its answer.
    EXPECT_FALSE(p.wait(0ms)) << "the server ended by itself";
  }
}

// The port is given only in the file and the environment list is empty, so finding that port in
// the logged address proves that the option form led to the file being read.
TEST_F(StartupTest, ConfigOptionForms) {
  auto port = FreePort();
  auto path = writeFile("alt.toml", fmt::format("[server]\nport = {}\n", port));
  const std::vector<std::vector<std::string>> forms = {
      {"-config", path},
      {"--config", path},
      {"-config=" + path},
      {"--config=" + path},
      {"-config", path, "ignored", "-nope"},  // what follows the options is ignored
  };
  for (const auto& args : forms) {
    auto p = start(args, {});
    ASSERT_TRUE(p.waitForOutput("quarn starting", 10s)) << args[0] << ": " << p.out() << p.err();
    EXPECT_NE(p.out().find(fmt::format("\"addr\":\":{}\"", port)), std::string::npos) << args[0] << ": " << p.out();
    // Every form uses the same file and so the same port; this process has to go before the next
    // one can listen.
    p.kill();
  }
}

// Bad usage ends with status 2 and a request for help with 0, and both print the usage text on
// standard error. Errors name the option with one dash and without its value, so "--nope=1" is
// reported as "-nope".
TEST_F(StartupTest, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_text;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"---config=x"}, 2, "bad flag syntax: ---config=x"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& tc : cases) {
    auto p = start(tc.args, {{"PORT", std::to_string(FreePort())}});
    auto status = p.wait(10s);
    ASSERT_TRUE(status) << tc.args[0];
    EXPECT_EQ(*status, tc.status) << tc.args[0];
    EXPECT_EQ(p.out(), "") << tc.args[0] << ": nothing may be logged";
    // The help cases have an empty err_text, which is found in any string; for them the usage
    // checks below do the work.
    EXPECT_NE(p.err().find(tc.err_text), std::string::npos) << tc.args[0] << ": " << p.err();
    EXPECT_NE(p.err().find("-config"), std::string::npos) << tc.args[0];
    EXPECT_NE(p.err().find("path to config.toml"), std::string::npos) << tc.args[0];
    EXPECT_NE(p.err().find("config.toml\")"), std::string::npos) << tc.args[0] << ": the default is shown";
  }
}

// A configuration error ends with status 1, unlike the 2 for bad usage, and is reported on
// standard output as a record whose level is still INFO.
TEST_F(StartupTest, ConfigurationErrorsEndTheProcessWithOneRecord) {
  struct Case {
    std::string name, toml, msg_prefix;
  };
  const Case cases[] = {
      {"private base URL", "[server]\nbase_url = \"http://127.0.0.1:8080\"\n",
       "failed to load config: invalid configuration: server.base_url: URL points to a private or reserved address: "
       "127.0.0.1:8080"},
      {"port as text", "[server]\nport = \"8080\"\n", "failed to load config: parse config "},
  };
  for (const auto& tc : cases) {
    // Each pass overwrites the same file, which works because the previous process has already
    // ended.
    auto path = writeFile("bad.toml", tc.toml);
    auto p = start({"-config", path}, {{"PORT", std::to_string(FreePort())}});
    auto status = p.wait(10s);
    ASSERT_TRUE(status) << tc.name;
    EXPECT_EQ(*status, 1) << tc.name;
    auto records = Records(p.out());
    ASSERT_EQ(records.size(), 1u) << tc.name << ": " << p.out();
    EXPECT_EQ(Text(records[0], "level"), "INFO") << tc.name;
    EXPECT_TRUE(Text(records[0], "msg").starts_with(tc.msg_prefix)) << tc.name << ": " << p.out();
  }
}

// The held port stays taken until the end of the test, so the service cannot bind it.
TEST_F(StartupTest, PortInUseEndsTheProcessWithTheListenError) {
  auto held = testsupport::HeldPort::Listen();
  ASSERT_TRUE(held);
  auto p = start({}, {{"PORT", std::to_string(held->port())}});
  auto status = p.wait(10s);
  ASSERT_TRUE(status) << p.out();
  EXPECT_EQ(*status, 1);
  auto records = Records(p.out());
  // Other records, such as the start line, may come before the error, so only the last one is
  // compared. It must exist before back() is called.
  ASSERT_FALSE(records.empty());
  // The step and address are the service's; the reason after them is the
  // system's own text for a taken port.
  const std::string want = fmt::format("listen tcp :{}: bind: ", held->port());
  EXPECT_TRUE(Text(records.back(), "msg").starts_with(want)) << p.out();
  EXPECT_EQ(Text(records.back(), "level"), "INFO");
  int with_error = 0;
  // Each comparison adds 0 or 1, so the total shows that the error was logged exactly once.
  for (const auto& r : records) with_error += Text(r, "msg").starts_with(want);
  EXPECT_EQ(with_error, 1);
}

}  // namespace
}  // namespace quarn
