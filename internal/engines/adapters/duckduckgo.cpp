#include "internal/engines/adapters/duckduckgo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The lite page's answer carries no limit of its own; real pages are a few
// tens of kilobytes.
constexpr std::size_t kPageLimit = 1u << 20;
constexpr std::size_t kErrorBodyLimit = 4096;

constexpr std::string_view kResultLink = "class='result-link'";
constexpr std::string_view kResultSnippet = "class='result-snippet'";
// Links through the site's redirector carry the target in "uddg=".
constexpr std::string_view kRedirectPath = "duckduckgo.com/l/";
constexpr std::size_t kSnippetWindow = 2000;

constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kRegions = {{
    {"en", "us-en"},
    {"de", "de-de"},
    {"fr", "fr-fr"},
    {"es", "es-es"},
    {"pt", "br-pt"},
    {"ru", "ru-ru"},
    {"ja", "jp-jp"},
    {"zh", "cn-zh"},
    {"ko", "kr-kr"},
    {"it", "it-it"},
    {"nl", "nl-nl"},
    {"pl", "pl-pl"},
}};

// The first occurrence of a needle at or after a position, for positions
// that mostly grow: an answer is reused while it is still ahead of the
// position asked about, so a whole left-to-right scan costs one pass over
// the text however often it asks. Any order of positions gives correct
// answers.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(text::Literal::of(needle)) {}

  std::size_t find(std::size_t pos) {
    if (asked_ != npos && pos >= asked_ && (found_ == npos || found_ >= pos)) return found_;
    asked_ = pos;
    found_ = needle_.find(hay_, pos);
    return found_;
  }

 private:
  std::string_view hay_;
  text::Literal needle_;
  std::size_t asked_ = npos;
  std::size_t found_ = npos;
};

// Where each of a set of patterns first occurs in a text, found in one
// pass (Aho-Corasick). Terminal nodes already reported are skipped through
// compressed links, so the pass stays linear however the patterns nest.
// Between matches the scan jumps from one occurrence of the patterns'
// common prefix (such as "https://") to the next.
class FirstOccurrences {
 public:
  explicit FirstOccurrences(const std::vector<std::string_view>& patterns) : patterns_(patterns) {
    std::size_t bytes = 1;
    for (std::string_view p : patterns) bytes += p.size();
    for (auto* v : {&firstChild_, &nextSibling_, &fail_, &dict_}) v->reserve(bytes);
    byte_.reserve(bytes);
    terminal_.reserve(bytes);
    addNode();
    terminalOf_.reserve(patterns.size());
    for (std::string_view p : patterns) terminalOf_.push_back(insert(p));
    link();
    std::size_t common = patterns.empty() ? 0 : patterns.front().size();
    for (std::string_view p : patterns) {
      common = std::min(common, p.size());
      for (std::size_t i = 0; i < common; ++i)
        if (p[i] != patterns.front()[i]) common = i;
    }
    prefix_ = text::Literal::of(patterns.empty() ? std::string_view()
                                                 : patterns.front().substr(0, std::min<std::size_t>(common, 8)));
  }

  // Start positions of the first occurrence of each pattern, npos when absent.
  std::vector<std::size_t> scan(std::string_view text) const {
    const std::size_t nodes = byte_.size();
    std::vector<std::size_t> firstEnd(nodes, npos);
    std::vector<int> jump(nodes);
    for (std::size_t v = 0; v < nodes; ++v) jump[v] = static_cast<int>(v);
    std::size_t pending = 0;
    for (std::size_t v = 0; v < nodes; ++v) pending += terminal_[v];

    // The next node on v's dictionary chain (v included) not yet reported.
    auto unreported = [&](int v) {
      int r = v;
      while (r > 0 && jump[r] != r) r = jump[r];
      while (v > 0 && jump[v] != v) {
        int next = jump[v];
        jump[v] = r;
        v = next;
      }
      return r;
    };

    int state = 0;
    for (std::size_t i = 0; i < text.size() && pending > 0; ++i) {
      if (state == 0) {
        // Every pattern begins with the prefix, so none starts before its
        // next occurrence.
        if (!prefix_.text.empty()) i = prefix_.find(text, i);
        while (i < text.size() && rootNext_[static_cast<unsigned char>(text[i])] < 0) ++i;
        if (i >= text.size()) break;
      }
      auto c = static_cast<unsigned char>(text[i]);
      int next;
      while ((next = child(state, c)) < 0 && state != 0) state = fail_[state];
      state = next < 0 ? 0 : next;
      for (int t = unreported(terminal_[state] ? state : dict_[state]); t > 0; t = unreported(dict_[t])) {
        firstEnd[t] = i;
        jump[t] = dict_[t];
        --pending;
      }
    }

    std::vector<std::size_t> starts;
    starts.reserve(patterns_.size());
    for (std::size_t k = 0; k < patterns_.size(); ++k) {
      std::size_t end = firstEnd[terminalOf_[k]];
      starts.push_back(end == npos ? npos : end + 1 - patterns_[k].size());
    }
    return starts;
  }

