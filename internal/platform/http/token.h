// The HTTP token grammar (RFC 9110 section 5.6.2), which method names and
// header field names must follow. Both the client and the server check
// names with it before they write them on the wire.
#pragma once

#include <string_view>

namespace quarn::http {

// True for the characters a token may hold: letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~.
inline bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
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
