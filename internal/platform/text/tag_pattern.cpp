/*
 * Keeps repeated searches cheap by reusing the last hit for starts it still answers, and builds on
 * that to match a key inside one tag and to list candidate places backwards.
 */
#include "internal/platform/text/tag_pattern.h"

namespace quarn::text {
namespace {
constexpr std::size_t npos = std::string_view::npos;
}  // namespace

std::size_t LiteralFinder::find(std::size_t from) {
  if (searched_ && from >= lastFrom_ && (lastHit_ == npos || from <= lastHit_)) return lastHit_;
  std::size_t hit;
  if (searched_ && from < lastFrom_) {
    // Only a start before the previous search's start is new.
    const std::size_t end = std::min(text_.size(), lastFrom_ + literal_.size() - 1);
    // The stretch ends so that a literal starting at lastFrom_ - 1 still fits: for two bytes and
    // lastFrom_ 5 it ends at 6.
    hit = text_.substr(0, end).find(literal_, from);
    if (hit == npos) hit = lastHit_;
  } else {
    hit = text_.find(literal_, from);
  }
  searched_ = true;
  lastFrom_ = from;
  lastHit_ = hit;
  return hit;
}

std::size_t tagHolding(std::string_view text, std::size_t start, std::string_view open, std::string_view key,
                       MarkupFinders& f) {
  const std::size_t gt = f.tagEnd.find(start + open.size());
  if (gt == npos) return npos;
  // The extra 1 is the byte that [^>]+ must take, so "<divk=1>" fails; cutting at gt keeps the key
  // before the '>'.
  const std::size_t at = text.substr(0, gt).find(key, start + open.size() + 1);
  return at == npos ? npos : gt;
}

std::vector<std::size_t> placesLastFirst(std::string_view text, std::string_view literal, std::size_t from,
                                         std::size_t to) {
  std::vector<std::size_t> places;
  // Lets a literal start at to - 1 but no later.
  const std::string_view inside = text.substr(0, std::min(text.size(), to + literal.size() - 1));
  for (std::size_t at = inside.find(literal, from); at != npos; at = inside.find(literal, at + 1))
    places.push_back(at);
  return {places.rbegin(), places.rend()};
}

}  // namespace quarn::text