 private:
  // The trie lives in parallel arrays, children as sibling lists (most
  // nodes of URL patterns have one child); the root's are a table.
  int addNode() {
    byte_.push_back(0);
    firstChild_.push_back(-1);
    nextSibling_.push_back(-1);
    fail_.push_back(0);
    dict_.push_back(0);
    terminal_.push_back(0);
    return static_cast<int>(byte_.size()) - 1;
  }

  int child(int v, unsigned char c) const {
    if (v == 0) return rootNext_[c];
    for (int k = firstChild_[v]; k >= 0; k = nextSibling_[k])
      if (byte_[k] == c) return k;
    return -1;
  }

  int insert(std::string_view p) {
    int v = 0;
    for (char ch : p) {
      auto c = static_cast<unsigned char>(ch);
      int to = child(v, c);
      if (to < 0) {
        to = addNode();
        byte_[to] = c;
        nextSibling_[to] = firstChild_[v];
        firstChild_[v] = to;
        if (v == 0) rootNext_[c] = to;
      }
      v = to;
    }
    terminal_[v] = 1;
    return v;
  }

  void link() {
    std::vector<int> queue;
    for (int k = firstChild_[0]; k >= 0; k = nextSibling_[k]) queue.push_back(k);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      int v = queue[head];
      for (int to = firstChild_[v]; to >= 0; to = nextSibling_[to]) {
        int f = fail_[v];
        int g;
        while ((g = child(f, byte_[to])) < 0 && f != 0) f = fail_[f];
        int fail = g < 0 ? 0 : g;
        fail_[to] = fail;
        dict_[to] = terminal_[fail] ? fail : dict_[fail];
        queue.push_back(to);
      }
    }
  }

  const std::vector<std::string_view>& patterns_;
  std::vector<unsigned char> byte_;
  std::vector<int> firstChild_, nextSibling_, fail_, dict_;
  std::vector<char> terminal_;
  std::vector<int> terminalOf_;
  std::array<int, 256> rootNext_ = [] {
    std::array<int, 256> a;
    a.fill(-1);
    return a;
  }();
  text::Literal prefix_;
};

// Where each pattern first occurs in `text`, for patterns that share a
// prefix of some length (links all begin with "http"): only the places
// where that prefix occurs are looked at, and at each one a binary search
// among the sorted patterns finds the longest that occurs there; the
// shorter ones that do are the prefixes of it that are patterns, linked
// to one another beforehand. Gives up (nullopt) when the patterns share
// too short a prefix, or when comparing would cost more than a few passes
// over the text, as it can for patterns built to resemble the text.
std::optional<std::vector<std::size_t>> firstOccurrencesAtPrefix(std::string_view text,
                                                                 const std::vector<std::string_view>& patterns) {
  const std::size_t k = patterns.size();
  std::size_t common = patterns.front().size();
  for (std::string_view p : patterns) {
    common = std::min(common, p.size());
    for (std::size_t i = 0; i < common; ++i)
      if (p[i] != patterns.front()[i]) common = i;
  }
  if (common < 4) return std::nullopt;
  const text::Literal prefix = text::Literal::of(patterns.front().substr(0, std::min<std::size_t>(common, 16)));

  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return patterns[a] < patterns[b]; });
  // up[r]: the rank of the longest pattern that is a proper prefix of the
  // pattern of rank r, or -1; then, as patterns are found, the next rank
  // on that chain still to be found.
  std::vector<std::ptrdiff_t> up(k, -1);
  std::vector<std::size_t> stack;
  for (std::size_t r = 0; r < k; ++r) {
    std::string_view p = patterns[order[r]];
    while (!stack.empty() && !p.starts_with(patterns[order[stack.back()]])) stack.pop_back();
    if (!stack.empty()) up[r] = static_cast<std::ptrdiff_t>(stack.back());
    stack.push_back(r);
  }
  std::vector<char> found(k, 0);
  std::vector<std::size_t> first(k, npos);
  std::size_t pending = k;

  std::size_t budget = 4 * text.size() + 65536;
  auto lcp = [&](std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size()), i = 0;
    while (i < n && a[i] == b[i]) ++i;
    budget -= std::min(budget, i + 1);
    return i;
  };
  // The next rank on r's chain (r included) not yet found, with the
  // chain shortened on the way.
  auto unfound = [&](std::ptrdiff_t r) {
    std::ptrdiff_t top = r;
    while (top >= 0 && found[static_cast<std::size_t>(top)]) top = up[static_cast<std::size_t>(top)];
    while (r >= 0 && r != top) {
      std::ptrdiff_t next = up[static_cast<std::size_t>(r)];
      up[static_cast<std::size_t>(r)] = top;
      r = next;
    }
    return top;
  };

  for (std::size_t j = prefix.find(text, 0); j != npos && pending > 0; j = prefix.find(text, j + 1)) {
    std::string_view rest = text.substr(j);
    // The last rank whose pattern is not greater than `rest`.
    std::size_t lo = 0, hi = k;
    std::size_t match = 0;  // common length with the pattern of rank lo - 1
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      std::string_view p = patterns[order[mid]];
      std::size_t l = lcp(p, rest);
      bool notGreater =
          l == p.size() || (l < rest.size() && static_cast<unsigned char>(p[l]) < static_cast<unsigned char>(rest[l]));
      if (notGreater) {
        lo = mid + 1;
        match = l;
      } else {
        hi = mid;
      }
    }
    if (budget == 0) return std::nullopt;
    if (lo == 0) continue;
    // Every pattern that occurs at j is a prefix of the one of rank lo - 1
    // no longer than what it has in common with the text here.
    std::ptrdiff_t r = static_cast<std::ptrdiff_t>(lo - 1);
    while (r >= 0 && patterns[order[static_cast<std::size_t>(r)]].size() > match) r = up[static_cast<std::size_t>(r)];
    for (r = unfound(r); r >= 0; r = unfound(up[static_cast<std::size_t>(r)])) {
      found[static_cast<std::size_t>(r)] = 1;
      first[order[static_cast<std::size_t>(r)]] = j;
      --pending;
    }
  }
  return first;
}

