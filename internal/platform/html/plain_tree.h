// A light element tree for markup that needs no repair: each end tag
// closes the element opened last, and no start tag is one that a browser
// would move, close others for, or read in a mode of its own. Such a page
// is read in one pass with the shared tag scanner, to exactly the elements,
// attributes and texts that the full tree (tree.h) holds for it; any other
// page is refused, and the caller reads it with the full tree instead.
//
// What it promises: Parse gives a tree only for valid UTF-8 without NUL
// or carriage-return bytes, with character references among the common
// ones (&amp; &lt; &gt; &quot; &apos; &nbsp; and numeric references to
// plain characters), comments and declarations that end plainly, and
// attributes written as name, name=value or name="value"; and only when
// no element is left open past a depth of kMaxPlainDepth. The html, head
// and body tags themselves are not elements here: what they hold is read
// alike either way. Work and memory are linear in the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::html {

// Open elements past which Parse refuses a page.
inline constexpr std::size_t kMaxPlainDepth = 256;

// A tag name of at most kNameKeyBytes bytes as one word, its first byte
// lowest; 0 for a longer name. No name byte is 0, so names compare as their
// keys.
inline constexpr std::size_t kNameKeyBytes = 8;
constexpr std::uint64_t NameKey(std::string_view name) {
  if (name.size() > kNameKeyBytes) return 0;
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < name.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
  return key;
}

class PlainTree {
 public:
  // The tree of `html`, or nothing when the page needs the full tree.
  // `html` must outlive the tree.
  [[nodiscard]] static std::optional<PlainTree> Parse(std::string_view html);

  // Element 0 is the document; element i's descendants are i+1 .. last(i).
  using Index = std::uint32_t;
  std::size_t size() const { return elements_.size(); }
  Index last(Index i) const { return elements_[i].last; }
  Index parent(Index i) const { return elements_[i].parent; }
  // Lower-case tag name; empty for the document.
  std::string_view name(Index i) const { return elements_[i].name; }
  // True when the element's name is `lowerName`; one comparison for a
  // short name given as a constant.
  bool is(Index i, std::string_view lowerName) const {
    const Element& e = elements_[i];
    if (lowerName.size() > kNameKeyBytes) return e.name == lowerName;
    return e.key == NameKey(lowerName) && e.name.size() == lowerName.size();
  }
  // The attribute's value with references decoded; nothing when absent.
  std::optional<std::string> attr(Index i, std::string_view attribute) const;
  // True when the element has the attribute, with a value or without.
  bool hasAttr(Index i, std::string_view attribute) const;
  // True when the class attribute holds `token` as one of its words (in
  // either letter case on a page without the plain doctype), as a class
  // selector matches.
  bool hasClass(Index i, std::string_view token) const;
  // True when the class attribute holds `part` in either letter case, as
  // the full tree's [class*=...] selector matches.
  bool classContains(Index i, std::string_view part) const;
  // The text inside the element as the full tree gives it: in document
  // order, at most `limit` bytes, cut at a character boundary.
  std::string text(Index i, std::size_t limit) const;

 private:
  // Offsets into the page fit 32 bits: Parse refuses pages above 8 MiB.
  struct Element {
    std::string_view name;                   // in the page, or in stored_
    std::uint64_t key = 0;                   // NameKey(name)
    std::uint32_t attrAt = 0, attrSize = 0;  // raw attributes after the name
    // The first class attribute's value, decoded (in the page, or in
    // stored_); data() is null when there is none.
    std::string_view classes;
    Index parent = 0, last = 0;
    std::uint32_t textBegin = 0, textEnd = 0;  // of texts_
  };
  std::string_view attributes(Index i) const;
  std::optional<std::string_view> classValue(Index i) const;

  std::string_view html_;
  std::vector<Element> elements_;
  // Names written with capitals, lowered, and class values that hold
  // references, decoded.
  std::deque<std::string> stored_;
  std::string texts_;  // every text of the page in document order, decoded
  bool classesFoldCase_ = false;
  friend class PlainTreeBuilder;
};

// Decodes the character references of `s` that PlainTree accepts onto
// `out`; false (with `out` partly written) at a reference it does not.
[[nodiscard]] bool appendPlainReferences(std::string& out, std::string_view s);

}  // namespace quarn::html
