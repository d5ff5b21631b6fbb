#include "internal/engines/adapters/google.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/google_organic.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

// The host Google redirects blocked clients to.
constexpr std::string_view kSorryHost = "sorry.google.com";

// Result pages are read up to this size: today's full pages run to about
// a megabyte, with their first result some 170 KB in. The classic block
// patterns read only the first kClassicPageLimit bytes of it, so a page
// of the classic shape gives the same rows however long it is.
constexpr std::size_t kPageLimit = 2u << 20;
constexpr std::size_t kClassicPageLimit = 131072;
constexpr std::size_t kErrorBodyLimit = 4096;
constexpr std::string_view kBlockedReason = "blocked by Google (CAPTCHA/sorry page)";

// The patterns delimit only on ASCII characters, so reading the page byte
// by byte finds the same matches as reading it as UTF-8, and a stray byte
// (such as the half character at the cut of a long page) reads as one
// character instead of stopping a match. What a match captures is made
// valid UTF-8 before it is used.
const RE2::Options& latin1() {
  static const RE2::Options opts = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }();
  return opts;
}

constexpr std::size_t npos = std::string_view::npos;

// What a hand-written matcher says about a match that starts at the first
// byte of `w`. The matchers follow the expressions' own rules (greedy runs
// tried longest first, lazy ones shortest first), so a Match is exactly the
// match the expression gives there. A matcher that would need to look past
// the end of `w` while more text follows (`whole` false) is Unsure.
enum class Attempt { Match, NoMatch, Unsure };
struct Hit {
  std::size_t end = 0, groupBegin = 0, groupEnd = 0;  // offsets into `w`
};
using Matcher = Attempt (*)(std::string_view w, bool whole, Hit& hit);

// The occurrences of a literal in a tag, from `from` on, handed out from
// the last to the first: the order in which a greedy run before the
// literal tries them. Tags hold one or two; a longer list is kept whole.
class Occurrences {
 public:
  Occurrences(std::string_view tag, std::string_view lit, std::size_t from) {
    for (std::size_t at = tag.find(lit, from); at != npos; at = tag.find(lit, at + 1)) {
      if (count_ < few_.size()) few_[count_] = at;
      else more_.push_back(at);
      ++count_;
    }
  }
  std::size_t previous() {
    if (count_ == 0) return npos;
    --count_;
    if (count_ < few_.size()) return few_[count_];
    std::size_t at = more_.back();
    more_.pop_back();
    return at;
  }

 private:
  std::array<std::size_t, 4> few_{};
  std::vector<std::size_t> more_;
  std::size_t count_ = 0;
};

// A miss that is final only when `w` runs to the end of the text.
Attempt miss(bool whole) { return whole ? Attempt::NoMatch : Attempt::Unsure; }

// The tag part `[^>]*class="[^"]*KEY[^"]*"[^>]*>` after a tag name ending
// at `nameEnd`. The greedy run before `class="` takes the last class
// attribute first; for each one whose value holds `key`, `rest` is given
// the position of the '>' that ends the tag and says whether the rest of
// the pattern matches from there.
template <class Rest>
Attempt classTag(std::string_view w, bool whole, std::size_t nameEnd, std::string_view key, Rest rest) {
  constexpr std::string_view kClass = "class=\"";
  std::size_t tagEnd = w.find('>', nameEnd);
  if (tagEnd == npos) return miss(whole);
  Occurrences classes(w.substr(0, tagEnd), kClass, nameEnd);
  while (true) {
    std::size_t cl = classes.previous();
    if (cl == npos) return Attempt::NoMatch;
    std::size_t value = cl + kClass.size();
    std::size_t quote = w.find('"', value);
    if (quote == npos) {
      if (!whole) return Attempt::Unsure;
      continue;
    }
    if (w.substr(value, quote - value).find(key) == npos) continue;
    std::size_t end = w.find('>', quote + 1);
    if (end == npos) {
      if (!whole) return Attempt::Unsure;
      continue;
    }
    Attempt a = rest(end);
    if (a != Attempt::NoMatch) return a;
  }
}

