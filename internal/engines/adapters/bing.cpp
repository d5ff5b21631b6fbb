#include "internal/engines/adapters/bing.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/crossref.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/html/text.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"
#include "internal/platform/xml/reader.h"

namespace quarn::engines::adapters {
namespace {

namespace fields = quarn::json::fields;
// The member errors of these answers quote the key.
constexpr auto kQuoted = fields::Style::Quoted;

constexpr std::size_t npos = std::string_view::npos;

// Bing's feed carries no limit of its own; real answers are a few tens of
// kilobytes. A longer body is cut and then fails to parse.
constexpr std::size_t kBodyLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 4096;

// Elements of RSS itself share the namespace of the root element (none,
// or a default one the feed declares); those of other vocabularies that
// feeds mix in (atom:link and the like) are not the item's fields. With
// BingFeedNames::AnyNamespace the local name alone decides.
class FeedNames {
 public:
  FeedNames(BingFeedNames rule, std::string_view feedSpace)
      : any_(rule == BingFeedNames::AnyNamespace), space_(feedSpace) {}
  bool is(const xml::XmlToken& tok, std::string_view local) const {
    return tok.kind == xml::XmlTokenKind::StartElement && (any_ || tok.name.space == space_) && tok.name.local == local;
  }

 private:
  bool any_;
  std::string_view space_;
};

// Reads the item whose start tag was just read, through its end tag. A
// field given twice keeps its last text; only the field's own text counts.
Result<BingFeedItem> readItem(xml::XmlReader& r, const FeedNames& names) {
  BingFeedItem item;
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndElement || tok->kind == xml::XmlTokenKind::EndOfDocument) return item;
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    std::string* field = names.is(*tok, "title")         ? &item.title
                         : names.is(*tok, "link")        ? &item.link
                         : names.is(*tok, "description") ? &item.description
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
Result<void> readChannel(xml::XmlReader& r, const FeedNames& names, std::vector<BingFeedItem>& items) {
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndElement || tok->kind == xml::XmlTokenKind::EndOfDocument) return {};
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    if (!names.is(*tok, "item")) {
      if (auto skipped = r.skipElement(); !skipped) return skipped;
      continue;
    }
    auto item = readItem(r, names);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

Result<contracts::SearchResponse> readBingJSON(std::string_view body, std::string_view query) {
  boost::system::error_code ec;
  boost::json::parser parser;
  // One value is read; whatever follows it is not looked at.
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return Fail(ec.message());
  boost::json::value doc = parser.release();

  auto out = contracts::EmptyResponse(std::string(query));
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("cannot read answer: not an object");
  const auto* pages = doc.get_object().if_contains("webPages");
  if (!pages || pages->is_null()) return out;
  if (!pages->is_object()) return Fail("cannot read \"webPages\": not an object");
  auto total = fields::readInt(pages->get_object(), {}, "totalEstimatedMatches", kQuoted);
  if (!total) return std::unexpected(total.error());
  const auto* entries = pages->get_object().if_contains("value");
  if (entries && !entries->is_null()) {
    if (!entries->is_array()) return Fail("cannot read \"value\": not a list");
    for (const auto& entry : entries->get_array()) {
      auto row = newResult("bing", "general", "default.html");
      if (!entry.is_null()) {
        if (!entry.is_object()) return Fail("cannot read \"value\" entry: not an object");
        const auto& e = entry.get_object();
        auto name = fields::readString(e, {}, "name", kQuoted);
        auto link = fields::readString(e, {}, "url", kQuoted);
        auto snippet = fields::readString(e, {}, "snippet", kQuoted);
        auto crawled = fields::readString(e, {}, "dateLastCrawled", kQuoted);
        for (const auto* r : {&name, &link, &snippet, &crawled})
          if (!*r) return std::unexpected(r->error());
        row.Title = std::move(*name);
        row.URL = std::move(*link);
        row.Content = std::move(*snippet);
      }
      out.Results.push_back(std::move(row));
    }
  }
  out.NumberOfResults = *total;
  return out;
}

class BingEngine final : public Adapter {
 public:
  explicit BingEngine(const EngineEnv& env) : Adapter("bing", env.client), base_(env.endpoints.bing) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kBodyLimit, "bing upstream error: "};
    auto resp = co_await fetch(newBingFeedGet(base_, "/search", req.Query, req.Pageno, rule), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    switch (bingBodyKind(resp->header.get("Content-Type"))) {
      case BingBodyKind::JSON: co_return parseBingJSON(resp->body, req.Query);
      case BingBodyKind::RSS: co_return parseBingRSS(resp->body, req.Query);
      case BingBodyKind::Blocked: break;
    }
    co_return contracts::UnresponsiveResponse(req.Query, "bing", "blocked by bot detection");
  }

 private:
  std::string base_;
};

}  // namespace

Result<std::vector<BingFeedItem>> readBingFeed(std::string_view body, BingFeedNames rule) {
  xml::XmlReader r(body);
  auto root = r.next();
  if (!root) return std::unexpected(root.error());
  if (root->kind != xml::XmlTokenKind::StartElement) return Fail("document has no root element");
  // The root is told by its name alone, whatever namespace it declares.
  if (root->name.local != "rss")
    return Fail(fmt::format("expected element type <rss> but have <{}>", root->name.local));
  const std::string feedSpace = root->name.space;
  const FeedNames names(rule, feedSpace);
  std::vector<BingFeedItem> items;
  // The walk goes on to the end of the document, so a feed that is
  // malformed after its last item fails.
  for (;;) {
    auto tok = r.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndOfDocument) return items;
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    if (!names.is(*tok, "channel")) {
      if (auto skipped = r.skipElement(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (auto read = readChannel(r, names, items); !read) return std::unexpected(read.error());
  }
}

http::ClientRequest newBingFeedGet(std::string_view base, std::string_view path, std::string_view query,
                                   std::int64_t pageno, const StatusRule& rule) {
  auto get = newGet(fmt::format("{}{}?q={}&count=10&offset={}&format=rss", base, path, url::QueryEscape(query),
                                pageOffset(pageno, 10)),
                    rule);
  get.header.set("User-Agent", userAgentCompatible());
  return get;
}

BingBodyKind bingBodyKind(std::string_view contentType) {
  if (contentType.find("json") != npos) return BingBodyKind::JSON;
  if (contentType.find("xml") != npos || contentType.find("rss") != npos) return BingBodyKind::RSS;
  return BingBodyKind::Blocked;
}

Result<contracts::SearchResponse> parseBingRSS(std::string_view body, std::string_view query) {
  auto items = readBingFeed(body, BingFeedNames::FeedNamespace);
  if (!items) return Wrap(items.error(), "bing RSS parse error");
  auto out = contracts::EmptyResponse(std::string(query));
  out.Results.reserve(items->size());
  for (auto& item : *items) {
    if (item.link.empty()) continue;
    auto& row = out.Results.emplace_back(newResult("bing", "general", "default.html"));
    row.Title = std::move(item.title);
    // Each description is let go once read, so the next row reuses its room.
    row.Content = html::stripHTML(std::exchange(item.description, std::string()));
    row.URL = std::move(item.link);
  }
  return finishResponse(std::move(out));
}

Result<contracts::SearchResponse> parseBingJSON(std::string_view body, std::string_view query) {
  auto out = readBingJSON(body, query);
  if (!out) return Wrap(out.error(), "bing JSON parse error");
  return out;
}

std::shared_ptr<const Engine> NewBingEngine(const EngineEnv& env) { return std::make_shared<BingEngine>(env); }

}  // namespace quarn::engines::adapters
