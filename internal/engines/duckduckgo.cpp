#include "internal/engines/duckduckgo.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "internal/engines/engine_factories.h"
#include "internal/engines/html_text.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// The lite page's answer carries no limit of its own; real pages are a few
// tens of kilobytes.
constexpr std::size_t kPageLimit = 2u << 20;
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
  ForwardFinder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}

  std::size_t find(std::size_t pos) {
    if (asked_ != npos && pos >= asked_ && (found_ == npos || found_ >= pos)) return found_;
    asked_ = pos;
    found_ = hay_.find(needle_, pos);
    return found_;
  }

 private:
  std::string_view hay_;
  std::string_view needle_;
  std::size_t asked_ = npos;
  std::size_t found_ = npos;
};

// Where each of a set of patterns first occurs in a text, found in one
// pass (Aho-Corasick). Terminal nodes already reported are skipped through
// compressed links, so the pass stays linear however the patterns nest.
class FirstOccurrences {
 public:
  explicit FirstOccurrences(const std::vector<std::string_view>& patterns) {
    nodes_.emplace_back();
    terminal_.reserve(patterns.size());
    for (std::string_view p : patterns) terminal_.push_back(insert(p));
    link();
  }

  // Start positions of the first occurrence of each pattern, npos when absent.
  std::vector<std::size_t> scan(std::string_view text, const std::vector<std::string_view>& patterns) {
    std::vector<std::size_t> firstEnd(nodes_.size(), npos);
    std::vector<int> jump(nodes_.size());
    for (std::size_t v = 0; v < nodes_.size(); ++v) jump[v] = static_cast<int>(v);
    std::size_t pending = 0;
    for (std::size_t v = 0; v < nodes_.size(); ++v) pending += nodes_[v].terminal ? 1 : 0;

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
    const char* data = text.data();
    for (std::size_t i = 0; i < text.size() && pending > 0; ++i) {
      if (state == 0) {
        // Most of a page starts no pattern: skip to the next byte that does.
        i = skipToStart(text, i);
        if (i >= text.size()) break;
      }
      auto c = static_cast<unsigned char>(data[i]);
      int next;
      while ((next = child(state, c)) < 0 && state != 0) state = nodes_[state].fail;
      state = next < 0 ? 0 : next;
      for (int t = unreported(nodes_[state].terminal ? state : nodes_[state].dict); t > 0;
           t = unreported(nodes_[t].dict)) {
        firstEnd[t] = i;
        jump[t] = nodes_[t].dict;
        --pending;
      }
    }

    std::vector<std::size_t> starts;
    starts.reserve(patterns.size());
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      std::size_t end = firstEnd[terminal_[k]];
      starts.push_back(end == npos ? npos : end + 1 - patterns[k].size());
    }
    return starts;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> next;
    int fail = 0;
    int dict = 0;  // nearest terminal proper suffix; 0 for none
    bool terminal = false;
  };

  int child(int v, unsigned char c) const {
    for (const auto& [b, to] : nodes_[v].next)
      if (b == c) return to;
    return -1;
  }

  int insert(std::string_view p) {
    int v = 0;
    for (char ch : p) {
      auto c = static_cast<unsigned char>(ch);
      int to = child(v, c);
      if (to < 0) {
        to = static_cast<int>(nodes_.size());
        nodes_[v].next.emplace_back(c, to);
        nodes_.emplace_back();
      }
      v = to;
    }
    nodes_[v].terminal = true;
    return v;
  }

  void link() {
    std::vector<int> queue;
    for (const auto& [c, to] : nodes_[0].next) {
      starts_[c] = true;
      queue.push_back(to);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      int v = queue[head];
      for (const auto& [c, to] : nodes_[v].next) {
        int f = nodes_[v].fail;
        int g;
        while ((g = child(f, c)) < 0 && f != 0) f = nodes_[f].fail;
        int fail = g < 0 ? 0 : g;
        nodes_[to].fail = fail;
        nodes_[to].dict = nodes_[fail].terminal ? fail : nodes_[fail].dict;
        queue.push_back(to);
      }
    }
    for (int b = 0; b < 256; ++b)
      if (starts_[b]) {
        ++startCount_;
        startByte_ = static_cast<char>(b);
      }
  }

  std::size_t skipToStart(std::string_view text, std::size_t i) const {
    if (startCount_ == 1) {
      const void* hit = std::memchr(text.data() + i, startByte_, text.size() - i);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    }
    while (i < text.size() && !starts_[static_cast<unsigned char>(text[i])]) ++i;
    return i;
  }

  std::vector<Node> nodes_;
  std::vector<int> terminal_;
  std::array<bool, 256> starts_{};
  int startCount_ = 0;
  char startByte_ = 0;
};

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
  std::size_t cls = window.find(kResultSnippet);
  if (cls == npos) return {};
  std::size_t gt = window.find('>', cls);
  if (gt == npos) return {};
  std::size_t end = window.find("</td>", gt);
  if (end == npos) return {};
  return stripHTML(window.substr(gt + 1, end - gt - 1));
}

