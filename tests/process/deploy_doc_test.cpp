// The systemd unit of docs/deploy.md is one systemd accepts as written:
// every key known, every value readable (checked with systemd-analyze
// verify when the machine has it, with the binary's path put in).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.h"

namespace quarn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";

// The first fenced block of `markdown` whose fence line is "```ini".
std::string firstIniBlock(const std::string& markdown) {
  auto start = markdown.find("```ini\n");
  if (start == std::string::npos) return "";
  start += 7;
  auto end = markdown.find("\n```", start);
  return end == std::string::npos ? "" : markdown.substr(start, end - start + 1);
}

TEST(DeployGuide, SystemdUnitVerifies) {
  if (!std::filesystem::exists(kAnalyze)) GTEST_SKIP() << "no systemd-analyze on this machine";
  const char* source = std::getenv("QUARN_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARN_SOURCE_DIR is not set";
  std::ifstream in(std::filesystem::path(source) / "docs" / "deploy.md");
  ASSERT_TRUE(in) << "no docs/deploy.md";
  std::stringstream text;
  text << in.rdbuf();
  std::string unit = firstIniBlock(text.str());
  ASSERT_NE(unit.find("[Service]"), std::string::npos) << "no unit in docs/deploy.md";

  // verify checks that the program exists: use the one just built.
  const std::string installed = "/usr/local/bin/quarn";
  auto at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos) << "the unit does not start " << installed;
  unit.replace(at + 10, installed.size(), testsupport::QuarnBinaryPath());

  char tmpl[] = "/tmp/quarn-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::ofstream(dir / "quarn.service") << unit;
  testsupport::ProcessOptions o;
  o.program = kAnalyze;
  o.args = {"verify", (dir / "quarn.service").string()};
  o.inherit_env = true;
  auto p = testsupport::Process::Start(o);
  ASSERT_TRUE(p) << p.error().message();
  auto status = p->wait(60s);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(status.has_value()) << "systemd-analyze did not finish";
  EXPECT_EQ(*status, 0) << p->err();
  // Unknown keys and unreadable values are only warned about.
  EXPECT_EQ(p->err(), "");
  EXPECT_EQ(p->out(), "");
}

}  // namespace
}  // namespace quarn
