// Quoting of text for error messages: the text in double quotes, with
// quote marks, backslashes, control characters and bytes that are not
// valid UTF-8 written as escapes (\" \\ \n \t \x01 ...), so that a message
// never carries raw control bytes from outside input.
#pragma once

#include <string>
#include <string_view>

namespace quarn::url {

[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace quarn::url
