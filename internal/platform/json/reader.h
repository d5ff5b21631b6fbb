// Reads JSON text into a json::Value. The reader accepts exactly one JSON
// value (RFC 8259) with optional surrounding white space, keeps number
// literals exact, replaces bytes that are not valid UTF-8 inside strings by
// U+FFFD, and refuses documents nested deeper than a limit, so hostile input
// can neither overflow the stack nor run without bound.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/json/value.h"

namespace quarn::json {

inline constexpr std::size_t kDefaultMaxDepth = 512;

struct ParseOptions {
  // Arrays and objects may nest at most this deep.
  std::size_t max_depth = kDefaultMaxDepth;
  // Stop after the first complete value and ignore whatever follows it,
  // as a reader of a stream does; by default trailing data is an error.
  bool allow_trailing_data = false;
};

// Parses `text` as one JSON value. Errors read like "invalid JSON: syntax
// error", "invalid JSON: incomplete JSON" or "invalid JSON: too deep".
[[nodiscard]] Result<Value> Parse(std::string_view text, ParseOptions options = {});

}  // namespace quarn::json
