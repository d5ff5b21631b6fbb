// Decoding of HTML character references as an HTML5 parser does it in
// element text: named references from the full HTML5 table (the legacy ones
// also without their ';', matched as the longest known prefix), decimal and
// hexadecimal numeric references with or without ';'. Text that is not a
// reference is kept as it is. The result is plain text, to be escaped again
// wherever it is inserted into markup.
#pragma once

#include <string>
#include <string_view>

namespace quarn::views {

// Returns `text` with every character reference replaced by the characters
// it stands for. Numeric references to 0, to surrogates or beyond U+10FFFF
// give U+FFFD; those to 0x80-0x9F give their windows-1252 characters.
[[nodiscard]] std::string DecodeCharRefs(std::string_view text);

}  // namespace quarn::views
