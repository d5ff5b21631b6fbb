/*
 * Turns a search request into one GET against a JSON web-search API and maps the answer to result
 * rows. Refusal judges the key and the access gate, so a refused request costs no call.
 * SearchQuery then builds the request, awaits the client, applies the status rule and passes the
 * outcome to answer, which hands the body to parseBraveAPIResults. The engine's fields are filled
 * in the constructor and only read afterwards, by const methods.
 */
#include "internal/engines/adapters/braveapi.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/platform/dates/dates.h"
#include "internal/platform/json/fields.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace fields = quarn::json::fields;

constexpr std::size_t kErrorDiscardLimit = 16384;
// The answer has no limit of its own; a real one is far below this.
constexpr std::size_t kAnswerLimit = 2097152;
// The API serves at most ten pages.
constexpr std::int64_t kMaxOffset = 9;
// The members read below; the parse keeps no others.
constexpr std::array<std::string_view, 6> kMembers = {"web", "results", "url", "title", "description", "age"};

// The text of member `key`, or "" when it is missing or no string.
std::string_view stringView(const boost::json::object& obj, std::string_view key) {
  // The view borrows from `obj`, so it is valid only while the parsed document lives.
  const auto* v = fields::find(obj, key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

class BraveAPIEngine final : public Adapter {
 public:
  // The "brave" given to the client check is the name its error carries ("brave engine not
  // initialized"), while rows and soft failures say "braveapi".
  explicit BraveAPIEngine(const EngineEnv& env)
      : Adapter("braveapi", env.client, {ClientCheck::BeforeBlankQuery, "brave"}),
        endpoints_(env.endpoints),
        apiKey_(env.braveAPIKey),
        accessGateToken_(env.braveAccessToken),
        resultsPerPage_(20) {}

  // Without a key, or without the access-gate token, even a blank query
  // gets the soft failure.
  std::optional<contracts::SearchResponse> Refusal(const contracts::SearchRequest& req) const override {
    // The key is judged before the gate, so with both missing the reason is missing_api_key. A key
    // of white space counts as missing.
    if (text::TrimSpace(apiKey_).empty())
      return contracts::UnresponsiveResponse(req.Query, "braveapi", "missing_api_key");
    // Both sides are trimmed before they are compared, so a configured " gate-token " accepts
    // "gate-token". A gate that trims to nothing lets every request pass.
    std::string_view gate = text::TrimSpace(accessGateToken_);
    if (!gate.empty()) {
      std::string_view token = text::TrimSpace(req.AccessToken);
      if (token.empty() || !constantTimeEqual(token, gate))
        return contracts::UnresponsiveResponse(req.Query, "braveapi", "unauthorized");
    }
    return std::nullopt;
  }

  // Building the request and reading the answer happen outside the
  // coroutine, whose frame lives as long as the transfer.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    auto resp = co_await client().Do(request(req), ctx);
    // Must run before answer, which looks only for an error or a cut body and would otherwise
    // parse an error page as results.
    checkStatus(resp, kRule);
    co_return answer(resp, req);
  }

 private:
  inline static const StatusRule kRule{http::SuccessStatus::Any2xx, kErrorDiscardLimit, kAnswerLimit,
                                       "brave upstream error: "};

  http::ClientRequest request(const contracts::SearchRequest& req) const {
    url::Values params;
    params.add("q", std::string(text::TrimSpace(req.Query)));
    params.add("count", std::to_string(resultsPerPage_));
    // The offset counts pages, not rows: page 1 sends 0, page 2 sends 1, and page 25 is clamped
    // from 24 to 9.
    params.add("offset", std::to_string(std::clamp<std::int64_t>(req.Pageno - 1, 0, kMaxOffset)));
    if (req.TimeRange) {
      std::string range = braveTimeRange(*req.TimeRange);
      // An unknown range such as "decade" maps to "", and the parameter is then left out instead
      // of being sent blank.
      if (!range.empty()) params.add("time_range", range);
    }
    // Levels 1 and 2 both become strict; at 0 the parameter is absent and the API's own default
    // applies.
    if (req.Safesearch >= 1) params.add("safesearch", "strict");

    auto get = newGet(endpoints_.brave_api + "/res/v1/web/search?" + params.encode(), kRule);
    get.header.set("X-Subscription-Token", apiKey_);
    return get;
  }

  static Result<contracts::SearchResponse> answer(const Result<http::ClientResponse>& resp,
                                                  const contracts::SearchRequest& req) {
    if (!resp) return std::unexpected(resp.error());
    // Checked before parsing, since a cut body would otherwise be reported as malformed JSON and
    // hide the real cause, the size limit.
    if (resp->truncated) {
      return std::unexpected(Error(fmt::format("brave answer longer than {} bytes", kAnswerLimit)));
    }
    auto rows = parseBraveAPIResults(resp->body);
    if (!rows) return std::unexpected(rows.error());
    auto out = contracts::EmptyResponse(req.Query);
    out.Results = contracts::List<contracts::MainResult>(std::move(*rows));
    return finishResponse(std::move(out));
  }

  config::EndpointsConfig endpoints_;
  std::string apiKey_;
  std::string accessGateToken_;
  int resultsPerPage_;
};

}  // namespace