// html::stripHTML, a run of text at a time instead of a character at a time:
// outside a tag everything up to the next bracket is kept (stray bytes
// turned into U+FFFD), inside one everything up to the next '>' dropped.
std::string stripMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bracket = text::findEither(s, '<', '>', i);
    std::string_view run = s.substr(i, bracket == npos ? npos : bracket - i);
    if (text::isUTF8(run)) out.append(run);
    else out.append(text::ToValidUTF8(run));
    if (bracket == npos) break;
    i = bracket + 1;
    if (s[bracket] == '<') {
      std::size_t close = s.find('>', i);
      if (close == npos) break;
      i = close + 1;
    }
  }
  return std::string(text::TrimSpace(out));
}

// html::htmlUnescape, with text that holds no entity returned as it is.
std::string unescapeEntities(std::string s) { return s.find('&') == npos ? std::move(s) : html::htmlUnescape(s); }

// Turns a redirect link into its target: the "uddg=" value up to the next
// '&', decoded as a query component. Anything else, and a value that does
// not decode, stays as it is.
std::string unwrapRedirect(std::string_view link) {
  if (link.find(kRedirectPath) == npos && link.find("uddg=") == npos) return std::string(link);
  std::size_t at = link.find("uddg=");
  if (at == npos) return std::string(link);
  std::string_view value = link.substr(at + 5);
  value = value.substr(0, value.find('&'));
  auto decoded = url::QueryUnescape(value);
  return decoded ? std::move(*decoded) : std::string(link);
}

std::string snippetNear(std::string_view page, std::size_t pos) {
  if (pos == npos) return {};
  std::string_view window = page.substr(pos, kSnippetWindow);
  static const text::Literal snippetClass = text::Literal::of(kResultSnippet);
  std::size_t cls = snippetClass.find(window, 0);
  if (cls == npos) return {};
  std::size_t gt = window.find('>', cls);
  if (gt == npos) return {};
  std::size_t end = window.find("</td>", gt);
  if (end == npos) return {};
  return stripMarkup(window.substr(gt + 1, end - gt - 1));
}

class DuckDuckGoEngine final : public Adapter {
 public:
  explicit DuckDuckGoEngine(const EngineEnv& env)
      : Adapter("duckduckgo", env.client), base_(env.endpoints.duckduckgo_lite) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    // The lite page is always asked for its first page of results.
    std::string target = base_ + "/lite/?q=" + url::QueryEscape(req.Query) + "&kl=" + duckduckgoRegion(req.Language);
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kPageLimit, "duckduckgo upstream error: "};
    auto get = newGet(std::move(target), rule);
    get.header.set("User-Agent", userAgentCompatible());

    auto resp = co_await fetch(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());

    auto out = contracts::EmptyResponse(req.Query);
    out.Results = parseDuckDuckGoHTML(resp->body);
    co_return finishResponse(std::move(out));
  }

 private:
  std::string base_;
};

}  // namespace

