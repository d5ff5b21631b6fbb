#include "internal/platform/text/scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::text {
namespace {
constexpr std::size_t npos = std::string_view::npos;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

std::uint64_t load8(std::string_view s, std::size_t i) {
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, 8);
  return w;
}

// The high bit of every byte of `w` that is zero (exact for "any": a
// borrow only runs on from a byte that is zero itself).
constexpr std::uint64_t zeroBytes(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// The offset of the first byte of a word loaded by load8 whose high bit is
// set in `flags` (not zero). The tests above flag the first byte they look
// for exactly (a borrow only runs upwards from a flagged byte, so only
// later bytes can be flagged falsely), so this is the first match.
std::size_t firstFlagged(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}
}  // namespace

#if defined(__SSE2__)
// Sixteen bytes at a time: `flagged` gives the lanes to stop at, the first
// of which is returned; the word-wide loops below finish the tail.
template <class Flag>
std::size_t firstFlagged16(std::string_view s, std::size_t& i, Flag flagged) {
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(flagged(v));
    if (mask) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  return npos;
}
#endif

std::size_t detail::findEitherOrNonASCIIByWords(std::string_view s, char a, char b, std::size_t from) {
  const std::uint64_t wa = kOnes * static_cast<unsigned char>(a), wb = kOnes * static_cast<unsigned char>(b);
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load8(s, i);
    const std::uint64_t hit = (w & kHigh) | zeroBytes(w ^ wa) | zeroBytes(w ^ wb);
    if (hit) return i + firstFlagged(hit);
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || s[i] == a || s[i] == b) return i;
  }
  return s.size();
}

std::size_t TagStarts::next() {
  for (;;) {
    if (cur_ < regionEnd_) {
      // A start before regionEnd_ ends at the key at the latest.
      std::size_t s = text_.substr(0, regionEnd_ + open_.size() - 1).find(open_, cur_);
      if (s != npos) {
        cur_ = s + 1;
        return s;
      }
      cur_ = regionEnd_;
    }
    // The next key, and the stretch before it that no '>' interrupts: a
    // start must lie there, before the key.
    std::size_t k = text_.find(key_, std::max(keyFrom_, cur_));
    if (k == npos) {
      cur_ = regionEnd_ = text_.size();
      return npos;
    }
    keyFrom_ = k + 1;
    std::size_t begin = k;
    while (begin > cur_ && text_[begin - 1] != '>') --begin;
    cur_ = begin;
    regionEnd_ = k >= open_.size() ? k - open_.size() + 1 : 0;
  }
}

std::size_t printableASCIIRunEnd(std::string_view s, std::size_t from) {
#if defined(__SSE2__)
  {
    // Signed, bytes below 0x20 and bytes of 0x80 and above are both below 0x20.
    const std::size_t at =
        firstFlagged16(s, from, [](__m128i v) { return _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)); });
    if (at != npos) return at;
  }
#endif
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load8(s, i);
    // Bytes of 0x80 and above, and bytes below 0x20.
    const std::uint64_t hit = (w | ((w - 0x20 * kOnes) & ~w)) & kHigh;
    if (hit) return i + firstFlagged(hit);
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80) return i;
  }
  return s.size();
}

std::size_t detail::printableASCIIRunEndByWords(std::string_view s, std::size_t from, char a, char b, char c) {
  const std::uint64_t wa = kOnes * static_cast<unsigned char>(a), wb = kOnes * static_cast<unsigned char>(b),
                      wc = kOnes * static_cast<unsigned char>(c);
  std::size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = load8(s, i);
    const std::uint64_t hit =
        ((w | ((w - 0x20 * kOnes) & ~w)) & kHigh) | zeroBytes(w ^ wa) | zeroBytes(w ^ wb) | zeroBytes(w ^ wc);
    if (hit) return i + firstFlagged(hit);
  }
  for (; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x20 || ch >= 0x80 || s[i] == a || s[i] == b || s[i] == c) return i;
  }
  return s.size();
}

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
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Past the ASCII run to the next byte of 0x80 and above, whose high
    // bit is the one movemask gathers.
    std::size_t at = npos;
#if defined(__SSE2__)
    at = firstFlagged16(s, i, [](__m128i v) { return v; });
#endif
    if (at == npos) {
      while (i + 8 <= n && !(load8(s, i) & kHigh)) i += 8;
      while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
      if (i == n) return true;
      at = i;
    }
    const std::size_t len = utf8SequenceLength(s, at);
    if (len == 0) return false;
    i = at + len;
  }
  return true;
}

