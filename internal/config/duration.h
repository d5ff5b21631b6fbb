// Duration text: an optional sign, then one or more pieces, each a decimal
// number (digits, optionally a point and more digits) directly followed by
// a unit: ns, us (also µs with U+00B5 or μs with U+03BC), ms, s, m, h.
// Pieces add up ("1h30m", "1.5s", "2m30s"); "0" alone needs no unit.
// Blanks, missing or unknown units and values beyond a signed 64-bit
// count of nanoseconds are errors.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/error.h"

namespace quarn::config {

[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace quarn::config
