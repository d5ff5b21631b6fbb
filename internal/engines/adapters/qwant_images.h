// The Qwant image engine: images from the JSON image-search API, read as a
// generic document along status -> data -> result -> items -> mainline,
// where only rows of type "images" count. A blocked request and an answer
// whose status is not "success" are soft failures, not errors. The answer
// reader is a pure function of the body.
#pragma once

#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// Reads an image answer into rows for `query`. Images need a "url" or a
// "media" address (url first for the link, media first for the thumbnail);
// the caption is "W × H — source" when width and height are both non-empty
// JSON texts, else the source. A status other than "success" gives the
// ["qwant_images", "api_error"] pair and no rows. A body that is not one
// JSON object (or null) fails with "qwant_images JSON parse error: <reader
// error>". Missing parts of the path and values of other kinds give no rows.
[[nodiscard]] Result<contracts::SearchResponse> parseQwantImages(std::string_view body, const std::string& query);

}  // namespace quarn::engines::adapters
