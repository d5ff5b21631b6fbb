#include "internal/engines/adapters/qwant.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/html/tree.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::size_t kAPIBodyLimit = 2097152;
// The lite page has no limit of its own. Real pages are tens of
// kilobytes; parsing a megabyte of dense markup already takes a few
// hundred milliseconds of the event loop.
constexpr std::size_t kLiteBodyLimit = 1048576;
constexpr std::size_t kErrorDiscardLimit = 16384;
// Pass 2 adds links only while fewer results than this are held.
constexpr std::size_t kLiteOtherLinksUpTo = 20;
// No address, title or snippet is this long on a real page. The cap, and
// the budget for all texts of one page, keep a page of nested elements
// (whose texts contain each other) from multiplying its own size.
constexpr std::size_t kLiteTextLimit = 8192;
constexpr std::size_t kLiteTextBudget = 4u << 20;

constexpr std::string_view kOwnDomain = "qwant.com";
// Ad clicks leave through this redirector; its links are never results.
constexpr std::string_view kSponsoredRedirectDomain = "doubleclick.net";

constexpr std::array<std::string_view, 6> kNavTitles = {"search",     "privacy",      "discover",
                                                        "better web", "qwant search", "discover the service"};
constexpr std::string_view kNavTitlePrefix = "get 20gb of free storage";

contracts::MainResult qwantRow(std::string title, std::string content, std::string url) {
  auto row = newResult("qwant", "general", "default.html");
  row.Title = std::move(title);
  row.Content = std::move(content);
  row.URL = std::move(url);
  return row;
}

std::string lowerHost(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return std::string();
  return text::ToLower(u->hostname());
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

using quarn::json::fields::objectAt;

}  // namespace

std::string qwantLocale(std::string_view language) {
  std::string_view lang = text::TrimSpace(language);
  if (lang.empty() || lang == "auto") return "en_US";
  std::string code(lang);
  std::replace(code.begin(), code.end(), '-', '_');
  std::string_view whole = code;
  std::size_t cut = whole.find('_');
  std::string base = text::ToLower(whole.substr(0, cut));
  std::string region = "US";
  if (cut != std::string_view::npos) {
    std::string_view rest = text::TrimSpace(whole.substr(cut + 1));
    if (!rest.empty()) {
      region.assign(rest);
      for (char& c : region) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  return base + "_" + region;
}

std::string toString(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::string();
  return std::string(v->get_string());
}

std::string toString(const boost::json::value& v) { return toString(&v); }

std::vector<const boost::json::value*> toSlice(const boost::json::value* v) {
  std::vector<const boost::json::value*> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) out.push_back(&e);
  } else if (v->is_object()) {
    out.push_back(v);
  }
  return out;
}

std::vector<const boost::json::value*> toSlice(const boost::json::value& v) { return toSlice(&v); }

bool isQwantInternalURL(std::string_view address) {
  std::string host = lowerHost(address);
  if (host.empty()) return false;
  if (host == kOwnDomain) return true;
  return host.size() > kOwnDomain.size() && host.ends_with(kOwnDomain) &&
         host[host.size() - kOwnDomain.size() - 1] == '.';
}

bool isKnownSponsoredURL(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return false;
  std::string host = text::ToLower(u->hostname());
  if (host == kSponsoredRedirectDomain || host == fmt::format("www.{}", kSponsoredRedirectDomain)) return true;
  return text::ToLower(address).find("qwant-tool") != std::string::npos;
}

bool isLikelyNavTitle(std::string_view title) {
  std::string t = text::ToLower(text::TrimSpace(title));
  if (std::find(kNavTitles.begin(), kNavTitles.end(), t) != kNavTitles.end()) return true;
  return startsWith(t, kNavTitlePrefix);
}

