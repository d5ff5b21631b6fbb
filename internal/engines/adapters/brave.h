// The Brave page engine: web results scraped from the ordinary HTML result
// page (at most 131072 bytes of it) by tag patterns (hand-written matchers
// that read what their regular expressions, quoted in brave.cpp, read),
// while the request presents itself as a desktop browser. The page is cut into result
// blocks; a block counts only when another web or news block follows it.
// Links are taken once each, every row scores 1, and the page's related
// searches become suggestions. Everything here is a pure function of its
// arguments, so the parsers can be tested and benchmarked without a network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"

namespace quarn::engines::adapters {

// The desktop-browser User-Agent the engine sends.
inline constexpr std::string_view kBraveBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
    "Safari/537.36";

// The rows of a result page in block order: each block needs a title link
// of class "result-title" to an address beginning with "http" that no
// earlier block gave.
std::vector<contracts::MainResult> parseBraveResults(std::string_view page);

// A block's snippet: the first non-empty of its "snippet" div, its
// "description" paragraph and its "snippet" span, tags stripped; else "".
std::string extractBraveSnippet(std::string_view block);

// The src of a block's favicon image (class before src), unchanged; else "".
std::string extractBraveFavicon(std::string_view block);

// The link texts of the page's suggestion items, tags stripped, without
// empty ones and repeats, in page order.
std::vector<std::string> extractBraveSuggestions(std::string_view page);

}  // namespace quarn::engines::adapters
