/*
 * Decodes, trims, splits, lower-cases and repairs UTF-8 text. Decoding rests on DecodeUTF8 from
 * the header, whose result of 0 for bad bytes becomes either a failure or U+FFFD with an advance
 * of one byte, so the loops keep moving. Trimming returns views into the caller's bytes, which
 * must outlive the result, while splitting, lowering and repairing build new strings. The one
 * piece of shared state is a character-type locale, created on first use by ToLower.
 */
#include "internal/platform/text/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace quarn::text {

// A real U+FFFD in the text comes back with length 3, a bad byte with length 1, so the length
// tells the two apart.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  char32_t cp;
  len = DecodeUTF8(s, i, cp);
  if (len != 0) return cp;
  len = 1;
  return kReplacementChar;
}

void AppendRune(std::string& out, char32_t cp) {
  // Replacing first means the branches below see only scalar values. U+00E9 takes the two-byte
  // branch: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t cp = DecodeRune(s, start, len);
    if (!IsSpace(cp) || (cp == kReplacementChar && len == 1 && static_cast<unsigned char>(s[start]) >= 0x80)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t cp = DecodeRune(s, b, len);
    // For the bytes E2 82, b stops at E2, decoding fails with length 1, and b + 1 is not end, so
    // both bytes stay.
    if (b + len != end) {
      // Not a whole sequence ending here: an invalid byte, which is no space.
      break;
    }
    if (!IsSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeftBytes(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRightBytes(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view TrimBytes(std::string_view s, std::string_view cut) {
  return TrimRightBytes(TrimLeftBytes(s, cut), cut);
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

namespace {
locale_t utf8Locale() {
  // Built once, on the first call, and kept from then on. The second spelling is tried when the
  // first does not load; if neither does, the result is 0 and ToLower leaves non-ASCII letters as
  // they are.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}
}  // namespace

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp = DecodeRune(s, i, len);
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    AppendRune(out, cp);
    i += len;
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so different lengths can't match.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = DecodeUTF8(s, i, cp);
    if (n == 0) {
      AppendRune(out, kReplacementChar);
      // Steps one byte, not the length the lead byte promised, so a valid character right after a
      // cut sequence survives; E2 82 alone gives two U+FFFD.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace quarn::text
