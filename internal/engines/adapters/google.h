// The Google engine: web results scraped from the ordinary HTML result page
// with regular expressions (over its first 131072 bytes), rank-based
// scores, related-search suggestions, and the block page recognised as a
// soft failure. Pages that the patterns find nothing in are read in the
// shapes Google serves today (google_organic.h). Everything here is a pure
// function of its arguments, so the parsers can be tested and benchmarked
// without a network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"

namespace quarn::engines::adapters {

// The User-Agent the engine sends: "Quarn/0.1 (compatible; +<home page>)".
const std::string& googleUserAgent();

// The "hl" value: the trimmed, lower-cased language with its region;
// "en" for a blank language or "auto".
std::string googleHL(std::string_view language);

// The "lr" value: "lang_" and the lower-cased part of the untrimmed
// language before its first '-'; empty when that part is empty or "auto".
std::string googleUILanguage(std::string_view language);

// The "safe" value: 0 "off", 2 "high", anything else "medium".
std::string googleSafeSearchLevel(int level);

// True when `finalURL`, the address of the last request after redirects,
// is Google's block page: its host is the block-page host, or its path
// begins with "/sorry". An address that does not parse is not the block page.
bool detectGoogleSorry(std::string_view finalURL);

// The results of a result page, in page order. Each block runs from the end
// of its opening tag to the start of the next block (the last one to the
// end of the page). With n blocks, block i (from 0) scores n - i; a block
// without a "/url?q=" link to an http(s) address gives no row but still
// uses up its rank. Titles fall back to `query`.
std::vector<contracts::MainResult> parseGoogleResults(std::string_view page, std::string_view query);

// The snippet of one block: the texts of its data-sncf="1" divs, tags
// stripped, empty ones dropped, joined by one space.
std::string extractGoogleSnippet(std::string_view block);

// The related-search suggestions of a page, trimmed, without empty texts
// and repeats, in page order.
std::vector<std::string> extractGoogleSuggestions(std::string_view page);

}  // namespace quarn::engines::adapters
