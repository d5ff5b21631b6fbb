/*
 * Fetches a Brave result page and reads it with forward scans in place of a regular expression
 * engine. SearchQuery builds the request, awaits the reply and passes the same body to two
 * independent readers, one for rows and one for suggestions. The row reader cuts the page into
 * blocks, then runs the title, snippet and favicon matchers on each block that gets that far.
 * Blocks and spans are views or offsets into the page, so the body must stay alive until their
 * text is copied into the results.
 */
#include "internal/engines/adapters/brave.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/scan.h"
#include "internal/platform/text/tag_pattern.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::size_t kPageLimit = 131072;
constexpr std::size_t kErrorDiscardLimit = 4096;
// Turns a page number into the offset parameter: page 1 gives 0, page 2 gives 20, page 3 gives 40.
constexpr std::int64_t kPageSize = 20;

using text::MarkupFinders;
constexpr std::size_t npos = std::string_view::npos;

// A match's groups as (begin, end) places in its text.
struct Span {
  std::size_t begin = 0, end = 0;
  // The places mean something just in the text they were measured in: a span found in a block must
  // be read against that block, not against the page.
  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

// The result blocks of a page in order, read as the pattern
//   (?s)<div[^>]+data-type="web"[^>]*>.*?</div>\s*<div[^>]+data-type="(?:web|news)"
// reads them, searched from the end of the previous match: each block's
// content runs from its opening tag to the first "</div>" that the
// opening of a web or news block follows, and the match goes on into that
// opening, up to its last data-type of the two.
class BlockReader {
 public:
  explicit BlockReader(std::string_view page) : page_(page), f_(page), ends_(page, "</div>", Follower{page}) {}

  std::vector<std::string_view> blocks() {
    std::vector<std::string_view> out;
    text::TagStarts starts(page_, "<div", kWeb, 0);
    for (std::size_t s = starts.next(); s != npos; s = starts.next()) {
      // The place returned is the tag's closing ">", so the content starts one byte after it.
      std::size_t gt = text::tagHolding(page_, s, "<div", kWeb, f_);
      if (gt == npos) continue;
      // No later start can end where this one cannot.
      std::size_t close = ends_.find(gt + 1);
      if (close == npos) break;
      out.push_back(page_.substr(gt + 1, close - gt - 1));
      // The search resumes inside the follower's opening tag, past its "<div", so that follower
      // cannot start a block itself. Of four web blocks in a row, the first and third are
      // returned. matchEnd cannot give npos here, because ends_ accepted this place by the same
      // test.
      starts = text::TagStarts(page_, "<div", kWeb, Follower{page_}.matchEnd(close));
    }
    return out;
  }

 private:
  static constexpr std::string_view kWeb = "data-type=\"web\"";

  // </div>\s*<div[^>]+data-type="(?:web|news)" at a "</div>".
  struct Follower {
    std::string_view page;
    bool operator()(std::size_t close) const { return matchEnd(close) != npos; }
    // Where the match ends: after the last data-type of the two in the
    // opening tag (the greedy [^>]+ before it); npos when none is there.
    std::size_t matchEnd(std::size_t close) const {
      // Six is the length of "</div>". The bytes skipped next are those that \s covers in RE2,
      // which leaves out the vertical tab.
      std::size_t at = close + 6;
      while (at < page.size() && (page[at] == ' ' || page[at] == '\t' || page[at] == '\n' || page[at] == '\f' ||
                                  page[at] == '\r'))
        ++at;
      if (page.substr(at, 4) != "<div") return npos;
      // The pattern asks for no ">" after the data-type, so a follower tag cut off by the end of
      // the page still counts.
      std::size_t gt = page.find('>', at + 4);
      std::string_view tag = page.substr(0, gt == npos ? page.size() : gt);
      std::size_t end = npos;
      // The search starts at at + 5, not at + 4, because [^>]+ needs at least one byte after
      // "<div"; "<divdata-type=" therefore fails. Later finds overwrite end, which keeps the last
      // one as the greedy pattern does.
      for (std::size_t k = tag.find("data-type=\"", at + 5); k != npos; k = tag.find("data-type=\"", k + 1)) {
        std::string_view value = tag.substr(k + 11);
        // The key with its opening quote is 11 bytes, so the match ends after 11 + 4 = 15 bytes
        // for web" and 11 + 5 = 16 for news".
        if (value.starts_with("web\"")) end = k + 15;
        else if (value.starts_with("news\"")) end = k + 16;
      }
      return end;
    }
  };