bool HTMLTag::is(std::string_view lower) const { return equalFoldASCII(name, lower); }

bool HTMLTagScanner::next(HTMLTag& tag) {
  while (pos_ < html_.size()) {
    std::size_t lt = html_.find('<', pos_);
    if (lt == npos) break;
    std::string_view rest = html_.substr(lt + 1);
    if (rest.starts_with("!--")) {
      std::size_t close = html_.find("-->", lt + 4);
      pos_ = close == npos ? html_.size() : close + 3;
      continue;
    }
    if (rest.starts_with("!") || rest.starts_with("?")) {
      std::size_t gt = html_.find('>', lt + 1);
      pos_ = gt == npos ? html_.size() : gt + 1;
      continue;
    }
    bool closing = rest.starts_with("/");
    std::size_t nameBegin = lt + 1 + (closing ? 1 : 0);
    if (nameBegin >= html_.size() || !isLetter(html_[nameBegin])) {
      pos_ = lt + 1;
      continue;
    }
    std::size_t nameEnd = nameBegin;
    while (nameEnd < html_.size() && html_[nameEnd] != '>' && html_[nameEnd] != '/' && !isSpace(html_[nameEnd]))
      ++nameEnd;
    std::size_t gt = html_.find('>', nameEnd);
    std::size_t end = gt == npos ? html_.size() : gt + 1;
    tag.name = html_.substr(nameBegin, nameEnd - nameBegin);
    tag.attributes = html_.substr(nameEnd, (gt == npos ? html_.size() : gt) - nameEnd);
    tag.closing = closing;
    tag.begin = lt;
    tag.end = end;
    pos_ = end;
    if (!closing && !tag.attributes.ends_with("/") && (tag.is("script") || tag.is("style"))) skipRawText(tag.name);
    return true;
  }
  pos_ = html_.size();
  return false;
}

void HTMLTagScanner::skipRawText(std::string_view name) {
  for (std::size_t at = pos_; (at = html_.find("</", at)) != npos; at += 2) {
    std::string_view after = html_.substr(at + 2);
    if (after.size() >= name.size() && equalFoldASCII(after.substr(0, name.size()), name) &&
        (after.size() == name.size() || after[name.size()] == '>' || isSpace(after[name.size()]) ||
         after[name.size()] == '/')) {
      pos_ = at;
      return;
    }
  }
  pos_ = html_.size();
}

std::optional<std::string_view> tagAttribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  const std::size_t n = attributes.size();
  while (i < n) {
    while (i < n && (isSpace(attributes[i]) || attributes[i] == '/')) ++i;
    std::size_t nameBegin = i;
    if (i < n && attributes[i] == '=') ++i;  // as in browsers, a leading '=' belongs to the name
    while (i < n && !isSpace(attributes[i]) && attributes[i] != '=' && attributes[i] != '/') ++i;
    std::string_view attr = attributes.substr(nameBegin, i - nameBegin);
    std::size_t j = i;
    while (j < n && isSpace(attributes[j])) ++j;
    std::string_view value;
    if (j < n && attributes[j] == '=') {
      ++j;
      while (j < n && isSpace(attributes[j])) ++j;
      if (j < n && (attributes[j] == '"' || attributes[j] == '\'')) {
        std::size_t close = attributes.find(attributes[j], j + 1);
        if (close == npos) close = n;
        value = attributes.substr(j + 1, close - j - 1);
        i = close == n ? n : close + 1;
      } else {
        std::size_t valueBegin = j;
        while (j < n && !isSpace(attributes[j])) ++j;
        value = attributes.substr(valueBegin, j - valueBegin);
        i = j;
      }
    }
    if (equalFoldASCII(attr, name)) return value;
  }
  return std::nullopt;
}

bool hasClassToken(std::string_view attributes, std::string_view token) {
  auto value = tagAttribute(attributes, "class");
  if (!value || token.empty()) return false;
  for (std::size_t at = value->find(token); at != npos; at = value->find(token, at + 1)) {
    bool startsWord = at == 0 || isSpace((*value)[at - 1]);
    std::size_t after = at + token.size();
    if (startsWord && (after == value->size() || isSpace((*value)[after]))) return true;
  }
  return false;
}

}  // namespace quarn::text
