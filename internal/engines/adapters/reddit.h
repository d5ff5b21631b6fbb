// The Reddit engine: posts from the site's search in JSON form (the first
// 25 by relevance over all time, whatever the page). Each post becomes one
// "general" row naming its community, vote score and comment count; posts
// marked adult are dropped when safe search is on, and self posts and
// site-relative links point at the post's own page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// One post of the answer; missing members leave fields empty, zero or false.
struct redditPost {
  std::string Title;             // "title"
  std::string URL;               // "url": the linked page or a site-relative path
  std::string Permalink;         // "permalink": site-relative path of the post
  std::int64_t Score = 0;        // "score"
  std::int64_t NumComments = 0;  // "num_comments"
  std::string Subreddit;         // "subreddit"
  double CreatedUTC = 0;         // "created_utc"
  bool IsSelf = false;           // "is_self"
  bool Over18 = false;           // "over_18"
};

// Reads a search answer: "data" -> "children" -> each child's "data".
// Malformed JSON or a member of the wrong kind fails.
[[nodiscard]] Result<std::vector<redditPost>> parseRedditListing(std::string_view body);

// The rows of `posts` in order, adult posts dropped when `safesearch` > 0;
// `origin` (scheme and host) prefixes permalinks.
std::vector<contracts::MainResult> redditResults(std::vector<redditPost> posts, int safesearch,
                                                 std::string_view origin);

}  // namespace quarn::engines::adapters
