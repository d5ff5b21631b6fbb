#include "internal/engines/adapters/google_organic.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/google.h"
#include "internal/platform/html/text.h"
#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// A link holding an <h3>, as the tag walk found it.
struct TitledLink {
  std::string_view href;  // as written, entities not decoded
  std::size_t begin = 0;  // the link's '<'
  std::size_t titleBegin = 0, titleEnd = 0;
  std::size_t after = 0;  // just past the title's </h3>
  bool passOver = false;  // an ad, or inside "People also ask"
};

struct PageLinks {
  std::vector<TitledLink> links;
  std::vector<std::size_t> blockStarts;  // the '<' of each result block
};

// One walk over the tags: result blocks (div.MjjYud) open where they
// begin; a "People also ask" question inside a block marks the rest of
// that block; a link's first <h3> gives a titled link.
PageLinks findTitledLinks(std::string_view page) {
  PageLinks out;
  text::HTMLTagScanner tags(page);
  text::HTMLTag tag;
  std::optional<TitledLink> open;
  bool inQuestions = false;
  while (tags.next(tag)) {
    if (!tag.closing && tag.is("div") && text::hasClassToken(tag.attributes, "MjjYud")) {
      out.blockStarts.push_back(tag.begin);
      inQuestions = false;
    }
    if (!tag.closing && text::hasClassToken(tag.attributes, "related-question-pair")) inQuestions = true;
    if (tag.is("a")) {
      open.reset();
      if (tag.closing) continue;
      auto href = text::tagAttribute(tag.attributes, "href");
      if (!href) continue;
      open = TitledLink{*href, tag.begin};
      // Ad links carry their click redirect beside the shown address.
      open->passOver = inQuestions || text::tagAttribute(tag.attributes, "data-rw").has_value();
    } else if (open && tag.is("h3")) {
      if (!tag.closing && open->titleBegin == 0) {
        open->titleBegin = tag.end;
      } else if (tag.closing && open->titleBegin != 0) {
        open->titleEnd = tag.begin;
        open->after = tag.end;
        out.links.push_back(*open);
        open.reset();
      }
    }
  }
  return out;
}

// The address a result link leads to, or nothing when it leads to no
// http(s) address.
std::optional<std::string> linkTarget(std::string_view href) {
  constexpr std::string_view kRedirect = "/url?q=";
  std::string target = html::htmlUnescape(href);
  if (target.starts_with(kRedirect)) {
    std::string raw = target.substr(kRedirect.size(), target.find('&') - kRedirect.size());
    auto decoded = url::QueryUnescape(raw);
    target = decoded ? std::move(*decoded) : std::move(raw);
  }
  if (target.compare(0, 4, "http") != 0) return std::nullopt;
  return target;
}

// The description of one result: the text of the first description div
// (no div inside it), else the texts of its data-sncf="1" divs.
std::string organicSnippet(std::string_view region) {
  text::HTMLTagScanner tags(region);
  text::HTMLTag tag;
  std::size_t textBegin = npos;
  while (tags.next(tag)) {
    if (!tag.is("div")) continue;
    if (tag.closing && textBegin != npos) {
      std::string snippet = html::stripTags(region.substr(textBegin, tag.begin - textBegin));
      if (!snippet.empty()) return snippet;
    }
    bool description = !tag.closing &&
                       (text::hasClassToken(tag.attributes, "VwiC3b") || text::hasClassToken(tag.attributes, "s3v9rd"));
    textBegin = description ? tag.end : npos;
  }
  return extractGoogleSnippet(region);
}

// `s` with every byte that is not valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string s) { return text::isUTF8(s) ? std::move(s) : text::ToValidUTF8(s); }

// Path segments that are Google's own features wherever they appear on a
// Google host.
constexpr std::array<std::string_view, 10> kFeaturePaths = {
    "search",   "url",         "imgres",          "aclk",      "sorry", "httpservice",
    "setprefs", "preferences", "advanced_search", "translate",
};