class DuckDuckGoEngine final : public Engine {
 public:
  explicit DuckDuckGoEngine(const EngineEnv& env) : client_(env.client), base_(env.endpoints.duckduckgo_lite) {}

  std::string Name() const override { return "duckduckgo"; }

  boost::asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req) const override {
    if (blankQuery(req)) co_return emptyResponse(req.Query);
    if (!client_) co_return std::unexpected(Error("duckduckgo engine not initialized"));

    // The lite page is always asked for its first page of results.
    std::string target =
        base_ + "/lite/?q=" + url::QueryEscape(req.Query) + "&kl=" + duckduckgoRegion(req.Language);
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kPageLimit, "duckduckgo upstream error: "};
    auto get = newGet(std::move(target), rule);
    get.header.set("User-Agent", userAgentCompatible());

    auto resp = co_await fetchChecked(*client_, std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());

    auto out = emptyResponse(req.Query);
    out.Results = parseDuckDuckGoHTML(resp->body);
    co_return finishResponse(std::move(out));
  }

 private:
  std::shared_ptr<const http::Client> client_;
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
    if (std::size_t h = hrefDouble.find(block); h != npos)
      start = h + 6;
    else if (std::size_t s = hrefSingle.find(block); s != npos)
      start = s + 6;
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
    std::string title = htmlUnescape(stripHTML(page.substr(gt + 1, close - gt - 1)));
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

  // Each link is looked up as it is and escaped as inside a redirect link;
  // all lookups share one pass over the page.
  std::vector<std::string> escaped;
  escaped.reserve(links.size());
  for (const auto& l : links) escaped.push_back(url::QueryEscape(l.href));
  std::vector<std::string_view> patterns;
  std::unordered_map<std::string_view, std::size_t> index;
  auto slot = [&](std::string_view p) {
    auto [it, fresh] = index.try_emplace(p, patterns.size());
    if (fresh) patterns.push_back(p);
    return it->second;
  };
  std::vector<std::pair<std::size_t, std::size_t>> slots;
  slots.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) slots.emplace_back(slot(links[i].href), slot(escaped[i]));
  std::vector<std::size_t> first;
  if (!patterns.empty()) first = FirstOccurrences(patterns).scan(page, patterns);

  std::vector<contracts::MainResult> rows;
  rows.reserve(links.size());
  const std::size_t n = links.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t pos = first[slots[i].first];
    if (pos == npos) pos = first[slots[i].second];
    auto row = newResult("duckduckgo", "general", "default.html");
    row.Title = std::move(links[i].title);
    row.Content = snippetNear(page, pos);
    row.URL = std::move(links[i].href);
    row.Score = static_cast<double>(n - i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const Engine> NewDuckDuckGoEngine(const EngineEnv& env) {
  return std::make_shared<DuckDuckGoEngine>(env);
}

}  // namespace quarn::engines
