/*
 * Searches GitHub's repository endpoint and turns the JSON answer into result rows. SearchQuery
 * builds the request, awaits the transfer, has the response checked for completeness and hands it
 * to answer. From there parseGitHubSearch decodes the body into plain structs through readRepo,
 * and githubResult formats one row per repository. Failures travel as error values, and one
 * unreadable repository fails the whole answer rather than being skipped. Parsing and formatting
 * keep no state, so they can be called without an engine or a network.
 */
#include "internal/engines/adapters/github.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/crossref.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace fields = quarn::json::fields;
// The member errors of these answers quote the key.
constexpr auto kQuoted = fields::Style::Quoted;

// Caps the topics shown in a title; both loops in githubResult must use the same cap, or the
// reserved room no longer fits the text.
constexpr std::size_t kShownTopics = 3;
// The members read below; the parse keeps no others.
constexpr std::array<std::string_view, 9> kMembers = {"total_count", "items",    "full_name",        "description",
                                                      "html_url",    "language", "stargazers_count", "topics",
                                                      "updated_at"};

// Stops at the first member that cannot be read and returns its error, so a half-filled repository
// never gets out.
Result<githubRepo> readRepo(const boost::json::value& v) {
  githubRepo repo;
  auto obj = fields::asObject(v, "items", kQuoted);
  if (!obj) return std::unexpected(obj.error());
  // Success with a null pointer means there is no object to read; the repository keeps its
  // defaults and still counts as an item.
  if (!*obj) return repo;
  const auto& o = **obj;
  // Pairs a JSON key with the string it fills. The first pair spells out its type because the bare
  // braces after it give nothing to deduce from.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"full_name", &repo.FullName},
                            {"description", &repo.Description},
                            {"html_url", &repo.HTMLURL},
                            {"language", &repo.Language}}) {
    auto s = fields::readString(o, {}, key, kQuoted);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto stars = fields::readInt(o, {}, "stargazers_count", kQuoted);
  if (!stars) return std::unexpected(stars.error());
  repo.Stars = *stars;
  auto topics = fields::readStringList(o, {}, "topics", kQuoted);
  if (!topics) return std::unexpected(topics.error());
  repo.Topics = std::move(*topics);
  const auto* updated = fields::find(o, "updated_at");
  // A missing or null date keeps the default 0001-01-01; a value of another kind, such as the
  // number 1709632800, is an error.
  if (updated && !updated->is_null()) {
    if (!updated->is_string()) return Fail("cannot read \"updated_at\": not a string");
    auto t = dates::parseRfc3339(updated->get_string());
    if (!t) return Fail("cannot read \"updated_at\": not an RFC 3339 timestamp");
    repo.UpdatedAt = *t;
  }
  return repo;
}

class GitHubEngine final : public Adapter {
 public:
  explicit GitHubEngine(const EngineEnv& env) : Adapter("github", env.client), base_(env.endpoints.github) {}

  // Building the request and reading the answer happen outside the
  // coroutine, whose frame lives as long as the transfer.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    auto resp = co_await client().Do(request(req), ctx);
    // Has to run before answer, which would otherwise give a body cut at the size limit to the
    // JSON parser.
    checkWhole(resp, kRule);
    co_return answer(resp, req);
  }

 private:
  // Shared by the request and the completeness check, so both work with the same limits. Only
  // status 200 passes: even 201 fails, as "github api error: status 201".
  inline static const StatusRule kRule{http::SuccessStatus::Only200, 4096, http::kDefaultBodyLimit,
                                       "github api error: "};

  http::ClientRequest request(const contracts::SearchRequest& req) const {
    // The query is escaped because it may hold characters with a meaning in URLs: "c++" goes out
    // as "c%2B%2B". The page number is passed on unchanged, with no range check here.
    auto get = newGet(fmt::format("{}/search/repositories?q={}&sort=stars&per_page=10&page={}", base_,
                                  url::QueryEscape(req.Query), req.Pageno),
                      kRule);
    get.header.set("User-Agent", userAgentPlain());
    get.header.set("Accept", "application/vnd.github.v3+json");
    return get;
  }

  // Takes the whole Result, so a failed transfer comes out as its own error before any parsing.
  static Result<contracts::SearchResponse> answer(const Result<http::ClientResponse>& resp,
                                                  const contracts::SearchRequest& req) {
    if (!resp) return std::unexpected(resp.error());
    auto found = parseGitHubSearch(resp->body);
    if (!found) return std::unexpected(found.error());

    auto out = contracts::EmptyResponse(req.Query);
    out.Results.reserve(found->Items.size());
    // Moves the strings out of the parsed repositories, whose order is kept; TotalCount is a
    // separate member and can still be read afterwards.
    for (auto& repo : found->Items) out.Results.push_back(githubResult(std::move(repo)));
    out.NumberOfResults = found->TotalCount;
    return out;
  }

  // A copy made at construction, so later changes to the environment do not reach an existing
  // engine.
  std::string base_;
};

}  // namespace