// <div[^>]*class="[^"]*MjjYud[^"]*"[^>]*>
Attempt matchBlockOpen(std::string_view w, bool whole, Hit& hit) {
  return classTag(w, whole, 4, "MjjYud", [&](std::size_t end) {
    hit.end = end + 1;
    return Attempt::Match;
  });
}

// <a[^>]+href="(/url\?q=[^"&]+)
Attempt matchResultLink(std::string_view w, bool whole, Hit& hit) {
  constexpr std::string_view kHref = "href=\"/url?q=";
  std::size_t tagEnd = w.find('>', 2);
  if (tagEnd == npos) {
    if (!whole) return Attempt::Unsure;
    tagEnd = w.size();
  }
  Occurrences hrefs(w.substr(0, tagEnd), kHref, 3);
  while (true) {
    std::size_t h = hrefs.previous();
    if (h == npos) return Attempt::NoMatch;
    std::size_t body = h + kHref.size();
    std::size_t end = text::findEither(w, '"', '&', body);
    if (end == npos) {
      if (!whole) return Attempt::Unsure;
      end = w.size();
    }
    if (end == body) continue;
    hit = {end, h + 6, end};
    return Attempt::Match;
  }
}

// <span[^>]*class="[^"]*qrStP[^"]*"[^>]*>([^<]+)</span>
Attempt matchTitleSpan(std::string_view w, bool whole, Hit& hit) {
  return classTag(w, whole, 5, "qrStP", [&](std::size_t end) {
    std::size_t text = end + 1;
    std::size_t lt = w.find('<', text);
    if (lt == npos) return miss(whole);
    if (lt == text) return Attempt::NoMatch;
    if (lt + 7 > w.size() && !whole) return Attempt::Unsure;
    if (w.compare(lt, 7, "</span>") != 0) return Attempt::NoMatch;
    hit = {lt + 7, text, lt};
    return Attempt::Match;
  });
}

// <a[^>]+role="link"[^>]*>([^<]+)<
Attempt matchTitleLink(std::string_view w, bool whole, Hit& hit) {
  std::size_t end = w.find('>', 2);
  if (end == npos) return miss(whole);
  if (end < 3 || w.substr(3, end - 3).find("role=\"link\"") == npos) return Attempt::NoMatch;
  std::size_t lt = w.find('<', end + 1);
  if (lt == npos) return miss(whole);
  if (lt == end + 1) return Attempt::NoMatch;
  hit = {lt + 1, end + 1, lt};
  return Attempt::Match;
}

// <div[^>]+data-sncf="1"[^>]*>(.*?)</div>   ("." stops at a line feed)
Attempt matchSnippet(std::string_view w, bool whole, Hit& hit) {
  std::size_t end = w.find('>', 4);
  if (end == npos) return miss(whole);
  if (end < 5 || w.substr(5, end - 5).find("data-sncf=\"1\"") == npos) return Attempt::NoMatch;
  std::size_t close = w.find("</div>", end + 1);
  std::size_t lineEnd = w.substr(0, close == npos ? w.size() : close).find('\n', end + 1);
  if (lineEnd != npos) return Attempt::NoMatch;
  if (close == npos) return miss(whole);
  hit = {close + 6, end + 1, close};
  return Attempt::Match;
}

// (?s)<div[^>]*class="[^"]*ouy7Mc[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>
Attempt matchSuggestion(std::string_view w, bool whole, Hit& hit) {
  return classTag(w, whole, 4, "ouy7Mc", [&](std::size_t end) {
    // The lazy run tries each later "<a" in turn.
    for (std::size_t from = end + 1;;) {
      std::size_t a = w.find("<a", from);
      if (a == npos) return miss(whole);
      std::size_t tagEnd = w.find('>', a + 2);
      if (tagEnd == npos) return miss(whole);
      std::size_t lt = w.find('<', tagEnd + 1);
      if (lt == npos) return miss(whole);
      if (lt > tagEnd + 1) {
        if (lt + 4 > w.size() && !whole) return Attempt::Unsure;
        if (w.compare(lt, 4, "</a>") == 0) {
          hit = {lt + 4, tagEnd + 1, lt};
          return Attempt::Match;
        }
      }
      from = a + 1;
    }
  });
}

