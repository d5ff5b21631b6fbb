// Percent escaping per URL component, shared by the parser and the query
// helpers. Each component has its own set of bytes that may stay as they
// are; everything else is written as %XX with upper-case hex digits.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace quarn::url::detail {

enum class Mode {
  Path,            // a whole path: '/' ';' ',' kept, '?' escaped
  PathSegment,     // one segment: '/' ';' ',' '?' escaped
  Host,            // host text: sub-delims, ':' and brackets kept
  Zone,            // IPv6 zone after "%25"
  UserPassword,    // userinfo parts: '@' '/' '?' ':' escaped
  QueryComponent,  // query name or value: every reserved byte escaped, ' ' as '+'
  Fragment,        // fragment: reserved bytes and ! ( ) * kept
};

// The sub-delimiters of a URL: ! $ & ' ( ) * + , ; =
constexpr bool IsSubDelim(unsigned char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// True when byte `c` must be escaped inside a component of kind `mode`.
bool ShouldEscape(unsigned char c, Mode mode);

std::string Escape(std::string_view s, Mode mode);

// Undoes escaping. Fails on a malformed escape (invalid URL escape "%zz"),
// and in Host/Zone mode on bytes or escapes a host can't hold.
Result<std::string> Unescape(std::string_view s, Mode mode);

// True when `s` is a valid escaped form for `mode` (no byte that would need
// escaping, other than the always-allowed reserved ones).
bool ValidEncoded(std::string_view s, Mode mode);

}  // namespace quarn::url::detail
