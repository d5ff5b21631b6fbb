// The Wikipedia engine: at most one row, the summary of the article whose
// title is the query, from the page-summary API of the language edition
// that matches the request's language.
#pragma once

#include <string>
#include <string_view>

#include "internal/contracts/search_request.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The fields of a page-summary answer that the engine reads; each empty
// when its key is missing.
struct WikipediaSummary {
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string Display;      // "titles" -> "display"
  std::string Page;         // "content_urls" -> "desktop" -> "page"
};

// True for the 217 edition codes.
bool isValidWikipediaLang(std::string_view code);

// The edition for a request language: "en" for blank/"auto"; the part
// before the first '-', with '_' turned into '-', when it is an edition;
// "en" otherwise.
std::string wikipediaEdition(std::string_view language);

// Reads a page-summary answer. A value of the wrong type for a read key
// fails like malformed JSON.
[[nodiscard]] Result<WikipediaSummary> parseWikipediaSummary(std::string_view body);

}  // namespace quarn::engines::adapters
