/*
 * Trims white space from both ends of UTF-8 text by narrowing a view, without copying, so the
 * result lives only as long as the caller's text. The front can be matched directly, while the
 * back has to be probed for a character that ends there.
 */
#include "internal/util/text.h"

namespace quarn::util {
namespace {

bool AsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Byte length of the Unicode white-space character that `s` starts with
// (non-ASCII ones only), or 0.
std::size_t WideSpaceAt(std::string_view s) {
  // Plain char may be signed, and then a byte such as 0xC2 would compare as negative.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    if (AsciiSpace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (std::size_t n = WideSpaceAt(s); n > 0) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  while (!s.empty()) {
    if (AsciiSpace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
      continue;
    }
    std::size_t n = 0;
    for (std::size_t len : {2u, 3u}) {
      // The match must fill the whole suffix. For text ending in U+3000 (E3 80 80), the last two
      // bytes match nothing and the last three give 3.
      if (s.size() >= len && WideSpaceAt(s.substr(s.size() - len)) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace quarn::util
