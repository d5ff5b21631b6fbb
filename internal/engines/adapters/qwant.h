// The Qwant engine, in one of two modes: "web" reads the JSON web-search
// API, "web-lite" picks results out of the lite HTML page with CSS
// selectors and filters against navigation links, the service's own pages
// and sponsored links. The locale mapping and the two lenient JSON readers
// are shared with the Qwant image engine.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The Qwant locale for a request language: "en_US" for blank or "auto";
// otherwise the language part lower-cased, "_", and the region upper-cased
// or "US" ("de" -> de_US, "en-gb" -> en_GB, "all" -> all_US).
std::string qwantLocale(std::string_view language);

// The text of a JSON string; empty text for null, an absent value (nullptr)
// or any other kind.
std::string toString(const boost::json::value* v);
std::string toString(const boost::json::value& v);

// A JSON list as its elements, a JSON object as a list of itself, anything
// else (nullptr included) as no elements. The pointers point into `v`.
std::vector<const boost::json::value*> toSlice(const boost::json::value* v);
std::vector<const boost::json::value*> toSlice(const boost::json::value& v);

// True when the address's host is the service's own domain or one of its
// subdomains. Unparseable addresses give false.
bool isQwantInternalURL(std::string_view address);

// True for the advertising-redirect domain (bare or with "www.") and for any
// address containing "qwant-tool", case-insensitively.
bool isKnownSponsoredURL(std::string_view address);

// True for the lite page's navigation titles (trimmed, lower-cased).
bool isLikelyNavTitle(std::string_view title);

// What the web API answer parsed into: the rows, or a recognised soft
// failure (a status other than "success").
struct QwantAPIParse {
  std::vector<contracts::MainResult> results;
  bool apiError = false;
};

// Reads a web API answer body. A body that is not one JSON object (a cut
// body included) fails with the decoder's error.
[[nodiscard]] Result<QwantAPIParse> parseQwantWebAPI(std::string_view body);

// Picks the results out of a lite page: structured articles first, then any
// other outside links until 20 results are held. Fails only when the page
// cannot be parsed at all.
[[nodiscard]] Result<std::vector<contracts::MainResult>> parseQwantLite(std::string_view page);

// The same, always through the full element tree (parseQwantLite reads
// markup that needs no repair without it, to the same rows).
[[nodiscard]] Result<std::vector<contracts::MainResult>> parseQwantLiteFullTree(std::string_view page);

}  // namespace quarn::engines::adapters
