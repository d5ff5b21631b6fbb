#include "internal/engines/adapters/adapter.h"

#include <gtest/gtest.h>

#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

// An adapter whose own search answers one row, and which refuses the query
// "refuse" before the blank-query test.
class ProbeAdapter final : public Adapter {
 public:
  ProbeAdapter(std::shared_ptr<const http::Client> client, Prologue prologue)
      : Adapter("probe", std::move(client), prologue) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context&, const contracts::SearchRequest& req) const override {
    auto out = contracts::EmptyResponse(req.Query);
    out.Results.push_back(newResult("probe", "general", "default.html"));
    co_return finishResponse(std::move(out));
  }

  std::optional<contracts::SearchResponse> Refusal(const contracts::SearchRequest& req) const override {
    if (req.Query != "refuse") return std::nullopt;
    return contracts::UnresponsiveResponse(req.Query, "probe", "refused");
  }
};

// The order of the prologue's steps, with and without a client.
TEST(Adapter, PrologueOrder) {
  const auto client = std::make_shared<const http::Client>();
  struct Case {
    const char* name;
    bool withClient;
    Adapter::Prologue prologue;
    const char* query;
    const char* wantError;  // nullptr: an answer
    std::size_t wantRows;
    const char* wantPair;
  } cases[] = {
      {"blank query before the client", false, {}, " \t", nullptr, 0, nullptr},
      {"client before the blank query",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, {}},
       " ",
       "probe engine not initialized",
       0,
       nullptr},
      {"error names the given engine",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, "other"},
       "q",
       "other engine not initialized",
       0,
       nullptr},
      {"missing client after a non-blank query", false, {}, "q", "probe engine not initialized", 0, nullptr},
      {"refusal before the blank-query test", true, {}, "refuse", nullptr, 0, "refused"},
      {"refusal after a client checked first",
       false,
       {Adapter::ClientCheck::BeforeBlankQuery, {}},
       "refuse",
       "probe engine not initialized",
       0,
       nullptr},
      {"the adapter's own search", true, {}, "q", nullptr, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeAdapter probe(c.withClient ? client : nullptr, c.prologue);
    EXPECT_EQ(probe.Name(), "probe");
    contracts::SearchRequest req;
    req.Query = c.query;
    auto got = testsupport::RunCoroutine(probe.Search(http::Context(), req));
    if (c.wantError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Query, c.query);
    EXPECT_EQ(got->Results.size(), c.wantRows);
    EXPECT_EQ(got->NumberOfResults, static_cast<std::int64_t>(c.wantRows));
    if (c.wantPair) {
      ASSERT_EQ(got->UnresponsiveEngines.size(), 1u);
      EXPECT_EQ(got->UnresponsiveEngines[0].second, c.wantPair);
    } else {
      EXPECT_TRUE(got->UnresponsiveEngines.present() && got->UnresponsiveEngines.empty());
    }
  }
}

}  // namespace
}  // namespace quarn::engines::adapters
