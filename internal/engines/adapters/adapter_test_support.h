// Test-only set-up shared by the engine tests: fixture files from
// testdata/, and a base fixture holding a fake upstream server, an
// environment with a real HTTP client, and the engine under test; also
// the names of the test support the engine tests share.
// Included only by *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/engines/engine.h"
#include "internal/engines/adapters/adapter.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {

// The test support every engine test uses.
using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::Misbehavior;
using testsupport::RecordedRequest;
using testsupport::RunCoroutine;

// The bytes of the engine fixture testdata/<relative> beside this header
// (or below $QUARN_SOURCE_DIR/internal/engines/adapters when set). Every
// engine test reads its fixtures through here; a missing or empty fixture
// fails the calling test and reads as empty.
inline std::string readTestdata(std::string_view relative) {
  std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path();
  if (const char* src = std::getenv("QUARN_SOURCE_DIR")) dir = std::filesystem::path(src) / "internal/engines/adapters";
  const std::filesystem::path path = dir / "testdata" / relative;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (out.str().empty()) ADD_FAILURE() << "fixture missing or empty: " << path;
  return out.str();
}

// A fixture whose environment already holds a real client; the test points
// the endpoints at fake_ and builds engine_ from env_.
class EngineSearchTest : public ::testing::Test {
 protected:
  EngineSearchTest() { env_.client = std::make_shared<const http::Client>(); }

  // Runs engine_->Search to completion on a fresh context.
  Result<contracts::SearchResponse> run(contracts::SearchRequest req) const {
    return testsupport::RunCoroutine(engine_->Search(http::Context(), req));
  }

  // A request for `query` on page `pageno` with the given language,
  // safe-search level and time range; what is not given keeps the
  // request's default.
  static contracts::SearchRequest pageRequest(std::string query, std::int64_t pageno = 1, std::string language = "auto",
                                              int safesearch = 0, std::optional<std::string> timeRange = std::nullopt) {
    contracts::SearchRequest req;
    req.Query = std::move(query);
    req.Pageno = pageno;
    req.Language = std::move(language);
    req.Safesearch = safesearch;
    req.TimeRange = std::move(timeRange);
    return req;
  }

  // Serves `over` at `path` one byte past the 16 MiB body cap and checks
  // that the search fails saying that `engine`'s answer was cut.
  void expectAnswerCapped(const std::string& path, testsupport::FakeResponse over, std::string_view engine) {
    over.generated_body_size = (16u << 20) + 1;
    fake_.route(path, over);
    auto capped = run(pageRequest("q"));
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().message(), std::string(engine) + " answer longer than 16777216 bytes");
  }

  testsupport::FakeServer fake_;
  EngineEnv env_;
  std::shared_ptr<const Engine> engine_;
};

}  // namespace quarn::engines::adapters