std::string duckduckgoRegion(std::string_view language) {
  std::string lang = text::ToLower(text::TrimSpace(language));
  if (lang.empty() || lang == "auto") return "us-en";
  std::string_view code = std::string_view(lang).substr(0, lang.find('-'));
  for (const auto& [l, region] : kRegions)
    if (l == code) return std::string(region);
  return "wt-wt";
}

std::vector<parsedResult> extractDuckDuckGoLinks(std::string_view page) {
  // Every search below looks for the first occurrence after a position
  // that only grows, so each needle is scanned for once across the page.
  ForwardFinder marker(page, kResultLink);
  ForwardFinder hrefDouble(page, "href=\"");
  ForwardFinder hrefSingle(page, "href='");
  ForwardFinder doubleQuote(page, "\"");
  ForwardFinder singleQuote(page, "'");
  ForwardFinder tagEnd(page, ">");
  ForwardFinder anchorEnd(page, "</a>");

  std::vector<parsedResult> links;
  // The href value met last and what it came to. Markers without an href
  // of their own find the same value as the marker before them; it is
  // worked out once and given to one link only, which keeps the work and
  // the output linear in the page size.
  std::size_t lastValue = npos;
  std::string lastLink;
  bool lastTaken = false;

  std::size_t cursor = 0;
  while (true) {
    std::size_t block = marker.find(cursor);
    if (block == npos) break;
    std::size_t skip = block + 1;

    // The href rule: a double-quoted value anywhere after the marker, else
    // a single-quoted one; it ends at the first double quote, else the
    // first single quote, else the end of the page.
    std::size_t start = npos;
    if (std::size_t h = hrefDouble.find(block); h != npos) start = h + 6;
    else if (std::size_t s = hrefSingle.find(block); s != npos) start = s + 6;
    if (start == npos) {
      cursor = skip;
      continue;
    }
    if (start != lastValue) {
      std::size_t end = doubleQuote.find(start);
      if (end == npos) end = singleQuote.find(start);
      if (end == npos) end = page.size();
      lastValue = start;
      lastLink = unwrapRedirect(page.substr(start, end - start));
      lastTaken = false;
    }
    if (lastTaken || lastLink.empty() || lastLink.front() == '/') {
      cursor = skip;
      continue;
    }

    std::size_t gt = tagEnd.find(block);
    if (gt == npos) {
      cursor = skip;
      continue;
    }
    std::size_t close = anchorEnd.find(gt + 1);
    if (close == npos) {
      cursor = skip;
      continue;
    }
    std::string title = unescapeEntities(stripMarkup(page.substr(gt + 1, close - gt - 1)));
    if (!title.empty()) {
      links.push_back({lastLink, std::move(title)});
      lastTaken = true;
    }
    cursor = close;
  }
  return links;
}

std::vector<contracts::MainResult> parseDuckDuckGoHTML(std::string_view page) {
  std::vector<parsedResult> links = extractDuckDuckGoLinks(page);
  const std::size_t n = links.size();

  // First where each link appears as it is; then, for those that do not,
  // where its escaped form (as inside a redirect link) does. Each step is
  // one pass over the page for all the links together.
  std::vector<std::size_t> position(n, npos);
  auto locate = [&](const std::vector<std::string>& forms, const std::vector<std::size_t>& which) {
    std::vector<std::string_view> patterns;
    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::size_t> slotOf;
    for (std::size_t i : which) {
      auto [it, fresh] = slot.try_emplace(forms[i], patterns.size());
      if (fresh) patterns.push_back(forms[i]);
      slotOf.push_back(it->second);
    }
    if (patterns.empty()) return;
    auto quick = firstOccurrencesAtPrefix(page, patterns);
    auto first = quick ? std::move(*quick) : FirstOccurrences(patterns).scan(page);
    for (std::size_t k = 0; k < which.size(); ++k) position[which[k]] = first[slotOf[k]];
  };
  std::vector<std::string> plain;
  plain.reserve(n);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < n; ++i) {
    plain.push_back(links[i].href);
    all.push_back(i);
  }
  locate(plain, all);
  std::vector<std::string> escaped(n);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (position[i] == npos) {
      escaped[i] = url::QueryEscape(links[i].href);
      missing.push_back(i);
    }
  locate(escaped, missing);

  std::vector<contracts::MainResult> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto row = newResult("duckduckgo", "general", "default.html");
    row.Title = std::move(links[i].title);
    row.Content = snippetNear(page, position[i]);
    row.URL = std::move(links[i].href);
    row.Score = static_cast<double>(n - i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const Engine> NewDuckDuckGoEngine(const EngineEnv& env) {
  return std::make_shared<DuckDuckGoEngine>(env);
}

}  // namespace quarn::engines::adapters
