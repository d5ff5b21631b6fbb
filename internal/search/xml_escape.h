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

#include "internal/platform/text/text.h"

namespace quarn::search {

namespace xml_detail {

// True when text::DecodeRune found no valid sequence at the position: it
// then reads one byte as U+FFFD, where a real U+FFFD takes three.
inline bool invalidUTF8(char32_t cp, std::size_t len) { return cp == text::kReplacementChar && len == 1; }

inline bool inXMLCharRange(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace xml_detail

// Returns `text` escaped for XML character data and attribute values.
inline std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len;
    char32_t cp = text::DecodeRune(text, i, len);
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
        if (xml_detail::invalidUTF8(cp, len) || !xml_detail::inXMLCharRange(cp)) {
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
