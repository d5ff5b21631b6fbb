#include "internal/engines/adapters/brave.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/scan.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::size_t kPageLimit = 131072;
constexpr std::size_t kErrorDiscardLimit = 4096;
constexpr std::int64_t kPageSize = 20;

// Byte-wise matching: the patterns are ASCII, and a stray byte that is not
// UTF-8 must still match "." and "[^>]" instead of ending a block early.
RE2::Options byteOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

std::string_view view(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

// The first match of `re` in `text` from `from` on, the one an unanchored
// search finds, for a pattern whose every match starts with `open` and
// holds `key` in its opening tag: tried anchored only where such a tag
// starts, so the matcher never runs over the text between them.
bool firstTagMatch(std::string_view text, std::size_t from, const RE2& re, std::string_view open, std::string_view key,
                   re2::StringPiece* groups, int n) {
  re2::StringPiece piece(text.data(), text.size());
  text::TagStarts starts(text, open, key, from);
  for (std::size_t s = starts.next(); s != std::string_view::npos; s = starts.next())
    if (re.Match(piece, s, text.size(), RE2::ANCHOR_START, groups, n)) return true;
  return false;
}

// A result block: a web block's opening tag, its content up to the first
// "</div>" that the opening of a web or news block follows, and that
// opening up to its data-type attribute.
const RE2& blockPattern() {
  static const RE2 re(R"re((?s)<div[^>]+data-type="web"[^>]*>.*?</div>\s*<div[^>]+data-type="(?:web|news)")re",
                      byteOptions());
  return re;
}

// What ends a block's content, tried at each "</div>" inside a match.
const RE2& blockEndPattern() {
  static const RE2 re(R"re(</div>\s*<div[^>]+data-type="(?:web|news)")re", byteOptions());
  return re;
}

// The content of each block in page order, as the block pattern's lazy
// group would capture it. Only the bounds of a whole match are searched
// for (the fast path of the matcher); the content is then cut out by hand:
// it starts after the opening tag's '>' (no '>' can occur inside the tag)
// and ends at the first "</div>" from which the end of a block matches.
std::vector<std::string_view> braveBlocks(std::string_view page) {
  std::vector<std::string_view> blocks;
  re2::StringPiece text(page.data(), page.size());
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && firstTagMatch(page, pos, blockPattern(), "<div", "data-type=\"web\"", &match, 1)) {
    std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    std::size_t end = start + match.size();
    std::size_t contentStart = page.find('>', start) + 1;
    for (std::size_t close = page.find("</div>", contentStart); close < end; close = page.find("</div>", close + 1)) {
      if (blockEndPattern().Match(text, close, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
        blocks.push_back(page.substr(contentStart, close - contentStart));
        break;
      }
    }
    pos = end;
  }
  return blocks;
}

const RE2& titlePattern() {
  static const RE2 re(R"re(<a[^>]+class="result-title"[^>]+href="([^"]+)"[^>]*>([^<]+)</a>)re", byteOptions());
  return re;
}

const RE2& faviconPattern() {
  static const RE2 re(R"re(<img[^>]+class="[^"]*favicon[^"]*"[^>]+src="([^"]+)")re", byteOptions());
  return re;
}

const RE2& suggestionPattern() {
  static const RE2 re(R"re((?s)<li[^>]+class="[^"]*suggestion[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>)re", byteOptions());
  return re;
}

class BraveEngine final : public Adapter {
 public:
  explicit BraveEngine(const EngineEnv& env) : Adapter("brave", env.client), endpoints_(env.endpoints) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    std::int64_t offset = pageOffset(req.Pageno, kPageSize);
    StatusRule rule{http::SuccessStatus::Only200, kErrorDiscardLimit, kPageLimit, "brave error: "};
    auto get = newGet(endpoints_.brave + "/search?q=" + url::QueryEscape(req.Query) +
                          "&offset=" + std::to_string(offset) + "&source=web",
                      rule);
    get.header.set("User-Agent", std::string(kBraveBrowserUserAgent));
    get.header.set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    get.header.set("Accept-Language", "en-US,en;q=0.9");

    auto resp = co_await fetch(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());

    auto out = contracts::EmptyResponse(req.Query);
    for (auto& row : parseBraveResults(resp->body)) out.Results.push_back(std::move(row));
    for (auto& s : extractBraveSuggestions(resp->body)) out.Suggestions.push_back(std::move(s));
    co_return finishResponse(std::move(out));
  }

 private:
  config::EndpointsConfig endpoints_;
};

}  // namespace

std::vector<contracts::MainResult> parseBraveResults(std::string_view page) {
  std::vector<contracts::MainResult> rows;
  std::unordered_set<std::string> taken;
  for (std::string_view blockText : braveBlocks(page)) {
    re2::StringPiece block(blockText.data(), blockText.size());
    re2::StringPiece groups[3];
    if (!firstTagMatch(blockText, 0, titlePattern(), "<a", "class=\"result-title\"", groups, 3)) continue;
    re2::StringPiece link = groups[1], title = groups[2];
    std::string address(view(link));
    if (address.rfind("http", 0) != 0 || taken.contains(address)) continue;
    taken.insert(address);
    auto row = newResult("brave", "general", "");
    row.Title = html::stripTags(view(title));
    row.URL = std::move(address);
    row.Content = extractBraveSnippet(view(block));
    row.Thumbnail = extractBraveFavicon(view(block));
    row.Score = 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string extractBraveSnippet(std::string_view block) {
  static const RE2 snippetDiv(R"re((?s)<div[^>]+class="snippet"[^>]*>(.*?)</div>)re", byteOptions());
  static const RE2 descriptionP(R"re((?s)<p[^>]+class="[^"]*description[^"]*"[^>]*>(.*?)</p>)re", byteOptions());
  static const RE2 snippetSpan(R"re((?s)<span[^>]+class="[^"]*snippet[^"]*"[^>]*>(.*?)</span>)re", byteOptions());
  struct Tried {
    const RE2* re;
    std::string_view open, key;
  };
  for (const Tried& t : {Tried{&snippetDiv, "<div", "class=\"snippet\""}, Tried{&descriptionP, "<p", "class=\""},
                         Tried{&snippetSpan, "<span", "class=\""}}) {
    re2::StringPiece groups[2];
    if (!firstTagMatch(block, 0, *t.re, t.open, t.key, groups, 2)) continue;
    std::string text = html::stripTags(view(groups[1]));
    if (!text.empty()) return text;
  }
  return std::string();
}

std::string extractBraveFavicon(std::string_view block) {
  re2::StringPiece groups[2];
  if (!firstTagMatch(block, 0, faviconPattern(), "<img", "class=\"", groups, 2)) return std::string();
  return std::string(view(groups[1]));
}

std::vector<std::string> extractBraveSuggestions(std::string_view page) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece groups[2];
  for (std::size_t pos = 0; firstTagMatch(page, pos, suggestionPattern(), "<li", "class=\"", groups, 2);) {
    pos = static_cast<std::size_t>(groups[0].data() + groups[0].size() - page.data());
    std::string s = html::stripTags(view(groups[1]));
    if (s.empty() || seen.contains(s)) continue;
    seen.insert(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<const Engine> NewBraveEngine(const EngineEnv& env) { return std::make_shared<BraveEngine>(env); }

}  // namespace quarn::engines::adapters
