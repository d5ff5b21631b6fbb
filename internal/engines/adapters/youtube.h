// The YouTube engine: videos from the YouTube Data API's search resource,
// asked for with an API key, each turned into a "videos" row whose content
// line carries the publication date and the start of the description.
// The request builder and the answer reader below are pure functions, so
// tests and benchmarks use them without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The fields of one search item that the engine reads; each empty when its
// key is missing or null.
struct YouTubeSearchItem {
  std::string VideoID;      // "id" -> "videoId"
  std::string PublishedAt;  // "snippet" -> "publishedAt"
  std::string Title;        // "snippet" -> "title"
  std::string Description;  // "snippet" -> "description"
  std::string ThumbMedium;  // "snippet" -> "thumbnails" -> "medium" -> "url"
  std::string ThumbHigh;    // "snippet" -> "thumbnails" -> "high" -> "url"
};

// The answer of the search resource as the engine reads it.
struct YouTubeSearchResponse {
  std::vector<YouTubeSearchItem> Items;
  // Present when the answer carries an "error" object (null counts as none);
  // holds its "code", 0 when that is missing.
  std::optional<std::int64_t> ErrorCode;
};

// The address of one search: `baseURL` + "/youtube/v3/search?" + key,
// maxResults (10 on the first page, 20 after), part, q and type in that
// order, then "&relevanceLanguage=<code>" unless the language is empty or
// "auto"; the code is the language lower-cased and cut before its first '-'.
std::string youtubeSearchURL(std::string_view baseURL, std::string_view key, std::string_view query,
                             std::int64_t pageno, std::string_view language);

// Reads an answer body. Malformed JSON, a top level other than an object or
// null, or a read key holding the wrong kind of value fails.
[[nodiscard]] Result<YouTubeSearchResponse> parseYouTubeSearch(std::string_view body);

// "Mar 5, 2024" for an RFC 3339 timestamp, in the date of the offset it
// was written in; empty text when `publishedAt` is empty or not a timestamp.
std::string youtubePublished(std::string_view publishedAt);

// The content line: the description, cut after at most 300 bytes (never
// inside a UTF-8 character) with "..." added when it is longer, behind
// "Published <date> · " when `published` is not empty.
std::string youtubeContent(std::string_view description, std::string_view published);

// The rows of an answer in its order; items without a video id are skipped.
// Video links are `siteOrigin` + "/watch?v=" + the id.
std::vector<contracts::MainResult> youtubeResults(const YouTubeSearchResponse& answer, std::string_view siteOrigin);

}  // namespace quarn::engines::adapters
