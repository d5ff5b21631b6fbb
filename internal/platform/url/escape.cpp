/*
 * Escapes and unescapes URL components byte by byte, with ShouldEscape as the single table of what
 * each mode keeps. Escape writes from that table, Unescape consults it only to refuse host and
 * zone bytes, and ValidEncoded uses it to judge text that is already escaped. Letters and digits
 * stay in every mode, and bytes from 0x80 up are escaped in every mode. Nothing is kept between
 * calls.
 */
#include "internal/platform/url/escape.h"

#include "internal/platform/url/quote.h"

namespace quarn::url::detail {
namespace {

bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call only after IsHex has accepted c: anything else falls through to the last line and gives a
// meaningless number.
unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;

  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims of a reg-name, ':' for the port and brackets for an IPv6
    // literal; '<' '>' '"' too, since a host can't escape ASCII bytes.
    if (IsSubDelim(c)) return false;
    switch (c) {
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }

  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          // The path is handled as a whole, so the segment separators
          // '/' ';' ',' may stay; only '?' would end it.
          return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // Covers '+' as well, which Unescape would otherwise read back as a space.
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone arrive here with '/', '?' or '@' and go on to the final return true.
        default: break;
      }
      break;
    default: break;
  }

  if (mode == Mode::Fragment) {
    // The apostrophe is not listed, so a fragment writes it as %27.
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test runs first so that neither digit is read past the end: "%4" has size 2,
      // and 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size() || !IsHex(static_cast<unsigned char>(s[i + 1])) ||
          !IsHex(static_cast<unsigned char>(s[i + 2]))) {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      const unsigned char v = static_cast<unsigned char>(Unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                                         Unhex(static_cast<unsigned char>(s[i + 2])));
      // A host may escape only non-ASCII bytes, and "%25" (a percent sign)
      // which introduces an IPv6 zone.
      if (mode == Mode::Host && v < 0x80 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      // A zone may also escape non-ASCII bytes, as the normal form writes them.
      if (mode == Mode::Zone && v < 0x80 && s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::Host)) {
        // An escape such as "%2F" ends here, since a host can't keep '/'; "%41" passes in a zone
        // though Host mode refuses it.
        return Fail("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (c == '+') {
      out += mode == Mode::QueryComponent ? ' ' : '+';
      ++i;
      continue;
    }
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    // Sub-delimiters pass even where Escape would write them as %XX, so a path written as "/it's"
    // counts as valid. A '%' below passes without a look at its digits; escaped_path and
    // escaped_fragment run Unescape afterwards, which catches a malformed one.
    if (IsSubDelim(c)) continue;
    switch (c) {
      case ':':
      case '@':
      case '[':
      case ']':
      case '%': continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

}  // namespace quarn::url::detail
