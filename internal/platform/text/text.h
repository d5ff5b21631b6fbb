// Text helpers over UTF-8 byte strings: trimming white space, comma lists,
// lower-casing and comparing without letter case, decoding and appending
// code points. Invalid UTF-8 is never an error: a byte that does not start
// a valid sequence reads as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), storing its
// code point in `cp`; 0 when the bytes there do not form one. Only
// shortest-form encodings of scalar values are valid: overlong forms,
// surrogates and values above U+10FFFF are not.
inline std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Decodes the code point at s[i] and stores its length in bytes (at least 1).
// An invalid or truncated sequence gives U+FFFD with length 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len);

// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

// True for the Unicode white-space characters (space, \t \n \v \f \r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Removes the leading and trailing bytes that occur in `cut` (for grammars
// that name their own white space, such as HTTP's space and tab). The Left
// and Right forms remove them at one end only.
std::string_view TrimBytes(std::string_view s, std::string_view cut);
std::string_view TrimLeftBytes(std::string_view s, std::string_view cut);
std::string_view TrimRightBytes(std::string_view s, std::string_view cut);

// Splits at every comma, trims each piece of Unicode white space and drops
// the empty pieces; order and duplicates are kept, letter case is not
// touched. The empty text gives the empty list.
std::vector<std::string> splitCSV(std::string_view text);

// Lower-cases every code point by Unicode simple case mapping. Invalid
// bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Lower-cases ASCII letters only.
std::string ToLowerASCII(std::string_view s);

// True when `a` and `b` are equal once ASCII letters are lower-cased; other
// bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True when `s` is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// Replaces every invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace quarn::text