std::optional<std::string> parseBraveAge(std::string_view age) {
  std::string_view s = text::TrimSpace(age);
  if (s.empty()) return std::nullopt;
  auto t = dates::parseRfc3339(s, dates::FractionMark::Dot);
  if (!t) t = dates::parseIsoDate(s);
  if (!t) return std::nullopt;
  return dates::formatWithOffset(*t);
}

Result<std::vector<contracts::MainResult>> parseBraveAPIResults(std::string_view body) {
  // Each name read below has to be in kMembers, or the parse drops it and it reads as absent. The
  // depth passed is Boost.JSON's own default.
  auto parsed = quarn::json::fields::parseJsonBody(body, kMembers, boost::json::parse_options{}.max_depth);
  if (!parsed) return std::unexpected(parsed.error());
  const boost::json::value& doc = parsed->value();
  std::vector<contracts::MainResult> rows;
  if (doc.is_null()) return rows;
  if (!doc.is_object()) return Fail("cannot read brave answer: not a JSON object");
  const auto* web = fields::find(doc.get_object(), "web");
  if (!web || !web->is_object()) return rows;
  const auto* results = fields::find(web->get_object(), "results");
  if (!results || !results->is_array()) return rows;
  rows.reserve(results->get_array().size());
  for (const auto& entry : results->get_array()) {
    if (!entry.is_object()) continue;
    const auto& e = entry.get_object();
    std::string_view url = text::TrimSpace(stringView(e, "url"));
    // Skipped before appendResult, which adds the row at once and would leave an empty one behind.
    if (url.empty()) continue;
    auto& row = appendResult(rows, "braveapi", "general", "default.html");
    row.Title = stringView(e, "title");
    row.Content = stringView(e, "description");
    row.URL = url;
    row.Pubdate = parseBraveAge(stringView(e, "age"));
    // Marks the list as present but empty, which is distinct from an absent list.
    row.Positions = contracts::List<std::int64_t>::Empty();
  }
  return rows;
}

std::string braveTimeRange(std::string_view range) {
  if (range == "day") return "past_day";
  if (range == "week") return "past_week";
  if (range == "month") return "past_month";
  if (range == "year") return "past_year";
  return std::string();
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Walk the longer text in full and fold every difference into one value,
  // so neither the position of the first difference nor the content shows.
  std::size_t n = std::max(a.size(), b.size());
  // Starts at 1 when the lengths differ, because the zero padding below would make "a" equal to
  // "a" followed by a NUL byte. The volatile keeps the compiler from ending the loop early.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // OR never clears a bit, so one mismatch lasts to the end: 't' (0x74) against 'T' (0x54)
    // leaves 0x20.
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::shared_ptr<const Engine> NewBraveAPIEngine(const EngineEnv& env) { return std::make_shared<BraveAPIEngine>(env); }

}  // namespace quarn::engines::adapters
