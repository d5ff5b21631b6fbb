// The Bing image engine: the image search asked for in its RSS form, each
// feed item turned into an image row whose thumbnail is the first image of
// the item's HTML description and whose content is that description's text.
// The feed reader is a pure function of the body.
#pragma once

#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// Reads a feed (one XML document whose root element is "rss") into rows for
// `query`: the "item" elements of every "channel", in document order; items
// without "link" are skipped. A body that is not well-formed XML or whose
// root is not "rss" fails with "bing_images RSS parse error: <reader error>".
[[nodiscard]] Result<contracts::SearchResponse> parseBingImagesRSS(std::string_view body, const std::string& query);

}  // namespace quarn::engines::adapters
