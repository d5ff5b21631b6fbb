// The DuckDuckGo image engine. A search takes two requests, one after the
// other: the ordinary search page for the query, from which a per-query
// token ("vqd") is cut out, then the image answer in JSON for that token.
// A first step that fails is a soft failure of the search, not an error.
// The token finder and the answer reader are pure functions of their bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The token of a search page: the text after the first vqd=' (else the
// first vqd=") up to the next quote of either kind, or to the end. A marker
// followed directly by a quote gives way to the other marker; empty text
// when neither gives a token.
std::string extractVQD(std::string_view page);

// Reads an image answer into rows for `query`: images without "url" are
// skipped; the thumbnail is "image", else "thumbnail"; the content is
// "W × H" when both are positive, and " — source" (or the source alone).
// Malformed JSON or a key of the wrong kind fails with
// "ddg_images JSON parse error: <reader error>".
[[nodiscard]] Result<contracts::SearchResponse> parseDDGImages(std::string_view body, const std::string& query);

}  // namespace quarn::engines::adapters
