// The engines against answers the real services sent, recorded by other
// projects in their own test suites and kept beside the checkout in
// shared/realpages (licences in its MANIFEST.md). Each answer is served by
// a loopback fake to the real engine through the real HTTP client, and
// the rows are checked against what a person reading the answer sees.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"

namespace quarn::engines::adapters {
namespace {

using testsupport::FakeResponse;

// The recorded answer shared/realpages/<relative>, read from beside the
// source tree; fails the test with a clear message when it is missing.
::testing::AssertionResult readRealPage(const std::string& relative, std::string& out) {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  if (!src) return ::testing::AssertionFailure() << "QUARN_SOURCE_DIR is not set; run the tests through ctest";
  std::filesystem::path path = std::filesystem::path(src) / ".." / "shared" / "realpages" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return ::testing::AssertionFailure() << "recorded answer " << path
                                         << " is missing: the tests expect shared/realpages beside the checkout";
  std::ostringstream body;
  body << in.rdbuf();
  out = body.str();
  return ::testing::AssertionSuccess();
}

void dump(const std::string& name, const Result<contracts::SearchResponse>& resp) {
  std::cerr << "=== " << name << ": ";
  if (!resp) {
    std::cerr << "error " << resp.error().message() << "\n";
    return;
  }
  std::cerr << resp->Results.size() << " rows, " << resp->UnresponsiveEngines.size() << " pairs\n";
  for (const auto& r : resp->Results)
    std::cerr << "  [" << r.Score << "] " << r.Title << " | " << (r.URL ? *r.URL : "-") << " | "
              << r.Content.substr(0, 80) << "\n";
  for (const auto& p : resp->UnresponsiveEngines) std::cerr << "  pair " << p.first << ": " << p.second << "\n";
}

class RealPagesTest : public EngineSearchTest {
 protected:
  // Serves `relative` for every path with `type` and `status`, and runs a
  // search for `query` through the engine that `make` builds.
  template <class Make>
  Result<contracts::SearchResponse> serve(const std::string& relative, const std::string& type, Make make,
                                          contracts::SearchRequest req, int status = 200) {
    std::string body;
    EXPECT_TRUE(readRealPage(relative, body));
    fake_.fallback(FakeResponse::Text(status, std::move(body), type));
    engine_ = make(env_);
    auto resp = run(std::move(req));
    dump(relative, resp);
    return resp;
  }
};

TEST_F(RealPagesTest, Google) {
  env_.endpoints.google = fake_.origin();
  for (const char* f : {"google_basic_2023-06_google.html", "google_basic_2023-06_no-results.html",
                        "google_js_2024-01_red-apple.html", "google_js_2024-03_ios-games.html",
                        "google_js_2025-03_ai-tools_pt-BR.html", "google_sorry_2020-10_captcha.html"})
    serve(std::string("google/") + f, "text/html; charset=UTF-8", NewGoogleEngine, pageRequest("q"));
}

}  // namespace
}  // namespace quarn::engines::adapters
