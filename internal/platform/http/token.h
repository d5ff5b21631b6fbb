// The HTTP token grammar (RFC 9110 section 5.6.2), which method names and
// header field names must follow, and the optional white space around field
// values and list items. Both the client and the server check names with
// it before they write them on the wire.
#pragma once

#include <string_view>

#include "internal/platform/text/text.h"

namespace quarn::http {

// Optional white space between the parts of a field value: space and tab.
inline constexpr std::string_view kOWS = " \t";

// `s` without leading and trailing optional white space.
inline std::string_view TrimOWS(std::string_view s) { return text::TrimBytes(s, kOWS); }

// True for the characters a token may hold: letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// True when `s` is a non-empty token.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

}  // namespace quarn::http
