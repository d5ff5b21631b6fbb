/*
 * Runs an image search against Bing's feed and maps its items to image rows. SearchQuery uses the
 * request builder and readBingFeed of the web search, turns away a cut body, and leaves the rest
 * to parseBingImagesRSS, which needs neither engine nor network. Unlike the web search it does not
 * look at the content type, so an HTML page fails as a parse error.
 */
#include "internal/engines/adapters/bing_images.h"

#include <fmt/format.h>

#include <limits>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/bing.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/text.h"

namespace quarn::engines::adapters {
namespace {

// A feed of ten items is a few kilobytes; this only bounds a hostile answer.
constexpr std::size_t kFeedLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 4096;

class BingImagesEngine final : public Adapter {
 public:
  explicit BingImagesEngine(const EngineEnv& env)
      : Adapter("bing_images", env.client, kClientFirst), base_(env.endpoints.bing) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kFeedLimit, "bing_images upstream error: "};
    auto resp = co_await fetch(newBingFeedGet(base_, "/images/search", text::TrimSpace(req.Query), req.Pageno, rule),
                               rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // Checked before parsing, since a cut feed would otherwise fail as broken XML and hide the
    // real cause.
    if (resp->truncated)
      co_return std::unexpected(
          Error(fmt::format("bing_images RSS parse error: feed longer than {} bytes", kFeedLimit)));
    co_return parseBingImagesRSS(resp->body, req.Query);
  }

 private:
  std::string base_;
};

}  // namespace

Result<contracts::SearchResponse> parseBingImagesRSS(std::string_view body, const std::string& query) {
  // With AnyNamespace a root written x:rss still gives its unprefixed channels and items; matching
  // on the root's namespace would find none.
  auto items = readBingFeed(body, BingFeedNames::AnyNamespace);
  if (!items) return Wrap(items.error(), "bing_images RSS parse error");
  auto out = contracts::EmptyResponse(query);
  for (const auto& item : *items) {
    if (item.link.empty()) continue;
    auto row = newResult("bing_images", "images", "images");
    row.Title = item.title;
    row.URL = item.link;
    row.Content = html::stripHTML(item.description);
    // Read from the raw description, because the stripped text no longer holds the image tag.
    row.Thumbnail = html::extractImgSrc(item.description);
    out.Results.push_back(std::move(row));
  }
  return finishResponse(std::move(out));
}

std::shared_ptr<const Engine> NewBingImagesEngine(const EngineEnv& env) {
  return std::make_shared<BingImagesEngine>(env);
}

}  // namespace quarn::engines::adapters
