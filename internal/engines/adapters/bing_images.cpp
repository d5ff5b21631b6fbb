#include "internal/engines/adapters/bing_images.h"

#include <fmt/format.h>

#include <limits>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/bing.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/html/text.h"
#include "internal/platform/xml/reader.h"
#include "internal/platform/text/text.h"

namespace quarn::engines::adapters {
namespace {

// A feed of ten items is a few kilobytes; this only bounds a hostile answer.
constexpr std::size_t kFeedLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 4096;

struct BingImageItem {
  std::string Title, Link, Descrip;
};

// Reads the item whose start tag was just read, through its end tag. A
// field given twice keeps its last value.
Result<BingImageItem> readItem(xml::XmlReader& r) {
  BingImageItem item;
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndElement || tok->kind == xml::XmlTokenKind::EndOfDocument) return item;
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    std::string* field = tok->name.local == "title"         ? &item.Title
                         : tok->name.local == "link"        ? &item.Link
                         : tok->name.local == "description" ? &item.Descrip
                                                            : nullptr;
    if (!field) {
      if (auto skipped = r.skipElement(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    auto text = r.readOwnText();
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
}

// The items of the channel whose start tag was just read.
Result<void> readChannel(xml::XmlReader& r, std::vector<BingImageItem>& items) {
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndElement || tok->kind == xml::XmlTokenKind::EndOfDocument) return {};
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    if (tok->name.local != "item") {
      if (auto skipped = r.skipElement(); !skipped) return skipped;
      continue;
    }
    auto item = readItem(r);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

// The items of the whole document; the walk goes on to its end, so a feed
// that is malformed after its last item still fails.
Result<std::vector<BingImageItem>> readFeed(std::string_view body) {
  xml::XmlReader r(body);
  auto root = r.next();
  if (!root) return std::unexpected(root.error());
  if (root->kind != xml::XmlTokenKind::StartElement) return Fail("document has no root element");
  if (root->name.local != "rss")
    return Fail(fmt::format("expected element type <rss> but have <{}>", root->name.local));
  std::vector<BingImageItem> items;
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndOfDocument) return items;
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    if (tok->name.local != "channel") {
      if (auto skipped = r.skipElement(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (auto read = readChannel(r, items); !read) return std::unexpected(read.error());
  }
}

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
  auto items = readFeed(body);
  if (!items) return Wrap(items.error(), "bing_images RSS parse error");
  auto out = contracts::EmptyResponse(query);
  for (const auto& item : *items) {
    if (item.Link.empty()) continue;
    auto row = newResult("bing_images", "images", "images");
    row.Title = item.Title;
    row.URL = item.Link;
    row.Content = html::stripHTML(item.Descrip);
    row.Thumbnail = html::extractImgSrc(item.Descrip);
    out.Results.push_back(std::move(row));
  }
  return finishResponse(std::move(out));
}

std::shared_ptr<const Engine> NewBingImagesEngine(const EngineEnv& env) {
  return std::make_shared<BingImagesEngine>(env);
}

}  // namespace quarn::engines::adapters
