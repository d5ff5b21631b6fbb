/*
 * Runs Qwant searches in one of two modes and turns the answers into result rows. The configured
 * category picks the mode: "web" asks a JSON API and reads it with parseQwantWebAPI, while
 * "web-lite" fetches an HTML page and reads it with parseQwantLite. The HTML path tries a fast
 * plain tree first and falls back to a full element tree; both offer the same queries, so one
 * template, litePasses, extracts rows from either. The filters for sponsored links, Qwant's own
 * pages and navigation titles act only in the second pass of that template. Failures come back
 * either as an error or as a normal response marked unresponsive.
 */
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
#include "internal/platform/html/plain_tree.h"
#include "internal/platform/html/tree.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

// An API answer cut at this size is rejected by webAPIAnswer, since half a JSON value cannot be
// read.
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
// 4194304 bytes, which is room for 512 texts at the full kLiteTextLimit.
constexpr std::size_t kLiteTextBudget = 4u << 20;

constexpr std::string_view kOwnDomain = "qwant.com";
// Ad clicks leave through this redirector; its links are never results.
constexpr std::string_view kSponsoredRedirectDomain = "doubleclick.net";

// Entries must be lower case, because isLikelyNavTitle lowers the title before comparing.
constexpr std::array<std::string_view, 6> kNavTitles = {"search",     "privacy",      "discover",
                                                        "better web", "qwant search", "discover the service"};
constexpr std::string_view kNavTitlePrefix = "get 20gb of free storage";

// The members the web API reader reads; its parse keeps no others.
constexpr std::array<std::string_view, 9> kAPIMembers = {"status", "data", "result", "items", "mainline",
                                                         "type",   "url",  "title",  "desc"};

contracts::MainResult qwantRow(std::string title, std::string content, std::string url) {
  auto row = newResult("qwant", "general", "default.html");
  row.Title = std::move(title);
  row.Content = std::move(content);
  row.URL = std::move(url);
  return row;
}

// Gives an empty string for an address that does not parse, which isQwantInternalURL takes as "not
// internal".
std::string lowerHost(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return std::string();
  return text::ToLower(u->hostname());
}

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
// Trims in place to reuse the buffer. The view's offset is taken before the erase moves the
// characters, and its stored length stays usable afterwards: for "  ab " the erase removes 2
// characters, leaving "ab ", and the resize to 2 leaves "ab".
std::string trimmed(std::string&& s) {
  const std::string_view t = text::TrimSpace(s);
  s.erase(0, static_cast<std::size_t>(t.data() - s.data())).resize(t.size());
  return std::move(s);
}

namespace fields = quarn::json::fields;
using fields::objectAt;

}  // namespace

