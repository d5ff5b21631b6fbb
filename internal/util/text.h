// Small text helpers shared across modules.
#pragma once

#include <string_view>

namespace quarn::util {

// `s` without leading and trailing white space: ASCII space, \t \n \v \f \r
// and the Unicode white-space characters (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

}  // namespace quarn::util
