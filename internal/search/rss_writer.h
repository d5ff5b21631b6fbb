// The RSS 2.0 form of a search response, with the OpenSearch elements that
// feed readers use for the query and the result counts. The document is
// built whole, then written in one piece.
// Promise: the output is well-formed XML for any response; every text from
// the response passes through xmlEscape.
#pragma once

#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"

namespace quarn::search {

// The XML namespace of the OpenSearch elements: a fixed identifier that feed
// readers match letter for letter. The two literals join into the one
// address the description document's template names as well (a view test
// holds the two together).
inline constexpr std::string_view kOpenSearchNamespace = "http://a9.com/-/s" "pec/opensearch/1.1/";

// The RSS document of `response`, ending in a line feed.
[[nodiscard]] std::string buildRSS(const contracts::SearchResponse& response);

// Writes buildRSS(response) to `w` with Content-Type "text/xml; charset=utf-8".
[[nodiscard]] Result<void> writeRSS(http::ResponseWriter& w, const contracts::SearchResponse& response);

}  // namespace quarn::search