  std::string_view page_;
  MarkupFinders f_;
  text::AnchorFinder<Follower> ends_;
};

// <a[^>]+class="result-title"[^>]+href="([^"]+)"[^>]*>([^<]+)</a>, first
// match in the block: the link and the title.
bool titleLink(std::string_view block, Span& link, Span& title) {
  static constexpr std::string_view kClass = "class=\"result-title\"";
  MarkupFinders f(block);
  text::TagStarts starts(block, "<a", kClass, 0);
  for (std::size_t s = starts.next(); s != npos; s = starts.next()) {
    std::size_t gt = f.tagEnd.find(s + 2);
    // With no ">" left in the block, no later "<a" can close either, so the search ends here.
    if (gt == npos) return false;
    std::size_t cls = block.substr(0, gt).find(kClass, s + 3);
    if (cls == npos) continue;
    // Any class before the link does; the last link that lets the rest
    // match is taken (greedy [^>]+).
    for (std::size_t h : text::placesLastFirst(block, "href=\"", cls + kClass.size() + 1, gt)) {
      std::size_t quote = f.quote.find(h + 6);
      if (quote == npos || quote == h + 6) continue;
      std::size_t open = f.tagEnd.find(quote + 1);
      if (open == npos) continue;
      std::size_t lt = f.tagStart.find(open + 1);
      // The title must be non-empty plain text directly before "</a>", so a link with a tag inside
      // its title is passed over.
      if (lt == npos || lt == open + 1 || block.substr(lt, 4) != "</a>") continue;
      link = {h + 6, quote};
      title = {open + 1, lt};
      return true;
    }
  }
  return false;
}

// (?s)OPEN[^>]+class="[^"]*WORD[^"]*"[^>]*>(.*?)CLOSE, first match: the
// content.
bool classedContent(std::string_view block, std::string_view open, std::string_view word, std::string_view close,
                    Span& content) {
  MarkupFinders f(block);
  text::LiteralFinder closes(block, close);
  text::TagStarts starts(block, open, "class=\"", 0);
  for (std::size_t s = starts.next(); s != npos; s = starts.next()) {
    if (text::quotedValueHolding(block, s, open, "class=\"", word, f, [&](std::size_t, std::size_t end) {
          // end is the quote that closes the class value, so a ">" inside the value is not
          // mistaken for the end of the tag. content is written just when the closing tag is found
          // too.
          std::size_t gt = f.tagEnd.find(end + 1);
          std::size_t to = gt == npos ? npos : closes.find(gt + 1);
          if (to == npos) return false;
          content = {gt + 1, to};
          return true;
        }))
      return true;
  }
  return false;
}

// (?s)<div[^>]+class="snippet"[^>]*>(.*?)</div>, first match: the content.
bool snippetDiv(std::string_view block, Span& content) {
  static constexpr std::string_view kClass = "class=\"snippet\"";
  MarkupFinders f(block);
  text::LiteralFinder closes(block, "</div>");
  text::TagStarts starts(block, "<div", kClass, 0);
  for (std::size_t s = starts.next(); s != npos; s = starts.next()) {
    std::size_t gt = text::tagHolding(block, s, "<div", kClass, f);
    if (gt == npos) continue;
    std::size_t to = closes.find(gt + 1);
    // No "</div>" after this tag means none after a later one, so trying further starts would be
    // useless.
    if (to == npos) return false;
    content = {gt + 1, to};
    return true;
  }
  return false;
}

class BraveEngine final : public Adapter {
 public:
  explicit BraveEngine(const EngineEnv& env) : Adapter("brave", env.client), endpoints_(env.endpoints) {}

