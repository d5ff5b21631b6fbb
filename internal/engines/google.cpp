#include "internal/engines/google.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "internal/engines/engine_factories.h"
#include "internal/engines/html_text.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::engines {
namespace {

// The host Google redirects blocked clients to.
constexpr std::string_view kSorryHost = "sorry.google.com";

// Result pages are read up to this size; the results sit well before it.
constexpr std::size_t kPageLimit = 131072;
constexpr std::size_t kErrorBodyLimit = 4096;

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

const RE2& blockOpenRe() {
  static const RE2 re(R"re(<div[^>]*class="[^"]*MjjYud[^"]*"[^>]*>)re", latin1());
  return re;
}
const RE2& linkRe() {
  static const RE2 re(R"re(<a[^>]+href="(/url\?q=[^"&]+))re", latin1());
  return re;
}
const RE2& titleSpanRe() {
  static const RE2 re(R"re(<span[^>]*class="[^"]*qrStP[^"]*"[^>]*>([^<]+)</span>)re", latin1());
  return re;
}
const RE2& titleLinkRe() {
  static const RE2 re(R"re(<a[^>]+role="link"[^>]*>([^<]+)<)re", latin1());
  return re;
}
const RE2& snippetRe() {
  static const RE2 re(R"re(<div[^>]+data-sncf="1"[^>]*>(.*?)</div>)re", latin1());
  return re;
}
const RE2& suggestionRe() {
  static const RE2 re(R"re((?s)<div[^>]*class="[^"]*ouy7Mc[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>)re", latin1());
  return re;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }
std::string_view view(const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); }

// Finds the leftmost match of `re` in `text` at or after `pos`. `groups`
// receives group 0 (the whole match) and then the pattern's groups.
bool findAt(const RE2& re, std::string_view text, std::size_t pos, re2::StringPiece* groups, int ngroups) {
  return re.Match(piece(text), pos, text.size(), RE2::UNANCHORED, groups, ngroups);
}

// Group 1 of the first match of `re` in `text`, if any.
bool firstGroup(const RE2& re, std::string_view text, std::string_view& out) {
  re2::StringPiece m[2];
  if (!findAt(re, text, 0, m, 2)) return false;
  out = view(m[1]);
  return true;
}

std::string validUTF8(std::string s) { return text::IsValidUTF8(s) ? std::move(s) : text::ToValidUTF8(s); }

std::int64_t resultOffset(std::int64_t pageno) {
  if (pageno <= 1) return 0;
  if (pageno - 1 > std::numeric_limits<std::int64_t>::max() / 10) return std::numeric_limits<std::int64_t>::max();
  return (pageno - 1) * 10;
}

class GoogleEngine final : public Engine {
 public:
  explicit GoogleEngine(const EngineEnv& env) : client_(env.client), base_(env.endpoints.google) {}

  std::string Name() const override { return "google"; }

  boost::asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req) const override {
    if (blankQuery(req)) co_return emptyResponse(req.Query);
    if (!client_) co_return std::unexpected(Error("google engine not initialized"));

    // Key order is part of the request Google sees; hl and lr hold only
    // letters and hyphens after request parsing, so they go in unescaped.
    std::string target = fmt::format("{}/search?q={}&filter=0&start={}&hl={}&lr={}&safe={}", base_,
                                     url::QueryEscape(req.Query), resultOffset(req.Pageno), googleHL(req.Language),
                                     googleUILanguage(req.Language), googleSafeSearchLevel(req.Safesearch));
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kPageLimit, "google error: "};
    auto get = newGet(std::move(target), rule);
    get.header.set("User-Agent", googleUserAgent());
    get.header.set("Accept", "*/*");
    get.cookies.emplace_back("CONSENT", "YES+");

    auto resp = co_await client_->Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // The block page may answer 200 or 429; either way it is a block.
    if (detectGoogleSorry(resp->final_url))
      co_return softFailure(req.Query, "google", "blocked by Google (CAPTCHA/sorry page)");
    if (!statusAccepted(resp->status, rule)) co_return std::unexpected(statusError(resp->status, rule));

    auto out = emptyResponse(req.Query);
    out.Results = parseGoogleResults(resp->body, req.Query);
    out.Suggestions = extractGoogleSuggestions(resp->body);
    co_return finishResponse(std::move(out));
  }

 private:
  std::shared_ptr<const http::Client> client_;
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
    case 0:
      return "off";
    case 2:
      return "high";
    default:
      return "medium";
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
  re2::StringPiece m[1];
  for (std::size_t pos = 0; pos < page.size() && findAt(blockOpenRe(), page, pos, m, 1);) {
    std::size_t start = static_cast<std::size_t>(m[0].data() - page.data());
    pos = start + m[0].size();
    opens.push_back({start, pos});
  }

  std::vector<contracts::MainResult> rows;
  const std::size_t n = opens.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t end = i + 1 < n ? opens[i + 1].start : page.size();
    std::string_view block = page.substr(opens[i].end, end - opens[i].end);

    std::string_view link;
    if (!firstGroup(linkRe(), block, link)) continue;
    std::string_view raw = link.substr(std::string_view("/url?q=").size());
    auto decoded = url::QueryUnescape(raw);
    std::string target = decoded ? std::move(*decoded) : std::string(raw);
    if (target.compare(0, 4, "http") != 0) continue;

    std::string_view titleText;
    std::string title;
    if (firstGroup(titleSpanRe(), block, titleText) || firstGroup(titleLinkRe(), block, titleText))
      title = validUTF8(stripTags(titleText));
    else
      title = std::string(query);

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
  re2::StringPiece m[2];
  for (std::size_t pos = 0; pos < block.size() && findAt(snippetRe(), block, pos, m, 2);) {
    pos = static_cast<std::size_t>(m[0].data() - block.data()) + m[0].size();
    std::string part = validUTF8(stripTags(view(m[1])));
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::vector<std::string> extractGoogleSuggestions(std::string_view page) {  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece m[2];
  for (std::size_t pos = 0; pos < page.size() && findAt(suggestionRe(), page, pos, m, 2);) {
    pos = static_cast<std::size_t>(m[0].data() - page.data()) + m[0].size();
    std::string s = validUTF8(std::string(text::TrimSpace(stripTags(view(m[1])))));
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::shared_ptr<const Engine> NewGoogleEngine(const EngineEnv& env) { return std::make_shared<GoogleEngine>(env); }

}  // namespace quarn::engines
