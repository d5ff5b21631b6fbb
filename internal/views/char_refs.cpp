#include "internal/views/char_refs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "internal/platform/text/text.h"

namespace quarn::views {
namespace {

struct NamedRef {
  std::string_view name;   // with its ';', or without for a legacy form
  std::string_view value;  // UTF-8
};

constexpr NamedRef kNamedRefs[] = {
#include "internal/views/charrefs_table.inc"
};

// Legacy names (those usable without ';') are at most this long.
constexpr std::size_t kLongestLegacyName = [] {
  std::size_t n = 0;
  for (const auto& r : kNamedRefs)
    if (r.name.back() != ';') n = std::max(n, r.name.size());
  return n;
}();

constexpr bool sortedByName() {
  for (std::size_t i = 1; i < std::size(kNamedRefs); ++i)
    if (!(kNamedRefs[i - 1].name < kNamedRefs[i].name)) return false;
  return true;
}
static_assert(sortedByName(), "charrefs_table.inc must be sorted by name");

const NamedRef* findNamed(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedRefs), std::end(kNamedRefs), name,
                             [](const NamedRef& r, std::string_view n) { return r.name < n; });
  if (it == std::end(kNamedRefs) || it->name != name) return nullptr;
  return it;
}

// What HTML5 makes of numeric references to the C1 control range: the
// characters windows-1252 has there (0 keeps the control itself).
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the numeric reference that starts at s[i] == '&', s[i+1] == '#'.
// Returns the number of bytes consumed, or 0 when no digit follows (then the
// text is not a reference).
std::size_t decodeNumeric(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 2;
  bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const std::size_t digitsStart = j;
  // Anything past U+10FFFF is replaced, so the value saturates there
  // instead of overflowing on a long run of digits.
  std::uint32_t value = 0;
  while (j < s.size() && (hex ? isHexDigit(s[j]) : isDigit(s[j]))) {
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(hexValue(s[j]));
    if (value > 0x10FFFF) value = 0x110000;
    ++j;
  }
  if (j == digitsStart) return 0;
  if (j < s.size() && s[j] == ';') ++j;

  char32_t cp = value;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
  } else if (cp >= 0x80 && cp <= 0x9F && kC1Replacements[cp - 0x80] != 0) {
    cp = kC1Replacements[cp - 0x80];
  }
  text::AppendRune(out, cp);
  return j - i;
}

// Decodes the named reference that starts at s[i] == '&'. Returns the
// number of bytes consumed, or 0 when no known name starts there.
std::size_t decodeNamed(std::string_view s, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  while (j < s.size() && isAlnum(s[j])) ++j;
  const std::size_t alnumLen = j - (i + 1);
  if (alnumLen == 0) return 0;
  if (j < s.size() && s[j] == ';') {
    if (const NamedRef* r = findNamed(s.substr(i + 1, alnumLen + 1))) {
      out += r->value;
      return alnumLen + 2;
    }
  }
  // The longest legacy name that prefixes the run, as in "&copy2024" or
  // "&notit;" (which gives "¬it;").
  for (std::size_t n = std::min(alnumLen, kLongestLegacyName); n >= 2; --n) {
    if (const NamedRef* r = findNamed(s.substr(i + 1, n))) {
      out += r->value;
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

std::string DecodeCharRefs(std::string_view text) {
  std::size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, amp));
  std::size_t i = amp;
  while (i < text.size()) {
    if (text[i] != '&') {
      std::size_t next = text.find('&', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    std::size_t used =
        (i + 1 < text.size() && text[i + 1] == '#') ? decodeNumeric(text, i, out) : decodeNamed(text, i, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  return out;
}

}  // namespace quarn::views
