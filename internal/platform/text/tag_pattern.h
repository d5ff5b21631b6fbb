// Building blocks for hand-written matchers of the tag patterns that page
// engines read result pages with, such as <div[^>]+class="snippet"[^>]*>.
// Each gives exactly what a backtracking regular-expression matcher gives
// for the piece of pattern written beside it: greedy parts take the last
// place that lets the rest match, lazy parts the first. Repeated searches
// go through finders that remember their last answer, so a walk that
// tries many starts, or many places inside one tag, stays linear in the
// text instead of reading the same stretch again for every try.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quarn::text {

// The first place of `literal` at or after a position, for searches from
// positions that mostly grow. A search that starts between the previous
// start and the previous hit gives that hit again without reading; one
// that starts before reads only up to the previous start.
class LiteralFinder {
 public:
  LiteralFinder(std::string_view text, std::string_view literal) : text_(text), literal_(literal) {}

  // The first start of the literal at or after `from`; npos when none.
  [[nodiscard]] std::size_t find(std::size_t from);

 private:
  std::string_view text_, literal_;
  bool searched_ = false;
  std::size_t lastFrom_ = 0, lastHit_ = std::string_view::npos;
};

// The first place at or after a position where `literal` starts and
// `accepts(place)` holds, with the same memory as LiteralFinder, for a
// predicate that depends on the place alone.
template <class Accepts>
class AnchorFinder {
 public:
  AnchorFinder(std::string_view text, std::string_view literal, Accepts accepts)
      : text_(text), literal_(literal), accepts_(accepts) {}

  [[nodiscard]] std::size_t find(std::size_t from) {
    constexpr std::size_t npos = std::string_view::npos;
    if (searched_ && from >= lastFrom_ && (lastHit_ == npos || from <= lastHit_)) return lastHit_;
    // Before the previous start only the stretch up to it is new.
    const std::size_t limit = searched_ && from < lastFrom_ ? lastFrom_ : npos;
    std::size_t hit = npos;
    for (std::size_t at = text_.find(literal_, from); at != npos && at < limit; at = text_.find(literal_, at + 1)) {
      if (accepts_(at)) {
        hit = at;
        break;
      }
    }
    if (hit == npos && limit != npos) hit = lastHit_;
    searched_ = true;
    lastFrom_ = from;
    lastHit_ = hit;
    return hit;
  }

 private:
  std::string_view text_, literal_;
  Accepts accepts_;
  bool searched_ = false;
  std::size_t lastFrom_ = 0, lastHit_ = std::string_view::npos;
};

// The finders of one text for the bytes that end tags, values and texts.
struct MarkupFinders {
  explicit MarkupFinders(std::string_view text) : tagEnd(text, ">"), quote(text, "\""), tagStart(text, "<") {}
  LiteralFinder tagEnd, quote, tagStart;
};

// `OPEN[^>]+KEY[^>]*>` at `start` (where `open` is written): the place of
// the closing '>', or npos when the pattern does not match there.
[[nodiscard]] std::size_t tagHolding(std::string_view text, std::size_t start, std::string_view open,
                                     std::string_view key, MarkupFinders& f);

// The places where `literal` starts in [from, to), last first: the order in
// which a greedy [^>]+ before it is tried.
[[nodiscard]] std::vector<std::size_t> placesLastFirst(std::string_view text, std::string_view literal,
                                                       std::size_t from, std::size_t to);

// The quoted values that `OPEN[^>]+ATTR"[^"]*WORD[^"]*"` can match at
// `start` (`attr` written with its '=' and opening quote, such as
// `class="`), in the order a matcher tries them: `rest(begin, end)` is
// called with each value's bounds (`end` at its closing quote) until it
// returns true, which ends the match; false when no value does.
template <class Rest>
bool quotedValueHolding(std::string_view text, std::size_t start, std::string_view open, std::string_view attr,
                        std::string_view word, MarkupFinders& f, Rest rest) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t from = start + open.size() + 1;
  std::size_t gt = f.tagEnd.find(start + open.size());
  for (std::size_t at : placesLastFirst(text, attr, from, gt == npos ? text.size() : gt)) {
    const std::size_t begin = at + attr.size();
    const std::size_t end = f.quote.find(begin);
    if (end == npos) continue;
    if (text.substr(begin, end - begin).find(word) == npos) continue;
    if (rest(begin, end)) return true;
  }
  return false;
}

}  // namespace quarn::text