// Builds a language_REGION code: "de-at" gives "de_AT", a language without a region gets US, so
// "fr" gives "fr_US", and empty or "auto" gives "en_US". The result always holds an underscore,
// which searchWebLite uses to split off the language.
std::string qwantLocale(std::string_view language) {
  std::string_view lang = text::TrimSpace(language);
  if (lang.empty() || lang == "auto") return "en_US";
  std::string code(lang);
  std::replace(code.begin(), code.end(), '-', '_');
  // A view into code, so code must not change from here on.
  std::string_view whole = code;
  std::size_t cut = whole.find('_');
  std::string base = text::ToLower(whole.substr(0, cut));
  std::string region = "US";
  if (cut != std::string_view::npos) {
    std::string_view rest = text::TrimSpace(whole.substr(cut + 1));
    if (!rest.empty()) {
      region.assign(rest);
      // Raises ASCII letters only and leaves other bytes alone. Everything after the first
      // separator counts as region, so "zh-hant-tw" ends as "zh_HANT_TW".
      for (char& c : region) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  return base + "_" + region;
}

namespace {

// The text of a string value; "" for a missing value or another kind.
std::string_view stringView(const boost::json::value* v) {
  // The returned view points into the JSON value and is valid only as long as that value lives.
  if (!v || !v->is_string()) return {};
  return std::string_view(v->get_string());
}

}  // namespace

// Unlike stringView, returns a copy that can outlive the document; it is likewise empty for null,
// missing or non-string values.
std::string toString(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::string();
  return std::string(v->get_string());
}

std::string toString(const boost::json::value& v) { return toString(&v); }

// Lets callers loop the same way over a list and over a single object standing in its place. An
// array gives its elements in order, a lone object gives a list of one, and anything else gives an
// empty list. The pointers refer into v, so the document must outlive them.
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
  // The size test comes first because it keeps the index in the last test from going below zero.
  return host.size() > kOwnDomain.size() && host.ends_with(kOwnDomain) &&
         host[host.size() - kOwnDomain.size() - 1] == '.';
}

bool isKnownSponsoredURL(std::string_view address) {
  auto u = url::Parse(address);
  if (!u) return false;
  std::string host = text::ToLower(u->hostname());
  if (host == kSponsoredRedirectDomain || host == fmt::format("www.{}", kSponsoredRedirectDomain)) return true;
  // Searches the whole address, path and query included, not just the host.
  return text::ToLower(address).find("qwant-tool") != std::string::npos;
}

// The listed titles must match in full, so "Privacy" is navigation but "Privacy laws explained" is
// not. Only the storage offer is matched by its beginning.
bool isLikelyNavTitle(std::string_view title) {
  std::string t = text::ToLower(text::TrimSpace(title));
  if (std::find(kNavTitles.begin(), kNavTitles.end(), t) != kNavTitles.end()) return true;
  return startsWith(t, kNavTitlePrefix);
}

// Has three outcomes: an error when the body does not parse or is neither an object nor null,
// apiError when the status is not "success", and otherwise the rows, of which there may be none.
Result<QwantAPIParse> parseQwantWebAPI(std::string_view body) {
  auto parsed = quarn::json::fields::parseJsonBody(body, kAPIMembers, boost::json::parse_options{}.max_depth);
  if (!parsed) return std::unexpected(parsed.error());
  // doc and the views taken from it point into parsed, which has to stay alive until the rows are
  // filled.
  const boost::json::value& doc = parsed->value();
  QwantAPIParse out;
  if (doc.is_null()) {
    // Holds no status, like an object without keys.
    out.apiError = true;
    return out;
  }
  if (!doc.is_object()) return Fail("cannot read qwant answer: not a JSON object");
  const auto& top = doc.get_object();
  // A missing or non-string status reads as empty and so counts as an API error too.
  if (stringView(fields::find(top, "status")) != "success") {
    out.apiError = true;
    return out;
  }
  const auto* items = objectAt(objectAt(objectAt(&top, "data"), "result"), "items");
  // A successful answer without an items object is an empty result list, not an error.
  if (!items) return out;
  for (const auto* row : toSlice(fields::find(*items, "mainline"))) {
    if (!row->is_object()) continue;
    const auto& r = row->get_object();
    std::string_view type = stringView(fields::find(r, "type"));
    // A row without a type is read as a web row; one naming another type is skipped with all its
    // items.
    if (!type.empty() && type != "web") continue;
    // Hides the outer items inside this loop. The outer loop's list was already built from that
    // one, so the iteration is not affected.
    const auto items = toSlice(fields::find(r, "items"));
    out.results.reserve(out.results.size() + items.size());
    for (const auto* item : items) {
      if (!item->is_object()) continue;
      const auto& it = item->get_object();
      std::string_view url = stringView(fields::find(it, "url"));
      // Tested before the append so that no row without an address enters the results. Repeated
      // addresses are kept here, unlike in the lite passes.
      if (url.empty()) continue;
      auto& row = appendResult(out.results, "qwant", "general", "default.html");
      row.Title = stringView(fields::find(it, "title"));
      row.Content = stringView(fields::find(it, "desc"));
      row.URL = url;
    }
  }
  return out;
}

namespace {

// What the lite passes look for inside an element.
enum class LiteQuery { Tooltip, PartnerURL, PartnerURLLoose, TitleLink, Paragraph, Link, Span };

// The lite page as the full element tree with CSS selectors.
class FullLitePage {
 public:
  using Node = html::HTMLNode;

  static Result<FullLitePage> Parse(std::string_view page) {
    // The first seven entries must follow the order of LiteQuery, because first() uses the enum
    // value as index: TitleLink is 3 and picks "h2 a". A new query therefore goes before the two
    // page-wide selectors, which moves the indexes 7 and 8 used by articles() and blocks(), and
    // PlainLitePage needs a matching case and a larger matches_ array.
    std::array<std::string_view, 9> texts = {"span.tooltip",
                                             "span.url.partner",
                                             "span[class*='url'][class*='partner']",
                                             "h2 a",
                                             "p",
                                             "a[href]",
                                             "span",
                                             "section article",
                                             "article, li, div"};
    std::vector<html::HTMLSelector> compiled;
    for (auto t : texts) {
      auto sel = html::HTMLSelector::Compile(t);
      if (!sel) return std::unexpected(sel.error());
      compiled.push_back(std::move(*sel));
    }
    auto doc = html::HTMLDocument::Parse(page);
    if (!doc) return std::unexpected(doc.error());
    return FullLitePage(std::move(*doc), std::move(compiled));
  }

  std::vector<Node> articles() const { return doc_.root().select(selectors_[7]); }
  std::vector<Node> blocks() const { return doc_.root().select(selectors_[8]); }
  std::optional<Node> first(const Node& scope, LiteQuery q) const {
    return scope.first(selectors_[static_cast<std::size_t>(q)]);
  }
  std::optional<std::string> attr(const Node& node, std::string_view name) const { return node.attr(name); }
  std::string text(const Node& node, std::size_t limit) const { return node.text(limit); }

 private:
  FullLitePage(html::HTMLDocument doc, std::vector<html::HTMLSelector> selectors)
      : doc_(std::move(doc)), selectors_(std::move(selectors)) {}
  html::HTMLDocument doc_;
  std::vector<html::HTMLSelector> selectors_;  // in LiteQuery order, then the two page-wide ones
};

// The lite page as a plain tree, for markup that needs no repair; the same
// queries, answered from each query's matches in document order.
class PlainLitePage {
 public:
  using Node = html::PlainTree::Index;

  explicit PlainLitePage(html::PlainTree tree) : tree_(std::move(tree)) {}

  std::vector<Node> articles() const {
    return matching([&](Node i) { return tree_.is(i, "article") && hasAncestor(i, "section"); });
  }
  std::vector<Node> blocks() const {
    return matching([&](Node i) { return tree_.is(i, "article") || tree_.is(i, "li") || tree_.is(i, "div"); });
  }
  // Node indexes follow document order, so the descendants of scope are the indexes after scope up
  // to last(scope). With scope 10, last 14 and matches 4, 10, 12, 20, upper_bound steps past scope
  // itself to 12, which is returned. With matches 4 and 20 it lands on 20, beyond 14, so nothing
  // is found.
  std::optional<Node> first(Node scope, LiteQuery q) const {
    auto& found = matches_[static_cast<std::size_t>(q)];
    // The page is scanned once for each query that is used; later calls cost only a binary search,
    // however many blocks ask.
    if (!found) found = matching([&](Node i) { return matchesQuery(i, q); });
    auto it = std::upper_bound(found->begin(), found->end(), scope);
    if (it == found->end() || *it > tree_.last(scope)) return std::nullopt;
    return *it;
  }
  std::optional<std::string> attr(Node node, std::string_view name) const { return tree_.attr(node, name); }
  std::string text(Node node, std::size_t limit) const { return tree_.text(node, limit); }

 private:
  template <class Pred>
  std::vector<Node> matching(Pred pred) const {
    std::vector<Node> out;
    // Index 0 is left out here, and it is also where the parent walk in hasAncestor stops.
    for (Node i = 1; i < tree_.size(); ++i)
      if (pred(i)) out.push_back(i);
    return out;
  }
  bool hasAncestor(Node i, std::string_view name) const {
    for (Node p = tree_.parent(i); p != 0; p = tree_.parent(p))
      if (tree_.is(p, name)) return true;
    return false;
  }
  // Each case must accept the same elements as the selector at the same position in
  // FullLitePage::Parse; otherwise the rows would depend on which tree read the page.
  bool matchesQuery(Node i, LiteQuery q) const {
    switch (q) {
      case LiteQuery::Tooltip: return tree_.is(i, "span") && tree_.hasClass(i, "tooltip");
      case LiteQuery::PartnerURL:
        return tree_.is(i, "span") && tree_.hasClass(i, "url") && tree_.hasClass(i, "partner");
      case LiteQuery::PartnerURLLoose:
        return tree_.is(i, "span") && tree_.classContains(i, "url") && tree_.classContains(i, "partner");
      case LiteQuery::TitleLink: return tree_.is(i, "a") && hasAncestor(i, "h2");
      case LiteQuery::Paragraph: return tree_.is(i, "p");
      case LiteQuery::Link: return tree_.is(i, "a") && tree_.hasAttr(i, "href");
      case LiteQuery::Span: return tree_.is(i, "span");
    }
    return false;
  }

  html::PlainTree tree_;
  // One slot per LiteQuery value. An unset slot means not yet scanned, an empty list means scanned
  // without a match. The const method first() fills it without locking, so a page object belongs
  // to one thread at a time.
  mutable std::array<std::optional<std::vector<Node>>, 7> matches_;
};

// Reads element texts for one page within kLiteTextBudget; once the
// budget is spent every text reads as empty, so no further row is made.
template <class Page>
class TextReader {
 public:
  // Keeps a reference, so the page must outlive the reader.
  explicit TextReader(const Page& page) : page_(page) {}
  std::string text(const typename Page::Node& node) {
    // The smaller of the two limits applies: with 5000 bytes of budget left, a text is read up to
    // 5000 bytes, not 8192.
    std::string t = page_.text(node, std::min(kLiteTextLimit, budget_));
    // Charges the text before trimming. The budget is unsigned, so this relies on page_.text
    // returning no more than the limit it was given; a longer text would wrap it to a huge value.
    budget_ -= t.size();
    return trimmed(std::move(t));
  }
  // A missing element and a blank one both read as empty, which lets callers test once before
  // using a fallback.
  std::string textOfFirst(const typename Page::Node& scope, LiteQuery q) {
    auto found = page_.first(scope, q);
    return found ? text(*found) : std::string();
  }

 private:
  const Page& page_;
  std::size_t budget_ = kLiteTextBudget;
};

template <class Page>
std::vector<contracts::MainResult> litePasses(const Page& page) {
  std::vector<contracts::MainResult> results;
  // Exact address strings used by either pass; the first row to use an address keeps it.
  std::unordered_set<std::string> taken;
  TextReader reader(page);

  // Pass 1: the structured result articles, shown address as the link.
  const auto articles = page.articles();
  // Enough for both passes: the first adds at most one row per article, and the second adds only
  // while fewer than kLiteOtherLinksUpTo are held.
  results.reserve(articles.size() + kLiteOtherLinksUpTo);
  for (const auto& article : articles) {
    // Articles with a tooltip are dropped before any text is read, so they use none of the text
    // budget.
    if (page.first(article, LiteQuery::Tooltip)) continue;
    std::string address = reader.textOfFirst(article, LiteQuery::PartnerURL);
    if (address.empty()) address = reader.textOfFirst(article, LiteQuery::PartnerURLLoose);
    if (address.empty() || taken.contains(address)) continue;
    // Title and content may stay empty here; only the address is required, whereas the second pass
    // also insists on a title.
    std::string title = reader.textOfFirst(article, LiteQuery::TitleLink);
    std::string content = reader.textOfFirst(article, LiteQuery::Paragraph);
    // Stores a copy, and must come before the next line moves the address away.
    taken.insert(address);
    results.push_back(qwantRow(std::move(title), std::move(content), std::move(address)));
  }

  // Pass 2: any other outside link, until the page holds enough results.
  for (const auto& block : page.blocks()) {
    // Rows from the first pass count too: after 15 of them at most 5 are added here, and after 20
    // or more none. The first pass itself is not capped.
    if (results.size() >= kLiteOtherLinksUpTo) break;
    if (page.first(block, LiteQuery::Tooltip)) continue;
    // Matched as part of the class attribute, so "navbar" is skipped as well as "nav". A block
    // without a class passes.
    std::string cls = text::ToLower(page.attr(block, "class").value_or(std::string()));
    if (cls.find("nav") != std::string::npos || cls.find("footer") != std::string::npos) continue;
    // Only the first link of a block is considered. Blocks can nest, so a div and the li inside it
    // may offer the same link; the check against taken keeps that from giving two rows.
    auto link = page.first(block, LiteQuery::Link);
    if (!link) continue;
    std::string address = trimmed(page.attr(*link, "href").value_or(std::string()));
    if (address.empty() || address.front() == '/' || address.front() == '#') continue;
    // Also drops schemes such as mailto: and relative addresses that have no leading slash.
    if (!startsWith(address, "http://") && !startsWith(address, "https://")) continue;
    if (isKnownSponsoredURL(address) || isQwantInternalURL(address)) continue;
    // Checked before the title is read: every skip here gives the same
    // outcome, and the title's text is the costly part.
    if (taken.contains(address)) continue;
    std::string title = reader.text(*link);
    if (title.empty() || isLikelyNavTitle(title)) continue;
    // Recorded only after the title has passed, so an address first met under an empty or
    // navigation title can still be used by a later block with a proper one.
    taken.insert(address);
    std::string content = reader.textOfFirst(block, LiteQuery::Paragraph);
    if (content.empty()) content = reader.textOfFirst(block, LiteQuery::Span);
    results.push_back(qwantRow(std::move(title), std::move(content), std::move(address)));
  }
  return results;
}

}  // namespace

Result<std::vector<contracts::MainResult>> parseQwantLite(std::string_view page) {
  // Markup that needs no repair reads the same as a plain tree, far faster.
  if (auto plain = html::PlainTree::Parse(page)) return litePasses(PlainLitePage(std::move(*plain)));
  // Failing to build the plain tree is not reported; the full parser takes over, and only its
  // errors reach the caller.
  return parseQwantLiteFullTree(page);
}

// Reads the page with the CSS selector tree alone, without trying the plain tree first.
Result<std::vector<contracts::MainResult>> parseQwantLiteFullTree(std::string_view page) {
  auto full = FullLitePage::Parse(page);
  if (!full) return std::unexpected(full.error());
  return litePasses(*full);
}

namespace {

class QwantEngine final : public Adapter {
 public:
  explicit QwantEngine(const EngineEnv& env)
      : Adapter("qwant", env.client, kClientFirst),
        endpoints_(env.endpoints),
        category_(env.qwantCategory),
        resultsPerPage_(env.qwantResultsPerPage) {}

  // Not a coroutine: it hands back the awaitable of the mode's search.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    // Case and surrounding spaces do not matter, and an empty category means "web".
    std::string mode = text::ToLower(text::TrimSpace(category_));
    if (mode.empty()) mode = "web";
    if (mode == "web") {
      // Zero or a negative setting falls back to 10. The same count goes into the offset and the
      // request, which keeps the page steps in line with the page size.
      std::int64_t count = resultsPerPage_ > 0 ? resultsPerPage_ : 10;
      std::int64_t offset = pageOffset(req.Pageno, count);
      // The coroutine takes ctx and req by reference, so the caller must keep both, and this
      // engine, alive until the awaitable finishes.
      return searchWebAPI(ctx, req, count, offset);
    }
    // The lite page is asked by page number, so the configured results per page has no effect in
    // this mode.
    if (mode == "web-lite") return searchWebLite(ctx, req);
    // An unknown mode sends no request and yields an unresponsive response rather than an error.
    return answered(contracts::UnresponsiveResponse(req.Query, "qwant", "unknown_qwant_mode"));
  }

 private:
  // Shared by the request and by the status check on its answer, so both work from the same limits
  // and message prefix.
  inline static const StatusRule kAPIRule{http::SuccessStatus::Any2xx, kErrorDiscardLimit, kAPIBodyLimit,
                                          "qwant upstream error: "};

  // Building the request and reading the answer happen outside the
  // coroutine, whose frame lives as long as the transfer.
  boost::asio::awaitable<Result<contracts::SearchResponse>> searchWebAPI(const http::Context& ctx,
                                                                         const contracts::SearchRequest& req,
                                                                         std::int64_t count,
                                                                         std::int64_t offset) const {
    auto resp = co_await client().Do(webAPIRequest(req, count, offset), ctx);
    co_return webAPIAnswer(resp, req);
  }

  http::ClientRequest webAPIRequest(const contracts::SearchRequest& req, std::int64_t count,
                                    std::int64_t offset) const {
    url::Values params;
    params.add("q", req.Query);
    params.add("count", std::to_string(count));
    params.add("locale", qwantLocale(req.Language));
    params.add("safesearch", std::to_string(req.Safesearch));
    params.add("llm", "false");
    params.add("tgp", "3");
    params.add("offset", std::to_string(offset));
    // The configured base is joined as it stands, so a trailing slash in it would be doubled.
    auto get = newGet(endpoints_.qwant_api + "/v3/search/web?" + params.encode(), kAPIRule);
    get.header.set("User-Agent", userAgentCompatible());
    return get;
  }

  // The order of checks matters: transport failure, blocked, other bad status, cut body, then
  // parsing. A block and an API error become unresponsive responses that name the reason; the
  // other failures are returned as errors.
  static Result<contracts::SearchResponse> webAPIAnswer(const Result<http::ClientResponse>& resp,
                                                        const contracts::SearchRequest& req) {
    if (!resp) return std::unexpected(resp.error());
    // Must precede the general status check, which accepts only 2xx and would turn a 403 into a
    // plain error.
    if (resp->status == 403) return contracts::UnresponsiveResponse(req.Query, "qwant", "captcha_or_js_block");
    if (!statusAccepted(resp->status, kAPIRule)) return std::unexpected(statusError(resp->status, kAPIRule));
    // A cut answer is not the whole JSON value, even when its prefix parses.
    if (resp->truncated) {
      return std::unexpected(Error(fmt::format("qwant answer longer than {} bytes", kAPIBodyLimit)));
    }
    auto parsed = parseQwantWebAPI(resp->body);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->apiError) return contracts::UnresponsiveResponse(req.Query, "qwant", "api_error");
    auto out = contracts::EmptyResponse(req.Query);
    out.Results = contracts::List<contracts::MainResult>(std::move(parsed->results));
    return finishResponse(std::move(out));
  }

  boost::asio::awaitable<Result<contracts::SearchResponse>> searchWebLite(const http::Context& ctx,
                                                                          const contracts::SearchRequest& req) const {
    // Used in two forms: "de-AT" becomes "de_AT", sent as locale "de_at" and as l "de".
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

  // Held as a copy, so the engine does not depend on env for its endpoints after construction.
  config::EndpointsConfig endpoints_;
  std::string category_;
  int resultsPerPage_;
};

}  // namespace

// Callers get a const engine; its settings are fixed at construction and searches keep their state
// in their own coroutines.
std::shared_ptr<const Engine> NewQwantEngine(const EngineEnv& env) { return std::make_shared<QwantEngine>(env); }

}  // namespace quarn::engines::adapters