  // The coroutine holds ctx and req by reference and reads req.Query again after the await, so
  // both must outlive it.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    std::int64_t offset = pageOffset(req.Pageno, kPageSize);
    // The same rule goes to newGet and to fetch. Any status other than 200 is an error, so a 201
    // ends as "brave error: status 201".
    StatusRule rule{http::SuccessStatus::Only200, kErrorDiscardLimit, kPageLimit, "brave error: "};
    auto get = newGet(endpoints_.brave + "/search?q=" + url::QueryEscape(req.Query) +
                          "&offset=" + std::to_string(offset) + "&source=web",
                      rule);
    get.header.set("User-Agent", std::string(kBraveBrowserUserAgent));
    get.header.set("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
    get.header.set("Accept-Language", "en-US,en;q=0.9");

    auto resp = co_await fetch(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());

    // The response echoes the query as given, not in the escaped form sent in the address.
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
  // The reader is a temporary, but the blocks it returns are views into page and stay valid after
  // it is gone.
  for (std::string_view block : BlockReader(page).blocks()) {
    Span link, title;
    if (!titleLink(block, link, title)) continue;
    std::string address(link.in(block));
    // Addresses are compared as written in the page, with "&amp;" left undecoded. A block skipped
    // here adds nothing to the set.
    if (address.rfind("http", 0) != 0 || taken.contains(address)) continue;
    taken.insert(address);
    auto row = newResult("brave", "general", "");
    row.Title = html::stripTags(title.in(block));
    row.URL = std::move(address);
    row.Content = extractBraveSnippet(block);
    row.Thumbnail = extractBraveFavicon(block);
    row.Score = 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string extractBraveSnippet(std::string_view block) {
  // One span serves three attempts. Each attempt looks at the first match of its kind, and if that
  // strips to nothing the next kind is tried, not a second element of the same kind. A blank
  // snippet div followed by a span holding "from <b>span</b>" gives "from span".
  Span content;
  if (snippetDiv(block, content))
    if (std::string text = html::stripTags(content.in(block)); !text.empty()) return text;
  // As in the pattern, "<p" is a prefix and not a whole tag name, so a "<param" tag with this
  // class matches too.
  if (classedContent(block, "<p", "description", "</p>", content))
    if (std::string text = html::stripTags(content.in(block)); !text.empty()) return text;
  if (classedContent(block, "<span", "snippet", "</span>", content))
    if (std::string text = html::stripTags(content.in(block)); !text.empty()) return text;
  return std::string();
}

// <img[^>]+class="[^"]*favicon[^"]*"[^>]+src="([^"]+)", first match.
std::string extractBraveFavicon(std::string_view block) {
  MarkupFinders f(block);
  Span src;
  auto srcAfter = [&](std::size_t, std::size_t classEnd) {
    // The pattern needs no ">" after the address, so an unclosed tag is searched to the end of the
    // block. Starting at classEnd + 2 demands one byte between the class's closing quote and src.
    // The last non-empty src wins.
    std::size_t gt = f.tagEnd.find(classEnd + 1);
    for (std::size_t at : text::placesLastFirst(block, "src=\"", classEnd + 2, gt == npos ? block.size() : gt)) {
      std::size_t quote = f.quote.find(at + 5);
      if (quote == npos || quote == at + 5) continue;
      src = {at + 5, quote};
      return true;
    }
    return false;
  };
  text::TagStarts starts(block, "<img", "class=\"", 0);
  for (std::size_t s = starts.next(); s != npos; s = starts.next())
    if (text::quotedValueHolding(block, s, "<img", "class=\"", "favicon", f, srcAfter)) return std::string(src.in(block));
  return std::string();
}

// (?s)<li[^>]+class="[^"]*suggestion[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>,
// every match from the end of the previous one.
std::vector<std::string> extractBraveSuggestions(std::string_view page) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  MarkupFinders f(page);
  // <a[^>]*>([^<]+)</a> at an "<a".
  auto linkText = [&](std::size_t a, Span& text) {
    std::size_t gt = f.tagEnd.find(a + 2);
    std::size_t lt = gt == npos ? npos : f.tagStart.find(gt + 1);
    if (lt == npos || lt == gt + 1 || page.substr(lt, 4) != "</a>") return false;
    text = {gt + 1, lt};
    return true;
  };
  // Skips anchors that linkText refuses, such as empty links or links with tags inside. Nothing
  // stops the search at "</li>", so an item without a usable link takes the next one further down
  // the page.
  text::AnchorFinder links(page, "<a", [&](std::size_t a) {
    Span ignored;
    return linkText(a, ignored);
  });
  Span text;
  auto linkAfter = [&](std::size_t, std::size_t classEnd) {
    std::size_t gt = f.tagEnd.find(classEnd + 1);
    std::size_t a = gt == npos ? npos : links.find(gt + 1);
    // The finder's own check throws its span away, so linkText runs once more to record the text.
    return a != npos && linkText(a, text);
  };
  text::TagStarts starts(page, "<li", "class=\"", 0);
  for (std::size_t s = starts.next(); s != npos; s = starts.next()) {
    if (!text::quotedValueHolding(page, s, "<li", "class=\"", "suggestion", f, linkAfter)) continue;
    // Continues after the four bytes of "</a>". This comes before the test for empty and repeated
    // texts, so a dropped suggestion uses up its part of the page as well.
    starts = text::TagStarts(page, "<li", "class=\"", text.end + 4);
    std::string s2 = html::stripTags(text.in(page));
    if (s2.empty() || seen.contains(s2)) continue;
    seen.insert(s2);
    out.push_back(std::move(s2));
  }
  return out;
}

std::shared_ptr<const Engine> NewBraveEngine(const EngineEnv& env) { return std::make_shared<BraveEngine>(env); }

}  // namespace quarn::engines::adapters