Result<QwantAPIParse> parseQwantWebAPI(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return Fail(ec.message());
  QwantAPIParse out;
  if (doc.is_null()) {
    // Holds no status, like an object without keys.
    out.apiError = true;
    return out;
  }
  if (!doc.is_object()) return Fail("cannot read qwant answer: not a JSON object");
  const auto& top = doc.get_object();
  if (toString(top.if_contains("status")) != "success") {
    out.apiError = true;
    return out;
  }
  const auto* items = objectAt(objectAt(objectAt(&top, "data"), "result"), "items");
  if (!items) return out;
  for (const auto* row : toSlice(items->if_contains("mainline"))) {
    if (!row->is_object()) continue;
    const auto& r = row->get_object();
    std::string type = toString(r.if_contains("type"));
    if (!type.empty() && type != "web") continue;
    for (const auto* item : toSlice(r.if_contains("items"))) {
      if (!item->is_object()) continue;
      const auto& it = item->get_object();
      std::string url = toString(it.if_contains("url"));
      if (url.empty()) continue;
      out.results.push_back(qwantRow(toString(it.if_contains("title")), toString(it.if_contains("desc")), url));
    }
  }
  return out;
}

namespace {

// The selectors of the lite passes, compiled for one call.
struct LiteSelectors {
  html::HTMLSelector sectionArticle, tooltip, partnerURL, partnerURLLoose, titleLink, paragraph, blocks, link, span;

  static Result<LiteSelectors> Compile() {
    std::array<std::string_view, 9> texts = {"section article",
                                             "span.tooltip",
                                             "span.url.partner",
                                             "span[class*='url'][class*='partner']",
                                             "h2 a",
                                             "p",
                                             "article, li, div",
                                             "a[href]",
                                             "span"};
    std::vector<html::HTMLSelector> compiled;
    for (auto t : texts) {
      auto sel = html::HTMLSelector::Compile(t);
      if (!sel) return std::unexpected(sel.error());
      compiled.push_back(std::move(*sel));
    }
    return LiteSelectors{compiled[0], compiled[1], compiled[2], compiled[3], compiled[4],
                         compiled[5], compiled[6], compiled[7], compiled[8]};
  }
};

// Reads element texts for one page within kLiteTextBudget; once the
// budget is spent every text reads as empty, so no further row is made.
class TextReader {
 public:
  std::string text(const html::HTMLNode& node) {
    std::string t = node.text(std::min(kLiteTextLimit, budget_));
    budget_ -= t.size();
    return trimmed(t);
  }
  std::string textOfFirst(const html::HTMLNode& scope, const html::HTMLSelector& sel) {
    auto found = scope.first(sel);
    return found ? text(*found) : std::string();
  }

 private:
  std::size_t budget_ = kLiteTextBudget;
};

}  // namespace

Result<std::vector<contracts::MainResult>> parseQwantLite(std::string_view page) {
  auto sel = LiteSelectors::Compile();
  if (!sel) return std::unexpected(sel.error());
  auto doc = html::HTMLDocument::Parse(page);
  if (!doc) return std::unexpected(doc.error());
  html::HTMLNode root = doc->root();

  std::vector<contracts::MainResult> results;
  std::unordered_set<std::string> taken;
  TextReader reader;

  // Pass 1: the structured result articles, shown address as the link.
  for (const html::HTMLNode& article : root.select(sel->sectionArticle)) {
    if (article.contains(sel->tooltip)) continue;
    std::string address = reader.textOfFirst(article, sel->partnerURL);
    if (address.empty()) address = reader.textOfFirst(article, sel->partnerURLLoose);
    if (address.empty() || taken.contains(address)) continue;
    std::string title = reader.textOfFirst(article, sel->titleLink);
    std::string content = reader.textOfFirst(article, sel->paragraph);
    taken.insert(address);
    results.push_back(qwantRow(std::move(title), std::move(content), std::move(address)));
  }

  // Pass 2: any other outside link, until the page holds enough results.
  for (const html::HTMLNode& block : root.select(sel->blocks)) {
    if (results.size() >= kLiteOtherLinksUpTo) break;
    if (block.contains(sel->tooltip)) continue;
    std::string cls = text::ToLower(block.attr("class").value_or(std::string()));
    if (cls.find("nav") != std::string::npos || cls.find("footer") != std::string::npos) continue;
    auto link = block.first(sel->link);
    if (!link) continue;
    std::string address = trimmed(link->attr("href").value_or(std::string()));
    if (address.empty() || address.front() == '/' || address.front() == '#') continue;
    if (!startsWith(address, "http://") && !startsWith(address, "https://")) continue;
    if (isKnownSponsoredURL(address) || isQwantInternalURL(address)) continue;
    // Checked before the title is read: every skip here gives the same
    // outcome, and the title's text is the costly part.
    if (taken.contains(address)) continue;
    std::string title = reader.text(*link);
    if (title.empty() || isLikelyNavTitle(title)) continue;
    taken.insert(address);
    std::string content = reader.textOfFirst(block, sel->paragraph);
    if (content.empty()) content = reader.textOfFirst(block, sel->span);
    results.push_back(qwantRow(std::move(title), std::move(content), std::move(address)));
  }
  return results;
}

