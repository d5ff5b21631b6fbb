// Byte-level scanning helpers for the engines that skim large HTML pages
// and feeds by hand: a literal search that steps over the page on one rare
// byte, searches for one of two bytes or a byte outside plain ASCII, a
// UTF-8 validity check, and a walk over the tags of a page with their
// attributes. All are pure and linear; the word-wide ones read eight bytes
// at a time.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarn::text {

// A literal found by memchr on one of its rarer bytes, then compared.
// HTML is full of '<', '"' and lower-case letters; searching on a byte
// such as '?' or 'j' skips most of the page in large steps.
struct Literal {
  std::string_view text;
  std::size_t anchor = 0;  // offset of the byte searched for

  // How common a byte tends to be in a page, lowest first: quotes,
  // escapes and the like; other signs, digits and capitals; the markup's
  // own punctuation; then letters from the least common in English text.
  static int rarity(unsigned char c);
  // `text` anchored on its rarest byte (the first of equals).
  static Literal of(std::string_view text);

  // The first start of `text` at or after `pos` in `hay`, or npos.
  // Defined here so that the page scanners' inner loops can inline it.
  [[nodiscard]] std::size_t find(std::string_view hay, std::size_t pos) const {
    const char a = text[anchor];
    for (std::size_t at = pos + anchor; at < hay.size();) {
      const void* hit = std::memchr(hay.data() + at, a, hay.size() - at);
      if (!hit) break;
      std::size_t h = static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
      std::size_t start = h - anchor;
      if (start + text.size() <= hay.size() && hay.compare(start, text.size(), text) == 0) return start;
      at = h + 1;
    }
    return std::string_view::npos;
  }
};

// The first position at or after `from` holding `a` or `b`, or npos.
// (find_first_of calls memchr once per byte of the text.) Sixteen bytes a
// step where SSE2 is there.
[[nodiscard]] inline std::size_t findEither(std::string_view s, char a, char b, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == a || s[i] == b) return i;
  return std::string_view::npos;
}

// The first position at or after `from` holding `a`, `b` or `c`, or npos;
// sixteen bytes a step where SSE2 is there.
[[nodiscard]] inline std::size_t findAny(std::string_view s, char a, char b, char c, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const int mask = _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)), _mm_cmpeq_epi8(v, vc)));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return std::string_view::npos;
}

// A set of bytes to stop at, tested by table: one load per byte, whatever
// the set holds.
class ByteSet {
 public:
  // `bytes`, plus every byte below 0x20 when `controls`, plus every byte of
  // 0x80 and above when `nonASCII`.
  constexpr ByteSet(std::string_view bytes, bool controls, bool nonASCII) : in_{} {
    for (char c : bytes) in_[static_cast<unsigned char>(c)] = true;
    for (int c = 0; c < 0x20; ++c) in_[c] = in_[c] || controls;
    for (int c = 0x80; c < 0x100; ++c) in_[c] = in_[c] || nonASCII;
  }
  bool contains(char c) const { return in_[static_cast<unsigned char>(c)]; }
  // The first position at or after `from` holding a byte of the set;
  // s.size() when there is none.
  [[nodiscard]] std::size_t find(std::string_view s, std::size_t from) const {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = from;
    while (i < s.size() && !in_[p[i]]) ++i;
    return i;
  }

 private:
  bool in_[256];
};

// The places where a tag pattern can match, for patterns whose every match
// begins with `open` (such as "<a") and holds `key` (such as
// `class="title"`) before the first '>' after its start: each position of
// `open` from `from` on whose tag, up to that '>', holds `key` after it, in
// increasing order. Trying such a pattern anchored at each of them in turn
// finds the match an unanchored search would find first, without running
// it over the text between tags. Linear over a whole walk.
class TagStarts {
 public:
  TagStarts(std::string_view text, std::string_view open, std::string_view key, std::size_t from)
      : text_(text), open_(open), key_(key), cur_(from), keyFrom_(from) {}
  // The next start; npos when there is none.
  [[nodiscard]] std::size_t next();

 private:
  std::string_view text_, open_, key_;
  std::size_t cur_;            // no start before this is left to give
  std::size_t regionEnd_ = 0;  // starts of the current tag lie before this
  std::size_t keyFrom_;        // where to look for the next key
};

