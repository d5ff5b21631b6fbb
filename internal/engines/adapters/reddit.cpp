/*
 * Searches Reddit by fetching its JSON listing and turning each post into a result row. A query
 * becomes one GET request, the reply is checked against the status rule, parseRedditListing
 * decodes the body into plain posts, and redditResults filters them and builds the rows. The two
 * middle steps do no network work and share nothing but the vector of posts. Errors travel back as
 * unexpected values, while a listing that lacks one of its outer levels counts as an answer
 * without rows.
 */
#include "internal/engines/adapters/reddit.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <array>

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
// The members read below; the parse keeps no others.
constexpr std::array<std::string_view, 11> kMembers = {"data",      "children",  "title",        "url",
                                                       "permalink", "subreddit", "score",        "num_comments",
                                                       "created_utc", "is_self", "over_18"};

// Unwraps one child of the listing and copies its members into a post. A child without an object,
// or without "data", gives a default post and no error, so it still takes a place in the list.
Result<redditPost> readPost(const boost::json::value& child) {
  redditPost post;
  auto wrapper = fields::asObject(child, "children", kQuoted);
  if (!wrapper) return std::unexpected(wrapper.error());
  if (!*wrapper) return post;
  auto data = fields::readObject(**wrapper, {}, "data", kQuoted);
  if (!data) return std::unexpected(data.error());
  if (!*data) return post;
  const auto& o = **data;
  // The first pair spells out its type because the braced pairs after it take theirs from it. A
  // member added here must also be named in kMembers, or the parse drops it before this loop looks
  // for it.
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"title", &post.Title},
                            {"url", &post.URL},
                            {"permalink", &post.Permalink},
                            {"subreddit", &post.Subreddit}}) {
    auto s = fields::readString(o, {}, key, kQuoted);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  for (auto [key, field] :
       {std::pair<std::string_view, std::int64_t*>{"score", &post.Score}, {"num_comments", &post.NumComments}}) {
    auto n = fields::readInt(o, {}, key, kQuoted);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  auto created = fields::readNumber(o, {}, "created_utc", kQuoted);
  if (!created) return std::unexpected(created.error());
  post.CreatedUTC = *created;
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"is_self", &post.IsSelf}, {"over_18", &post.Over18}}) {
    auto b = fields::readBool(o, {}, key, kQuoted);
    if (!b) return std::unexpected(b.error());
    *field = *b;
  }
  return post;
}

class RedditEngine final : public Adapter {
 public:
  explicit RedditEngine(const EngineEnv& env) : Adapter("reddit", env.client), origin_(env.endpoints.reddit) {}

  // Building the request and reading the answer happen outside the
  // coroutine, whose frame lives as long as the transfer.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    auto resp = co_await client().Do(request(req), ctx);
    // Must run before answer, which tests only whether resp holds an error and never looks at the
    // status itself.
    checkWhole(resp, kRule);
    co_return answer(resp, req);
  }

 private:
  inline static const StatusRule kRule{http::SuccessStatus::Only200, 4096, http::kDefaultBodyLimit,
                                       "reddit api error: "};

  // The query is escaped so that an "&" or "#" in it cannot end the q parameter. The limit of 25
  // is only asked of the server; a longer listing is kept whole.
  http::ClientRequest request(const contracts::SearchRequest& req) const {
    auto get = newGet(
        fmt::format("{}/search.json?q={}&limit=25&sort=relevance&t=all", origin_, url::QueryEscape(req.Query)), kRule);
    get.header.set("User-Agent", userAgentCompatible());
    return get;
  }

  Result<contracts::SearchResponse> answer(const Result<http::ClientResponse>& resp,
                                           const contracts::SearchRequest& req) const {
    if (!resp) return std::unexpected(resp.error());
    auto posts = parseRedditListing(resp->body);
    if (!posts) return std::unexpected(posts.error());

    auto out = contracts::EmptyResponse(req.Query);
    out.Results = contracts::List<contracts::MainResult>(redditResults(std::move(*posts), req.Safesearch, origin_));
    return finishResponse(std::move(out));
  }

  // Serves both as the base of the request address and as the prefix of links to a post's own
  // page.
  std::string origin_;
};

}  // namespace

Result<std::vector<redditPost>> parseRedditListing(std::string_view body) {
  auto parsed = fields::parseJsonBody(body, kMembers);
  if (!parsed) return std::unexpected(parsed.error());
  // A reference into parsed, which therefore has to stay alive until the last child is read.
  const boost::json::value& doc = parsed->value();
  std::vector<redditPost> posts;
  auto root = fields::asObject(doc, "answer", kQuoted);
  if (!root) return std::unexpected(root.error());
  if (!*root) return posts;
  auto data = fields::readObject(**root, {}, "data", kQuoted);
  if (!data) return std::unexpected(data.error());
  if (!*data) return posts;
  auto children = fields::readArray(**data, {}, "children", kQuoted);
  if (!children) return std::unexpected(children.error());
  if (!*children) return posts;
  posts.reserve((*children)->size());
  // One post with an unreadable member fails the whole listing; posts read before it are
  // discarded.
  for (const auto& child : **children) {
    auto post = readPost(child);
    if (!post) return std::unexpected(post.error());
    posts.push_back(std::move(*post));
  }
  return posts;
}

std::vector<contracts::MainResult> redditResults(std::vector<redditPost> posts, int safesearch,
                                                 std::string_view origin) {
  std::vector<contracts::MainResult> rows;
  rows.reserve(posts.size());
  for (auto& post : posts) {
    // Any safesearch level above 0 drops these posts, so the rows can be fewer than the posts.
    if (post.Over18 && safesearch > 0) continue;
    // Self posts and site-relative links go to the post's own page.
    std::string link =
        post.IsSelf || post.URL.starts_with("/r/") ? std::string(origin) + post.Permalink : std::move(post.URL);
    auto& row = appendResult(rows, "reddit", "general", "default.html");
    row.Title = std::move(post.Title);
    row.URL = std::move(link);
    row.Content = fmt::format(FMT_COMPILE("r/{} · ⬆ {} · 💬 {}"), post.Subreddit, post.Score, post.NumComments);
    // The vote count is the score as it stands, so 103829 votes give 103829.0, and rows keep the
    // order of the listing.
    row.Score = static_cast<double>(post.Score);
  }
  return rows;
}

std::shared_ptr<const Engine> NewRedditEngine(const EngineEnv& env) { return std::make_shared<RedditEngine>(env); }

}  // namespace quarn::engines::adapters
