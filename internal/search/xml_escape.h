// XML escaping for character data and attribute values, shared by the RSS
// writer and the OpenSearch description. Header-only so the page views can
// use it without linking the search module.
// Promise: the output is well-formed XML text for any input bytes. Markup
// characters become references, and anything XML cannot carry (control
// characters, surrogates, U+FFFE/U+FFFF, bytes that are not valid UTF-8)
// becomes U+FFFD, one per offending byte or character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::search {

namespace xml_detail {

// Decodes the UTF-8 sequence at s[i]. Returns the code point and stores its
// length; an invalid, overlong, surrogate or truncated sequence gives
// (-1, 1) so the caller replaces exactly one byte.
inline long decodeUTF8(std::string_view s, std::size_t i, std::size_t& len) {
  len = 1;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  std::size_t n;
  long cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (s.size() - i < n) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return -1;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return -1;
  len = n;
  return cp;
}

inline bool inXMLCharRange(long cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace xml_detail

// Returns `text` escaped for XML character data and attribute values.
inline std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    long cp = xml_detail::decodeUTF8(text, i, len);
    switch (cp) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        if (cp < 0 || !xml_detail::inXMLCharRange(cp)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace quarn::search
