// Hostile engines through the real binary: four local engines (one each
// reading JSON, an Atom feed, a scanned page and a parsed page) are served
// by a loopback fake that misbehaves in one way per case, beside a fifth
// engine that answers well. Every search must answer within the configured
// time-out plus a margin, keep the good engine's row, name each hostile
// engine's failure where there is one, write valid UTF-8 JSON, and keep the
// service's memory bounded; the peak resident size of each case is a figure.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "internal/platform/json/reader.h"
#include "tests/soak/figures.h"
#include "tests/soak/cat_engine.h"
#include "tests/soak/load.h"
#include "tests/soak/quarn_under_test.h"
#include "tests/soak/scale.h"
#include "tests/soak/utf8.h"
#include "tests/support/fake_server.h"

namespace quarn::soak {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeResponse;
using testsupport::FakeServer;
using testsupport::Misbehavior;
using testsupport::RecordedRequest;

constexpr auto kEngineTimeout = 2s;

// The hostile engines, by the path their requests take on the fake.
enum class Reads { Whole, Page };
struct HostileEngine {
  const char* name;
  const char* path;
  // Whole: the answer is read up to the general body cap and a cut answer
  // cannot be parsed. Page: the engine cuts its page at a cap of its own
  // and reads what it got, so a cut is no failure.
  Reads reads;
};
constexpr HostileEngine kHostile[] = {
    {"github", "/search/repositories", Reads::Whole},
    {"arxiv", "/api/query", Reads::Whole},
    {"duckduckgo", "/lite/", Reads::Page},
    {"qwant", "/", Reads::Page},
};

const HostileEngine* EngineFor(std::string_view path) {
  for (const auto& e : kHostile)
    if (path == e.path) return &e;
  return nullptr;
}

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Answers that parse but carry bytes that are not UTF-8, raw NUL bytes and
// escaped ones, in every field that reaches the output.
FakeResponse BadBytes(const HostileEngine& e) {
  using namespace std::string_literals;
  if (e.name == std::string_view("github"))
    return FakeResponse::Json(
        "{\"total_count\":1,\"items\":[{\"full_name\":\"bad\xff\xfe name \\u0000 nul\","
        "\"html_url\":\"https://github.com/bad/\xc3\x28\",\"description\":\"raw \xc3\x28 and \xed\xa0\x80 half\","
        "\"language\":\"C\xff\",\"stargazers_count\":3,\"updated_at\":\"2024-01-01T00:00:00Z\","
        "\"topics\":[\"t\xff\"]}]}");
  if (e.name == std::string_view("arxiv"))
    return FakeResponse::Text(200,
                              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">"
                              "<entry><id>http://arxiv.org/abs/1\xff</id><title>T \xff\xfe title</title>"
                              "<summary>S \xc3\x28 &#0; nul</summary><published>2024-01-15T18:30:00Z</published>"
                              "</entry></feed>",
                              "application/atom+xml");
  if (e.name == std::string_view("duckduckgo"))
    return FakeResponse::Text(200,
                              "<table><tr><td><a rel=\"nofollow\" class='result-link' "
                              "href=\"https://bad.example/\xff\">Bad \xff\xfe title \0 nul</a></td></tr>"
                              "<tr><td class='result-snippet'>snip \xc3\x28 \0 end</td></tr></table>"s,
                              "text/html; charset=utf-8");
  return FakeResponse::Text(200,
                            "<html><body><section><article><h2><a href=\"https://q.example/\xff\">Q \xff title \0 nul"
                            "</a></h2><span class=\"url partner\">https://q.example/\xff</span><p>para \0 \xc3\x28"
                            "</p></article></section></body></html>"s,
                            "text/html; charset=utf-8");
}

// Nesting far past anything a real answer holds.
FakeResponse DeepNesting(const HostileEngine& e) {
  if (e.name == std::string_view("github")) return FakeResponse::Json(Repeat("[", 1000000) + Repeat("]", 1000000));
  if (e.name == std::string_view("arxiv"))
    return FakeResponse::Text(200,
                              "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\">" +
                                  Repeat("<entry>", 300000) + Repeat("</entry>", 300000) + "</feed>",
                              "application/atom+xml");
  if (e.name == std::string_view("duckduckgo"))
    return FakeResponse::Text(200,
                              Repeat("<div>", 150000) + "<a class='result-link' href=\"https://deep.example/\">x</a>" +
                                  Repeat("</div>", 150000),
                              "text/html");
  // Never closed, and cut by the engine's page cap part way.
  return FakeResponse::Text(
      200, "<html><body><section><article><h2><a href=\"https://deep.example/\">" + Repeat("<div><span>", 120000),
      "text/html");
}

struct HostileCase {
  const char* name;
  std::function<FakeResponse(const RecordedRequest&, const HostileEngine&)> respond;
  // Text every hostile engine's pair must hold ("" means any pair).
  const char* reason;
  // Which engines must fail: all of them, only those that read the whole
  // answer (the others may come back empty), or none (any outcome but a
  // crash, a hang or broken output).
  enum { All, WholeOnly, None } must_fail;
};

FakeResponse With(Misbehavior m, std::uint64_t generated = 0) {
  FakeResponse r = FakeResponse::Text(200, generated ? "" : "{\"total_count\":0,\"items\":[]}", "application/json");
  r.generated_body_size = generated;
  r.misbehavior = m;
  return r;
}

const std::vector<HostileCase>& Cases() {
  static const std::vector<HostileCase> cases = {
      {"no_answer", [](auto&, auto&) { return With(Misbehavior::NoAnswer); }, "timeout", HostileCase::All},
      {"stall_after_headers", [](auto&, auto&) { return With(Misbehavior::StallAfterHeaders, 65536); }, "timeout",
       HostileCase::All},
      {"reset_mid_body", [](auto&, auto&) { return With(Misbehavior::ResetMidBody, 65536); }, "", HostileCase::All},
      {"endless_body", [](auto&, auto&) { return With(Misbehavior::EndlessBody); }, "", HostileCase::WholeOnly},
      {"body_100mb", [](auto&, auto&) { return With(Misbehavior::None, 100u << 20); }, "", HostileCase::WholeOnly},
      {"redirect_loop", [](const RecordedRequest& r, auto&) { return FakeResponse::Redirect(r.target); }, "redirect",
       HostileCase::All},
      {"bad_bytes", [](auto&, const HostileEngine& e) { return BadBytes(e); }, "", HostileCase::None},
      {"deep_nesting", [](auto&, const HostileEngine& e) { return DeepNesting(e); }, "", HostileCase::None},
  };
  return cases;
}

class HostileEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeCatSummaries(good_);
    hostile_.fallback([this](const RecordedRequest& r) {
      const HostileEngine* e = EngineFor(r.path);
      if (e == nullptr) return FakeResponse::Text(404, "no fixture");
      std::lock_guard lock(mu_);
      return current_->respond(r, *e);
    });
    QuarnSettings s;
    s.http_timeout = "2s";
    s.local_engines = {"wikipedia", "github", "arxiv", "duckduckgo", "qwant"};
    s.endpoints = {{"wikipedia", good_.origin()},
                   {"github", hostile_.origin()},
                   {"arxiv", hostile_.origin()},
                   {"duckduckgo_lite", hostile_.origin()},
                   {"qwant_lite", hostile_.origin()}};
    auto q = QuarnUnderTest::Start(s);
    ASSERT_TRUE(q) << q.error().message();
    quarn_ = std::move(*q);
  }

  // Checks one answer of `c`; returns what each engine came to, a failure
  // text in quotes or its number of rows.
  std::map<std::string, std::string> check(const HostileCase& c, const testsupport::HTTPResponse& r) {
    std::map<std::string, std::string> reasons;
    std::map<std::string, std::string> outcome;
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_TRUE(ValidUTF8(r.body)) << c.name << ": the answer is not valid UTF-8 at byte " << FirstInvalidUTF8(r.body);
    auto doc = json::Parse(r.body);
    if (!doc) {
      ADD_FAILURE() << c.name << ": not JSON: " << r.body.substr(0, 300);
      return reasons;
    }
    std::map<std::string, int> rows;
    if (const auto* results = doc->find("results"); results && results->if_array())
      for (const auto& row : *results->if_array())
        if (const auto* engine = row.find("engine"); engine && engine->if_string()) ++rows[*engine->if_string()];
    if (const auto* pairs = doc->find("unresponsive_engines"); pairs && pairs->if_array())
      for (const auto& p : *pairs->if_array())
        if (p.if_array() && p.if_array()->size() == 2 && (*p.if_array())[0].if_string() &&
            (*p.if_array())[1].if_string())
          reasons[*(*p.if_array())[0].if_string()] = *(*p.if_array())[1].if_string();

    EXPECT_EQ(rows["wikipedia"], 1) << c.name << ": the good engine's row is missing";
    EXPECT_EQ(reasons.count("wikipedia"), 0u) << c.name << ": " << reasons["wikipedia"];
    for (const auto& e : kHostile) {
      const bool must_fail =
          c.must_fail == HostileCase::All || (c.must_fail == HostileCase::WholeOnly && e.reads == Reads::Whole);
      auto it = reasons.find(e.name);
      if (must_fail) {
        if (it == reasons.end()) {
          ADD_FAILURE() << c.name << ": no pair for " << e.name << " in " << r.body.substr(0, 600);
          continue;
        }
        EXPECT_FALSE(it->second.empty()) << c.name << ": " << e.name;
        EXPECT_THAT(it->second, ::testing::HasSubstr(c.reason)) << c.name << ": " << e.name;
        EXPECT_EQ(rows[e.name], 0) << c.name << ": " << e.name << " failed but left rows";
      } else if (c.must_fail == HostileCase::WholeOnly) {
        // A cut page may be read as it is, but cut filler holds no rows.
        EXPECT_EQ(rows[e.name], 0) << c.name << ": " << e.name;
      }
      outcome[e.name] = it != reasons.end() ? "\"" + it->second + "\"" : fmt::format("{} rows", rows[e.name]);
    }
    return outcome;
  }

  FakeServer good_;
  FakeServer hostile_;
  std::mutex mu_;
  const HostileCase* current_ = nullptr;
  std::unique_ptr<QuarnUnderTest> quarn_;
};