Result<githubSearch> parseGitHubSearch(std::string_view body) {
  auto parsed = fields::parseJsonBody(body, kMembers);
  if (!parsed) return std::unexpected(parsed.error());
  // The object and array pointers below lead into this document, so it must stay alive until the
  // loop has filled the structs.
  const boost::json::value& doc = parsed->value();
  githubSearch out;
  auto root = fields::asObject(doc, "answer", kQuoted);
  if (!root) return std::unexpected(root.error());
  // No object at the root counts as an empty answer, with a total of 0 and no items, not as an
  // error.
  if (!*root) return out;
  auto total = fields::readInt(**root, {}, "total_count", kQuoted);
  if (!total) return std::unexpected(total.error());
  out.TotalCount = *total;
  auto items = fields::readArray(**root, {}, "items", kQuoted);
  if (!items) return std::unexpected(items.error());
  if (!*items) return out;
  out.Items.reserve((*items)->size());
  for (const auto& v : **items) {
    auto repo = readRepo(v);
    if (!repo) return std::unexpected(repo.error());
    out.Items.push_back(std::move(*repo));
  }
  return out;
}

// Takes the repository by value so its strings can be moved into the row. Each string is moved
// once, and the code must not read it from repo after that.
contracts::MainResult githubResult(githubRepo repo) {
  // The date as written, which is the date in the timestamp's own offset.
  const auto& t = repo.UpdatedAt;
  std::string date = fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}"), t.year, t.month, t.day);

  std::string content = std::move(repo.Description);
  // Room for what is appended below, so the text grows once.
  if (!content.empty() || !repo.Language.empty()) content.reserve(content.size() + repo.Language.size() + 64);
  // Stars are shown only together with a language. With no description, language "Go" and 0 stars,
  // the text so far is "Language: Go · ⭐ 0", without a leading separator.
  if (!repo.Language.empty()) {
    if (!content.empty()) content += " • ";
    content += "Language: ";
    content += repo.Language;
    content += " · ⭐ ";
    // 24 bytes hold any 64-bit integer, at most 20 characters with its sign. to_chars writes no
    // terminator, so the end pointer it returns bounds the append.
    char stars[24];
    content.append(stars, std::to_chars(stars, stars + sizeof stars, repo.Stars).ptr);
  }
  // With neither description nor language the content stays empty; the date then appears only in
  // Pubdate.
  if (!content.empty()) {
    content += " · Updated: ";
    content += date;
  }
  std::string title = std::move(repo.FullName);
  if (!repo.Topics.empty()) {
    // Two bytes for " [" and two per topic for ", " or "]". For "acme/tool" with cli, search and
    // fast that is 9 + 2 + 5 + 8 + 6 = 30, one more than the 29 written.
    std::size_t room = title.size() + 2;
    for (std::size_t i = 0; i < std::min(repo.Topics.size(), kShownTopics); ++i) room += repo.Topics[i].size() + 2;
    title.reserve(room);
    title += " [";
    for (std::size_t i = 0; i < std::min(repo.Topics.size(), kShownTopics); ++i) {
      if (i > 0) title += ", ";
      title += repo.Topics[i];
    }
    title += "]";
  }

  auto row = newResult("github", "it", "default.html");
  row.Title = std::move(title);
  row.Content = std::move(content);
  row.URL = std::move(repo.HTMLURL);
  row.Pubdate = std::move(date);
  row.Score = static_cast<double>(repo.Stars);
  return row;
}

std::shared_ptr<const Engine> NewGitHubEngine(const EngineEnv& env) { return std::make_shared<GitHubEngine>(env); }

}  // namespace quarn::engines::adapters
