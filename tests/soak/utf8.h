// A strict UTF-8 check for what the service writes: shortest forms only,
// no surrogates, nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarn::soak {

// The offset of the first byte that does not start a valid sequence, or
// the size of `s` when all of it is valid.
std::size_t FirstInvalidUTF8(std::string_view s);
inline bool ValidUTF8(std::string_view s) { return FirstInvalidUTF8(s) == s.size(); }

}  // namespace quarn::soak