TEST_F(HostileEnginesTest, EverySearchAnswersInTimeWithTheGoodRowsAndBoundedMemory) {
  const int concurrent = Pick(3, 8);
  const auto duration = Pick<std::chrono::milliseconds>(0ms, 15s);
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kEngineTimeout) + 4000ms * kSlowBuild;
  // A search whose two whole-answer engines are each cut at 16 MiB holds
  // about 100 MiB at its peak (each body grows by doubling), and freed
  // memory stays with the allocator's per-thread arenas; reading 100 MB
  // answers whole, or an endless one at all, goes far past this.
  const std::size_t memory_bound_kib = (256u << 10) * (1 + concurrent) * kSlowBuild;
  std::size_t overall_peak = 0;

  for (const auto& c : Cases()) {
    {
      std::lock_guard lock(mu_);
      current_ = &c;
    }
    ASSERT_TRUE(ResetPeakRSS(quarn_->pid()));
    std::mutex seen_mu;
    std::map<std::string, std::string> seen;  // one failure text per engine, for the figures
    LoadPlan plan;
    plan.port = quarn_->port();
    plan.connections = concurrent;
    plan.duration = duration;
    // In the short scale one search per connection; in the long one as
    // many as fit in the duration.
    plan.max_requests_per_connection = duration == 0ms ? 1 : 100000;
    plan.duration = duration == 0ms ? 60s : duration;
    plan.request = [](int, std::size_t) {
      return Get("/search?q=cats&format=json&engines=wikipedia,github,arxiv,duckduckgo,qwant");
    };
    plan.ok = [&](const testsupport::HTTPResponse& r) {
      auto reasons = check(c, r);
      std::lock_guard lock(seen_mu);
      for (auto& [k, v] : reasons) seen.try_emplace(k, v);
      return r.status == 200;
    };
    plan.answer_limit = 30s;
    auto report = RunLoad(plan);

    EXPECT_EQ(report.failed, 0u) << c.name << ": " << ::testing::PrintToString(report.failures);
    EXPECT_GE(report.served, static_cast<std::size_t>(concurrent)) << c.name;
    EXPECT_LE(report.latencies.max(), static_cast<double>(bound.count()))
        << c.name << ": a search waited past the engines' time-out plus the margin";
    ASSERT_TRUE(quarn_->running()) << c.name << ": the service ended\n" << quarn_->err();
    auto f = quarn_->figures();
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_LE(f->peak_rss_kib, memory_bound_kib) << c.name;
    overall_peak = std::max(overall_peak, f->peak_rss_kib);

    if (c.must_fail == HostileCase::None) {
      // Whatever got through is written once more by the page templates.
      auto page = testsupport::RoundTrip(
          quarn_->port(),
          Get("/search?q=cats&engines=wikipedia,github,arxiv,duckduckgo,qwant", "Connection: close\r\n"), 30s);
      ASSERT_TRUE(page) << c.name << ": " << page.error().message();
      EXPECT_EQ(page->status, 200) << c.name;
      EXPECT_TRUE(ValidUTF8(page->body)) << c.name << ": the page is not valid UTF-8 at byte "
                                         << FirstInvalidUTF8(page->body);
      EXPECT_THAT(page->body, ::testing::HasSubstr("Small domesticated carnivore")) << c.name;
    }

    Figure(fmt::format("hostile_engines.{}.latency", c.name), report.latencies.summary());
    Figure(fmt::format("hostile_engines.{}.peak_rss", c.name), MiB(f->peak_rss_kib));
    for (const auto& e : kHostile) Figure(fmt::format("hostile_engines.{}.{}", c.name, e.name), seen[e.name]);
  }
  Figure("hostile_engines.peak_rss_all_cases", MiB(overall_peak));
}

}  // namespace
}  // namespace quarn::soak