namespace detail {
// findEitherOrNonASCII below, eight bytes and then one at a time.
[[nodiscard]] std::size_t findEitherOrNonASCIIByWords(std::string_view s, char a, char b, std::size_t from);
}  // namespace detail

// The first position at or after `from` holding `a`, `b` or a byte of
// 0x80 and above; s.size() when there is none. Defined here, sixteen bytes
// a step where SSE2 is there, for the loops that stop at every character
// beyond ASCII.
[[nodiscard]] inline std::size_t findEitherOrNonASCII(std::string_view s, char a, char b, std::size_t from) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; from + 16 <= s.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    // A byte of 0x80 and above is negative as a signed byte.
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()), _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  return detail::findEitherOrNonASCIIByWords(s, a, b, from);
}

// The end of the run of bytes from `from` on that are printable ASCII or
// space (0x20 to 0x7F); s.size() when the run reaches the end.
[[nodiscard]] std::size_t printableASCIIRunEnd(std::string_view s, std::size_t from);

namespace detail {
// printableASCIIRunEnd below, eight bytes and then one at a time.
[[nodiscard]] std::size_t printableASCIIRunEndByWords(std::string_view s, std::size_t from, char a, char b, char c);
}  // namespace detail

// The end of the run of bytes from `from` on that are printable ASCII or
// space and none of `a`, `b`, `c`; s.size() when the run reaches the end.
// Defined here, sixteen bytes a step where SSE2 is there, so that a text
// reader that stops often at a byte to look at keeps its constants.
[[nodiscard]] inline std::size_t printableASCIIRunEnd(std::string_view s, std::size_t from, char a, char b, char c) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c), space = _mm_set1_epi8(0x20);
  for (; from + 16 <= s.size(); from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
    // A byte of 0x80 and above is negative as a signed byte, so below 0x20.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, va)),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, vb), _mm_cmpeq_epi8(v, vc)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask) return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  return detail::printableASCIIRunEndByWords(s, from, a, b, c);
}

// The length of the UTF-8 sequence at `i` (shortest form, no surrogate,
// at most U+10FFFF; 1 for an ASCII byte), or 0 when none starts there.
[[nodiscard]] inline std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char b = p[i];
  if (b < 0x80) return 1;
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
    return 0;
  }
  if (s.size() - i < len || p[i + 1] < lo || p[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (p[i + k] < 0x80 || p[i + k] > 0xBF) return 0;
  return len;
}

// True when `s` is valid UTF-8 (shortest forms, no surrogates, at most
// U+10FFFF); ASCII runs are passed over eight bytes at a time.
[[nodiscard]] bool isUTF8(std::string_view s);

// One tag of an HTML text: "<name attributes>" or "</name ...>".
struct HTMLTag {
  std::string_view name;        // as written
  std::string_view attributes;  // after the name, up to the closing '>'
  bool closing = false;
  std::size_t begin = 0;  // the '<'
  std::size_t end = 0;    // one past the '>' (the end of the text if none)

  // True when the name is `lower` in any letter case.
  [[nodiscard]] bool is(std::string_view lower) const;
};

// Walks the tags of an HTML text from left to right. A '<' starts a tag
// only before a letter (or '/' and a letter); a tag ends at its first
// '>', as the engines' patterns read tags. Comments, declarations and the
// contents of script and style elements are passed over, so markup and
// class names quoted in scripts and style sheets are never taken for tags.
// Each byte is looked at a bounded number of times.
class HTMLTagScanner {
 public:
  explicit HTMLTagScanner(std::string_view html, std::size_t from = 0) : html_(html), pos_(from) {}

  // The next tag, or false at the end of the text.
  [[nodiscard]] bool next(HTMLTag& tag);

 private:
  // Moves to the end tag of the script or style element whose content
  // starts at pos_ (to the end of the text when there is none).
  void skipRawText(std::string_view name);

  std::string_view html_;
  std::size_t pos_;
};

// The value of attribute `name` (any letter case) in a tag's attribute
// text: quoted in double or single quotes, or bare up to white space;
// empty for an attribute without a value. Only whole names count, so
// "href" does not match data-href. Entities are left as written.
[[nodiscard]] std::optional<std::string_view> tagAttribute(std::string_view attributes, std::string_view name);

// True when the tag's class attribute holds `token` as one of its
// white-space separated words (class names are case-sensitive).
[[nodiscard]] bool hasClassToken(std::string_view attributes, std::string_view token);

}  // namespace quarn::text
