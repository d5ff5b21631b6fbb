// An HTML element tree built the way browsers build it, with CSS-selector
// queries over it, for the engines that read result pages structurally.
//
// Promises: parsing never fails on malformed markup (it is repaired as a
// browser would repair it); character references in text and attribute
// values are decoded and invalid UTF-8 reads as U+FFFD; queries give
// elements in document order, each once. Parsing is bounded: once nesting
// passes kMaxHTMLDepth open elements the parse ends within the next few
// kilobytes, keeping the tree built so far, because the tree builder's cost
// grows with the square of the depth. The same holds once the parser's text
// storage passes kMaxHTMLTextBytes: text that stray tags split into many
// pieces is appended to one node, and each piece copies the whole text into
// fresh memory. A document, its nodes and the selectors used on it belong
// to one thread at a time; build them per call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::html {

// Open elements past which the parse stops; real pages stay far below.
inline constexpr std::size_t kMaxHTMLDepth = 512;
// Text storage past which the parse stops; a megabyte page needs about one
// megabyte of it, while a few hundred kilobytes of text split by stray end
// tags would need gigabytes.
inline constexpr std::size_t kMaxHTMLTextBytes = std::size_t{32} << 20;

// A compiled CSS selector list such as "section article" or
// "span[class*='url'][class*='partner'], li". Selectors are written by this
// program, not taken from outside input.
class HTMLSelector {
 public:
  // Compiles `css`. Spaces around the combinators > + ~ and the group comma
  // are normalised first, so "a>b" and "a > b" are the same selector. An
  // invalid selector fails with "invalid CSS selector \"<css>\"".
  [[nodiscard]] static Result<HTMLSelector> Compile(std::string_view css);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit HTMLSelector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// `css` with white space collapsed and single spaces around the combinators
// and commas outside quotes, brackets and parentheses.
std::string normalizeSelector(std::string_view css);

class HTMLDocument;

// A node of a document: an element, or the document itself (root()). Valid
// while its document lives. Cheap to copy.
class HTMLNode {
 public:
  // Lower-case tag name; empty for the document node.
  std::string tag() const;
  // The value of attribute `name` (lower case), decoded; nothing when absent.
  std::optional<std::string> attr(std::string_view name) const;
  // All text inside the node in document order, not trimmed, at most
  // `limit` bytes (cut at a character boundary). Comments are not text.
  std::string text(std::size_t limit = std::numeric_limits<std::size_t>::max()) const;

  // The elements inside this node (never the node itself) that match `sel`
  // in the whole document, in document order. As in a browser's
  // querySelectorAll, an ancestor named by `sel` may lie outside the node.
  std::vector<HTMLNode> select(const HTMLSelector& sel) const;
  // The first of select(sel), or nothing.
  std::optional<HTMLNode> first(const HTMLSelector& sel) const;
  // True when select(sel) is not empty.
  bool contains(const HTMLSelector& sel) const;

  friend bool operator==(const HTMLNode& a, const HTMLNode& b) { return a.index_ == b.index_ && a.doc_ == b.doc_; }

 private:
  friend class HTMLDocument;
  struct DocImpl;
  HTMLNode(const DocImpl* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const DocImpl* doc_;
  std::uint32_t index_;  // position in document order; 0 is the document
};

class HTMLDocument {
 public:
  // Parses a whole page. Fails only when the parser cannot be set up.
  [[nodiscard]] static Result<HTMLDocument> Parse(std::string_view html);

  HTMLDocument(HTMLDocument&&) noexcept;
  HTMLDocument& operator=(HTMLDocument&&) noexcept;
  ~HTMLDocument();

  // The document node; root().select(sel) gives every matching element.
  HTMLNode root() const;
  // True when the parse stopped early at kMaxHTMLDepth.
  bool cutAtDepth() const;
  // True when the parse stopped early at kMaxHTMLTextBytes.
  bool cutAtTextLimit() const;
  // Number of nodes (document, elements, text, comments) in the tree.
  std::size_t nodeCount() const;

 private:
  explicit HTMLDocument(std::unique_ptr<HTMLNode::DocImpl> impl);
  std::unique_ptr<HTMLNode::DocImpl> impl_;
};

}  // namespace quarn::html
