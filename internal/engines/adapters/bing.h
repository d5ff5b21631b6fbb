// The Bing engine: web results from the search page asked for an RSS
// rendering. The answer's content type chooses the reader (JSON or RSS);
// any other answer is Bing's bot detection and a soft failure. The readers
// are pure functions of the body bytes; the request builder is shared with
// the image search.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/search_response.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The GET of page `pageno` of Bing's RSS rendering of the search at `path`
// of `base` ("/search", "/images/search"), ten results a page, with the
// compatible User-Agent and `rule`'s body limits.
[[nodiscard]] http::ClientRequest newBingFeedGet(std::string_view base, std::string_view path, std::string_view query,
                                                 std::int64_t pageno, const StatusRule& rule);

// Which reader an answer with status 200 goes to, by plain substring tests
// of its Content-Type in this order: "json", then "xml" or "rss".
enum class BingBodyKind { JSON, RSS, Blocked };
BingBodyKind bingBodyKind(std::string_view contentType);

// The fields of one item of Bing's RSS feed: the own text of its `title`,
// `link` and `description`, the last one given of each.
struct BingFeedItem {
  std::string title, link, description;
};

// Which item and channel elements count: those in the root element's
// namespace only (a mixed-in atom:link is not the link), or any element
// with the local name.
enum class BingFeedNames { FeedNamespace, AnyNamespace };

// The items of every channel of an RSS document with root `rss`. The whole
// document must be well-formed XML; errors are the XML reader's, or say
// that the root is not `rss`.
[[nodiscard]] Result<std::vector<BingFeedItem>> readBingFeed(std::string_view body, BingFeedNames names);

// Reads an RSS document: root `rss`, its `channel` children and their
// `item`s; of each item the own text of `title`, `link` and `description`.
// Items without a link are skipped; descriptions lose their tags. The
// whole document must be well-formed XML (see xml_reader.h). Errors read
// "bing RSS parse error: <reason>".
[[nodiscard]] Result<contracts::SearchResponse> parseBingRSS(std::string_view body, std::string_view query);

// Reads one JSON value: webPages.value[] entries (name, url, snippet) become
// rows, webPages.totalEstimatedMatches the result count. Errors read
// "bing JSON parse error: <reason>".
[[nodiscard]] Result<contracts::SearchResponse> parseBingJSON(std::string_view body, std::string_view query);

}  // namespace quarn::engines::adapters