// One of the page's patterns, with what every one of its matches holds:
// the literal it starts with and a key literal inside it, and where before
// the key its start can lie. The page is skimmed for the key, and only a
// start literal near it is tried, by the hand-written matcher and, where
// that is unsure or finds nothing, by the expression; so the matches are
// exactly those a plain left-to-right search with the expression finds.
struct Pattern {
  RE2 re;
  std::string_view start;
  text::Literal key;
  // Where the key sits: in a tag with no '>' between the match's start and
  // the key (TagRun), or in a quoted attribute value, with no '"' between
  // the value's opening quote and the key and no '>' before that quote
  // (QuotedValue).
  enum class KeyIn { TagRun, QuotedValue } keyIn;
  Matcher matcher;
  bool hasGroup;
};

const Pattern& blockOpen() {
  static const Pattern p{RE2(R"re(<div[^>]*class="[^"]*MjjYud[^"]*"[^>]*>)re", latin1()),
                         "<div",
                         {"MjjYud", 3},
                         Pattern::KeyIn::QuotedValue,
                         matchBlockOpen,
                         false};
  return p;
}
const Pattern& resultLink() {
  static const Pattern p{RE2(R"re(<a[^>]+href="(/url\?q=[^"&]+))re", latin1()),
                         "<a",
                         {"href=\"/url?q=", 11},
                         Pattern::KeyIn::TagRun,
                         matchResultLink,
                         true};
  return p;
}
const Pattern& titleSpan() {
  static const Pattern p{RE2(R"re(<span[^>]*class="[^"]*qrStP[^"]*"[^>]*>([^<]+)</span>)re", latin1()),
                         "<span",
                         {"qrStP", 2},
                         Pattern::KeyIn::QuotedValue,
                         matchTitleSpan,
                         true};
  return p;
}
const Pattern& titleLink() {
  static const Pattern p{RE2(R"re(<a[^>]+role="link"[^>]*>([^<]+)<)re", latin1()),
                         "<a",
                         {"role=\"link\"", 9},
                         Pattern::KeyIn::TagRun,
                         matchTitleLink,
                         true};
  return p;
}
const Pattern& snippetDiv() {
  static const Pattern p{RE2(R"re(<div[^>]+data-sncf="1"[^>]*>(.*?)</div>)re", latin1()),
                         "<div",
                         {"data-sncf=\"1\"", 4},
                         Pattern::KeyIn::TagRun,
                         matchSnippet,
                         true};
  return p;
}
const Pattern& suggestion() {
  static const Pattern p{RE2(R"re((?s)<div[^>]*class="[^"]*ouy7Mc[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>)re", latin1()),
                         "<div",
                         {"ouy7Mc", 4},
                         Pattern::KeyIn::QuotedValue,
                         matchSuggestion,
                         true};
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// How much text a hand-written matcher is shown; matches are far shorter.
constexpr std::size_t kMatchWindow = 16384;

// The position of the last `c` in `s`, or npos.
std::size_t lastOf(std::string_view s, char c) {
  const void* hit = s.empty() ? nullptr : memrchr(s.data(), c, s.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : npos;
}

struct Found {
  std::size_t begin = 0, end = 0;
  std::string_view group;  // group 1, if the pattern has one
};

// The match the expression finds at `match` in `text`, with its group.
Found fromExpression(const Pattern& p, std::string_view text, const re2::StringPiece& match) {
  Found f;
  f.begin = static_cast<std::size_t>(match.data() - text.data());
  f.end = f.begin + match.size();
  re2::StringPiece g[2];
  if (p.hasGroup && p.re.Match(match, 0, match.size(), RE2::ANCHOR_BOTH, g, 2)) f.group = view(g[1]);
  return f;
}

// The leftmost match of `p` in `text` that starts at or after `pos`.
//
// Positions before `settled` are known not to start a match. For the next
// key occurrence k, a match holding it starts after the last '>' before k
// (before the quote opening k's value, for QuotedValue), and later keys
// only move that bound forward; so the first start literal between that
// bound and k is the first place a match can start. The matcher tries it;
// where it finds nothing there, the expression searches on from the next
// byte. Without a start literal, no match starts before k. Every step
// looks only at text between `settled` and k, and a search with the
// expression runs from where it starts to the match it finds, so a whole
// walk over the page stays linear.
bool findNext(const Pattern& p, std::string_view text, std::size_t pos, Found& out) {
  std::size_t settled = pos;
  while (settled < text.size()) {
    std::size_t k = p.key.find(text, settled);
    if (k == npos) return false;
    std::string_view before = text.substr(settled, k - settled);
    if (p.keyIn == Pattern::KeyIn::QuotedValue) {
      std::size_t quote = lastOf(before, '"');
      before = before.substr(0, quote == npos ? 0 : quote);
    }
    std::size_t gt = lastOf(before, '>');
    std::size_t from = gt == npos ? settled : settled + gt + 1;
    std::size_t candidate = text.substr(0, k).find(p.start, from);
    if (candidate == npos) {
      settled = k + 1;
      continue;
    }

    std::string_view w = text.substr(candidate, kMatchWindow);
    Hit hit;
    Attempt a = p.matcher(w, candidate + w.size() == text.size(), hit);
    if (a == Attempt::Match) {
      out.begin = candidate;
      out.end = candidate + hit.end;
      out.group = w.substr(hit.groupBegin, hit.groupEnd - hit.groupBegin);
      return true;
    }
    re2::StringPiece m;
    if (a == Attempt::Unsure && p.re.Match(piece(text), candidate, text.size(), RE2::ANCHOR_START, &m, 1)) {
      out = fromExpression(p, text, m);
      return true;
    }
    if (!p.re.Match(piece(text), candidate + 1, text.size(), RE2::UNANCHORED, &m, 1)) return false;
    out = fromExpression(p, text, m);
    return true;
  }
  return false;
}

// Group 1 of the first match of `p` in `text`, if any.
bool firstGroup(const Pattern& p, std::string_view text, std::string_view& out) {
  Found f;
  if (!findNext(p, text, 0, f)) return false;
  out = f.group;
  return true;
}

// `s` with every byte that is not valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string s) { return text::isUTF8(s) ? std::move(s) : text::ToValidUTF8(s); }

// html::stripTags, passing text that holds no tag and no entity straight to the
// trim (the rest of html::stripTags leaves such text unchanged).
std::string stripTagsOf(std::string_view s) {
  if (text::findEither(s, '<', '&', 0) != npos) return html::stripTags(s);
  return std::string(text::TrimSpace(s));
}

class GoogleEngine final : public Adapter {
 public:
  explicit GoogleEngine(const EngineEnv& env) : Adapter("google", env.client), base_(env.endpoints.google) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    // Key order is part of the request Google sees; hl and lr hold only
    // letters and hyphens after request parsing, so they go in unescaped.
    std::string target = fmt::format("{}/search?q={}&filter=0&start={}&hl={}&lr={}&safe={}", base_,
                                     url::QueryEscape(req.Query), pageOffset(req.Pageno, 10), googleHL(req.Language),
                                     googleUILanguage(req.Language), googleSafeSearchLevel(req.Safesearch));
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kPageLimit, "google error: "};
    auto get = newGet(std::move(target), rule);
    get.header.set("User-Agent", googleUserAgent());
    get.header.set("Accept", "*/*");
    get.cookies.emplace_back("CONSENT", "YES+");

    auto resp = co_await client().Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // The block page may answer 200 or 429; either way it is a block, and
    // so are the interstitials that stand in for the results.
    if (detectGoogleSorry(resp->final_url))
      co_return contracts::UnresponsiveResponse(req.Query, "google", kBlockedReason);
    if (!statusAccepted(resp->status, rule)) {
      if (detectGoogleInterstitial(resp->final_url, resp->body))
        co_return contracts::UnresponsiveResponse(req.Query, "google", kBlockedReason);
      co_return std::unexpected(statusError(resp->status, rule));
    }

    std::string_view page = resp->body;
    std::string_view classic = page.substr(0, kClassicPageLimit);
    auto out = contracts::EmptyResponse(req.Query);
    out.Results = parseGoogleResults(classic, req.Query);
    out.Suggestions = extractGoogleSuggestions(classic);
    if (out.Results.empty()) out.Results = parseGoogleOrganicResults(page);
    if (out.Results.empty() && detectGoogleInterstitial(resp->final_url, page))
      co_return contracts::UnresponsiveResponse(req.Query, "google", kBlockedReason);
    co_return finishResponse(std::move(out));
  }

 private:
  std::string base_;
};

}  // namespace

const std::string& googleUserAgent() {
  static const std::string ua = fmt::format("Quarn/0.1 (compatible; +{})", kProjectHomePage);
  return ua;
}

std::string googleHL(std::string_view language) {
  std::string lang = text::ToLower(text::TrimSpace(language));
  if (lang.empty() || lang == "auto") return "en";
  return lang;
}

std::string googleUILanguage(std::string_view language) {
  std::string first = text::ToLower(language.substr(0, language.find('-')));
  if (first.empty() || first == "auto") return {};
  return "lang_" + first;
}

std::string googleSafeSearchLevel(int level) {
  switch (level) {
    case 0: return "off";
    case 2: return "high";
    default: return "medium";
  }
}

bool detectGoogleSorry(std::string_view finalURL) {
  auto u = url::Parse(finalURL);
  if (!u) return false;
  if (text::ToLowerASCII(u->hostname()) == kSorryHost) return true;
  return u->path().starts_with("/sorry");
}

std::vector<contracts::MainResult> parseGoogleResults(std::string_view page, std::string_view query) {
  // A block's content ends where the next block's opening tag begins, so
  // the nested divs of one result (link, title, snippet) stay together.
  struct Span {
    std::size_t start, end;
  };
  std::vector<Span> opens;
  Found f;
  for (std::size_t pos = 0; pos < page.size() && findNext(blockOpen(), page, pos, f);) {
    pos = f.end;
    opens.push_back({f.begin, f.end});
  }

  std::vector<contracts::MainResult> rows;
  const std::size_t n = opens.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t end = i + 1 < n ? opens[i + 1].start : page.size();
    std::string_view block = page.substr(opens[i].end, end - opens[i].end);

    std::string_view link;
    if (!firstGroup(resultLink(), block, link)) continue;
    std::string_view raw = link.substr(std::string_view("/url?q=").size());
    auto decoded = url::QueryUnescape(raw);
    std::string target = decoded ? std::move(*decoded) : std::string(raw);
    if (target.compare(0, 4, "http") != 0) continue;

    std::string_view titleText;
    std::string title;
    if (firstGroup(titleSpan(), block, titleText) || firstGroup(titleLink(), block, titleText))
      title = validUTF8(stripTagsOf(titleText));
    else title = std::string(query);

    auto row = newResult("google", "general", "default.html");
    row.Title = std::move(title);
    row.Content = extractGoogleSnippet(block);
    row.URL = validUTF8(std::move(target));
    row.Score = static_cast<double>(n - i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string extractGoogleSnippet(std::string_view block) {
  std::string out;
  Found f;
  for (std::size_t pos = 0; pos < block.size() && findNext(snippetDiv(), block, pos, f);) {
    pos = f.end;
    std::string part = validUTF8(stripTagsOf(f.group));
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::vector<std::string> extractGoogleSuggestions(std::string_view page) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  Found f;
  for (std::size_t pos = 0; pos < page.size() && findNext(suggestion(), page, pos, f);) {
    pos = f.end;
    std::string s = validUTF8(std::string(text::TrimSpace(stripTagsOf(f.group))));
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<const Engine> NewGoogleEngine(const EngineEnv& env) { return std::make_shared<GoogleEngine>(env); }

}  // namespace quarn::engines::adapters
