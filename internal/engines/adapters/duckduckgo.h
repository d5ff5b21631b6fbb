// The DuckDuckGo engine: web results from the lite HTML page (a plain table
// layout), read by plain substring search. Redirect links are unwrapped to
// their targets and each result's snippet is looked up near its link. The
// parser is a pure function of the page bytes and runs in time linear in
// the page size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"

namespace quarn::engines::adapters {

// The "kl" region for a request language: the table entry of the part
// before the first '-' of the trimmed, lower-cased language; "us-en" for a
// blank language or "auto"; "wt-wt" for any code not in the table.
std::string duckduckgoRegion(std::string_view language);

// A link found on the page: the target address and its title.
struct parsedResult {
  std::string href;
  std::string title;
};

// The links of a lite page in page order. Each "class='result-link'" marker
// takes the first href value after it (double-quoted preferred), unwrapped
// when it is a redirect link; links within the site ("/..."), links without
// a title, and a marker whose href value an earlier link already took are
// skipped.
std::vector<parsedResult> extractDuckDuckGoLinks(std::string_view page);

// The rows of a lite page: the links of extractDuckDuckGoLinks, each with
// the snippet of the first "class='result-snippet'" cell that ends within
// 2000 bytes of the link's first appearance in the page (as is, or escaped
// as inside a redirect link). With n links, link i (from 0) scores n - i.
std::vector<contracts::MainResult> parseDuckDuckGoHTML(std::string_view page);

}  // namespace quarn::engines::adapters