namespace {

class QwantEngine final : public Adapter {
 public:
  explicit QwantEngine(const EngineEnv& env)
      : Adapter("qwant", env.client, kClientFirst),
        endpoints_(env.endpoints),
        category_(env.qwantCategory),
        resultsPerPage_(env.qwantResultsPerPage) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    std::string mode = text::ToLower(text::TrimSpace(category_));
    if (mode.empty()) mode = "web";
    if (mode == "web") {
      std::int64_t count = resultsPerPage_ > 0 ? resultsPerPage_ : 10;
      std::int64_t offset = pageOffset(req.Pageno, count);
      co_return co_await searchWebAPI(ctx, req, count, offset);
    }
    if (mode == "web-lite") co_return co_await searchWebLite(ctx, req);
    co_return contracts::UnresponsiveResponse(req.Query, "qwant", "unknown_qwant_mode");
  }

 private:
  boost::asio::awaitable<Result<contracts::SearchResponse>> searchWebAPI(const http::Context& ctx,
                                                                         const contracts::SearchRequest& req,
                                                                         std::int64_t count,
                                                                         std::int64_t offset) const {
    url::Values params;
    params.add("q", req.Query);
    params.add("count", std::to_string(count));
    params.add("locale", qwantLocale(req.Language));
    params.add("safesearch", std::to_string(req.Safesearch));
    params.add("llm", "false");
    params.add("tgp", "3");
    params.add("offset", std::to_string(offset));
    StatusRule rule{http::SuccessStatus::Any2xx, kErrorDiscardLimit, kAPIBodyLimit, "qwant upstream error: "};
    auto get = newGet(endpoints_.qwant_api + "/v3/search/web?" + params.encode(), rule);
    get.header.set("User-Agent", userAgentCompatible());

    auto resp = co_await client().Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    if (resp->status == 403) co_return contracts::UnresponsiveResponse(req.Query, "qwant", "captcha_or_js_block");
    if (!statusAccepted(resp->status, rule)) co_return std::unexpected(statusError(resp->status, rule));
    // A cut answer is not the whole JSON value, even when its prefix parses.
    if (resp->truncated) {
      co_return std::unexpected(Error(fmt::format("qwant answer longer than {} bytes", kAPIBodyLimit)));
    }
    auto parsed = parseQwantWebAPI(resp->body);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (parsed->apiError) co_return contracts::UnresponsiveResponse(req.Query, "qwant", "api_error");
    auto out = contracts::EmptyResponse(req.Query);
    for (auto& row : parsed->results) out.Results.push_back(std::move(row));
    co_return finishResponse(std::move(out));
  }

  boost::asio::awaitable<Result<contracts::SearchResponse>> searchWebLite(const http::Context& ctx,
                                                                          const contracts::SearchRequest& req) const {
    std::string locale = qwantLocale(req.Language);
    url::Values params;
    params.add("q", req.Query);
    params.add("locale", text::ToLower(locale));
    params.add("l", locale.substr(0, locale.find('_')));
    params.add("s", std::to_string(req.Safesearch));
    params.add("p", std::to_string(req.Pageno));
    StatusRule rule{http::SuccessStatus::Any2xx, kErrorDiscardLimit, kLiteBodyLimit, "qwant lite upstream error: "};
    auto get = newGet(endpoints_.qwant_lite + "/?" + params.encode(), rule);
    get.header.set("User-Agent", userAgentCompatible());

    auto resp = co_await fetch(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    auto rows = parseQwantLite(resp->body);
    if (!rows) co_return std::unexpected(rows.error());
    auto out = contracts::EmptyResponse(req.Query);
    for (auto& row : *rows) out.Results.push_back(std::move(row));
    co_return finishResponse(std::move(out));
  }

  config::EndpointsConfig endpoints_;
  std::string category_;
  int resultsPerPage_;
};

}  // namespace

std::shared_ptr<const Engine> NewQwantEngine(const EngineEnv& env) { return std::make_shared<QwantEngine>(env); }

}  // namespace quarn::engines::adapters
