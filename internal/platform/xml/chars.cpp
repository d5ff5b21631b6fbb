#include "internal/platform/xml/chars.h"

#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"

namespace quarn::xml::detail {

bool isNameStart(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameChar(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

bool isXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

void appendNormalised(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t cr = s.find('\r', i);
    if (cr == std::string_view::npos) {
      out.append(s.substr(i));
      return;
    }
    out.append(s.substr(i, cr - i));
    out += '\n';
    i = cr + 1;
    if (i < s.size() && s[i] == '\n') ++i;
  }
}

std::size_t nameRunEnd(std::string_view doc, std::size_t pos) {
  // ASCII name characters by table; anything else one code point at a time.
  static constexpr text::ByteSet kASCIINameChars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:-.",
                                                 false, false);
  while (pos < doc.size()) {
    if (kASCIINameChars.contains(doc[pos])) {
      ++pos;
      continue;
    }
    if (static_cast<unsigned char>(doc[pos]) < 0x80) break;
    std::size_t len = 1;
    char32_t cp = text::DecodeRune(doc, pos, len);
    if (!isNameChar(cp) || (cp == text::kReplacementChar && len == 1)) break;
    pos += len;
  }
  return pos;
}

bool appendPlainText(std::string& out, std::string_view doc, std::size_t& pos) {
  // Text is copied a span at a time: a span ends only where the copy must
  // differ from the document (a "\r") or the run ends.
  const std::size_t mark = out.size();
  std::size_t i = pos, span = pos;
  for (;;) {
    i = text::printableASCIIRunEnd(doc, i, '<', '&', ']');
    if (i == doc.size()) break;
    const char c = doc[i];
    if (c == '<' || c == '&') break;
    if (c == '\n' || c == '\t') {
      ++i;
    } else if (c == ']') {
      if (doc.substr(i, 3) == "]]>") break;
      ++i;
    } else if (c == '\r') {
      out.append(doc.data() + span, i - span);
      out += '\n';
      ++i;
      if (i < doc.size() && doc[i] == '\n') ++i;
      span = i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      // Valid UTF-8 holds no surrogate and nothing above U+10FFFF; of the
      // other code points XML refuses only U+FFFE and U+FFFF.
      std::size_t len = text::utf8SequenceLength(doc, i);
      if (len == 0 || (len == 3 && static_cast<unsigned char>(c) == 0xEF &&
                       static_cast<unsigned char>(doc[i + 1]) == 0xBF && static_cast<unsigned char>(doc[i + 2]) >= 0xBE))
        break;
      i += len;
    } else {
      break;  // a control character
    }
  }
  if (i < doc.size() && doc[i] != '<' && doc[i] != '&') {
    out.resize(mark);
    return false;
  }
  out.append(doc.data() + span, i - span);
  pos = i;
  return true;
}

std::string shown(std::string_view s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return std::string(s);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

}  // namespace quarn::xml::detail
