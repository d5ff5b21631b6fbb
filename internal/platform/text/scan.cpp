#include "internal/platform/text/scan.h"

#include <cstdint>
#include <cstring>

namespace quarn::text {
namespace {
constexpr std::size_t npos = std::string_view::npos;
}  // namespace

int Literal::rarity(unsigned char c) {
  static constexpr std::string_view kRare = "'%?:;!|^~`";
  static constexpr std::string_view kMarkup = "<>=\"/ .-_&#\n\t";
  static constexpr std::string_view kLetters = "zqxjkvbpygfwmucldrhsnioate";
  if (kRare.find(static_cast<char>(c)) != npos) return 0;
  if (kMarkup.find(static_cast<char>(c)) != npos) return 2;
  std::size_t at = kLetters.find(static_cast<char>(c));
  return at == npos ? 1 : 3 + static_cast<int>(at);
}

Literal Literal::of(std::string_view text) {
  Literal lit{text, 0};
  for (std::size_t i = 1; i < text.size(); ++i)
    if (rarity(static_cast<unsigned char>(text[i])) < rarity(static_cast<unsigned char>(text[lit.anchor])))
      lit.anchor = i;
  return lit;
}

bool isUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (!(word & 0x8080808080808080ull)) {
        i += 8;
        continue;
      }
    }
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += len;
  }
  return true;
}

}  // namespace quarn::text
