// Reads a results page that was sent in parts as the page a browser shows:
// the progress line and its scripts dropped, the blocks that arrived after
// the rows put back above them (where the stylesheet shows them), the
// column around them removed. Tests compare the outcome with the page
// rendered whole.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace quarn::testsupport {

// Fails when `streamed` is not a page sent in parts.
[[nodiscard]] Result<std::string> AsWholePage(std::string_view streamed);

}  // namespace quarn::testsupport