// The first segment of `path` and whether more follows it.
std::pair<std::string_view, bool> firstSegment(std::string_view path) {
  if (path.starts_with("/")) path.remove_prefix(1);
  std::size_t slash = path.find('/');
  if (slash == npos) return {path, false};
  return {path.substr(0, slash), slash + 1 < path.size()};
}

// For a host whose labels hold "google" followed by a country or generic
// ending (google.com, www.google.co.jp, maps.google.com.br), the labels
// before it ("", "www", "maps"); nothing for other hosts.
std::optional<std::string_view> googleSubdomain(std::string_view host) {
  std::size_t at = host.starts_with("google.") ? 0 : host.find(".google.");
  if (at == npos) return std::nullopt;
  std::size_t labelBegin = at == 0 ? 0 : at + 1;
  std::string_view ending = host.substr(labelBegin + std::string_view("google.").size());
  std::size_t dot = ending.find('.');
  if (ending.empty() || (dot != npos && (ending.find('.', dot + 1) != npos || ending.substr(0, dot).size() > 3)))
    return std::nullopt;
  return host.substr(0, at);
}

bool hostIsOrUnder(std::string_view host, std::string_view domain) {
  return host == domain ||
         (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

bool isGoogleOwnLink(std::string_view target) {
  auto u = url::Parse(target);
  if (!u) return false;
  std::string host = text::ToLowerASCII(u->hostname());
  for (std::string_view ads : {"googleadservices.com", "doubleclick.net", "googlesyndication.com"})
    if (hostIsOrUnder(host, ads)) return true;
  if (host == "webcache.googleusercontent.com") return true;
  auto sub = googleSubdomain(host);
  if (!sub) return false;
  auto [segment, more] = firstSegment(u->path());
  for (std::string_view feature : kFeaturePaths)
    if (segment == feature) return true;
  // Map places and lookups; the bare Maps page is a site like any other.
  return segment == "maps" && (more || !u->raw_query().empty() || *sub == "maps");
}

std::vector<contracts::MainResult> parseGoogleOrganicResults(std::string_view page) {
  PageLinks found = findTitledLinks(page);
  const std::size_t n = found.links.size();
  std::vector<contracts::MainResult> rows;
  std::size_t nextBlock = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const TitledLink& link = found.links[i];
    // The description lies between the title and the next result link or
    // result block, whichever comes first.
    std::size_t end = i + 1 < n ? found.links[i + 1].begin : page.size();
    while (nextBlock < found.blockStarts.size() && found.blockStarts[nextBlock] < link.after) ++nextBlock;
    if (nextBlock < found.blockStarts.size()) end = std::min(end, found.blockStarts[nextBlock]);
    if (link.passOver) continue;
    auto target = linkTarget(link.href);
    if (!target || isGoogleOwnLink(*target)) continue;

    auto row = newResult("google", "general", "default.html");
    row.Title = validUTF8(html::stripTags(page.substr(link.titleBegin, link.titleEnd - link.titleBegin)));
    row.Content = validUTF8(organicSnippet(page.substr(link.after, std::max(end, link.after) - link.after)));
    row.URL = validUTF8(std::move(*target));
    row.Score = static_cast<double>(n - i);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool detectGoogleInterstitial(std::string_view finalURL, std::string_view page) {
  if (auto u = url::Parse(finalURL)) {
    std::string host = text::ToLowerASCII(u->hostname());
    auto sub = googleSubdomain(host);
    if (sub && *sub == "consent") return true;
    if (u->path().starts_with("/httpservice/retry/enablejs")) return true;
  }
  constexpr std::array<std::string_view, 3> kMarks = {
      "id=\"captcha-form\"",                                  // the block page's CAPTCHA form
      "detected unusual traffic from your computer network",  // and its message
      "action=\"https://consent.google.",                     // the cookie-consent form
  };
  for (std::string_view mark : kMarks)
    if (page.find(mark) != npos) return true;
  // Full result pages hold the enable-JavaScript link too, for browsers
  // without scripts; the interstitial is the page without the results.
  return page.find("/httpservice/retry/enablejs") != npos && page.find("id=\"search\"") == npos;
}

}  // namespace quarn::engines::adapters
