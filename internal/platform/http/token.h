// The HTTP token grammar (RFC 9110 section 5.6.2), which method names and
// header field names must follow, and the optional white space around field
// values and list items. Both the client and the server check names with
// it before they write them on the wire.
#pragma once

#include <array>
#include <string_view>

#include "internal/platform/text/text.h"

namespace quarn::http {

// Optional white space between the parts of a field value: space and tab.
inline constexpr std::string_view kOWS = " \t";

// `s` without leading and trailing optional white space.
inline std::string_view TrimOWS(std::string_view s) { return text::TrimBytes(s, kOWS); }

namespace detail {
// Which bytes a token may hold, looked up by byte.
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> in{};
  for (int c = 'a'; c <= 'z'; ++c) in[c] = in[c - 'a' + 'A'] = true;
  for (int c = '0'; c <= '9'; ++c) in[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) in[static_cast<unsigned char>(c)] = true;
  return in;
}();
}  // namespace detail

// True for the characters a token may hold: letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~.
inline bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

// True when `s` is a non-empty token.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

}  // namespace quarn::http
