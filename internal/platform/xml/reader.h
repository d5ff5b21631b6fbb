// A small strict XML reader for the feeds that engines read (Atom, RSS):
// it walks one in-memory document token by token, without building a tree.
//
// What it promises:
//  - Well-formedness is checked as it goes: mismatched or unclosed tags,
//    bad names, a second root element, text outside the root, duplicate
//    attributes, "--" in comments, "]]>" in text, characters that XML does
//    not allow and invalid UTF-8 are errors. The first error is sticky:
//    every later call returns it again, so a malformed document never
//    yields a partial walk that looks complete.
//  - Namespaces are resolved through xmlns declarations: every element
//    and prefixed attribute name carries its namespace URI; an undeclared
//    prefix is an error.
//  - The five predefined entities and numeric character references are
//    decoded; CDATA sections read as text; comments and processing
//    instructions are skipped. A DOCTYPE is skipped without reading its
//    declarations, so no entity is ever expanded and any other entity
//    reference is an error.
//  - Work is linear in the input and memory bounded by it; nesting is
//    bounded by XmlReaderOptions::maxDepth.
// The document must be UTF-8 (or declare US-ASCII); other declared
// encodings are refused. A document without a root element is an error.
//
// Errors read "XML syntax error on line <n>: <what>".
//
// A typical walk:
//   XmlReader r(body);
//   for (;;) {
//     auto tok = r.next();
//     if (!tok) return std::unexpected(tok.error());
//     if (tok->kind == XmlTokenKind::EndOfDocument) break;
//     if (tok->kind == XmlTokenKind::StartElement && tok->name.local == "title") {
//       auto text = r.readOwnText();  // consumes through </title>
//       ...
//     }
//   }
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::xml {

struct XmlName {
  std::string space;  // namespace URI; empty when none
  std::string local;  // name without its prefix
  friend bool operator==(const XmlName&, const XmlName&) = default;
};

struct XmlAttr {
  XmlName name;       // unprefixed attributes have no namespace
  std::string value;  // entities decoded, white space normalised to spaces
};

enum class XmlTokenKind {
  StartElement,   // name, attrs; "<a/>" gives StartElement then EndElement
  EndElement,     // name
  CharData,       // text: a run of text and CDATA inside the root element
  EndOfDocument,  // the root element closed and nothing but comments,
                  // processing instructions and white space followed
};

struct XmlToken {
  XmlTokenKind kind = XmlTokenKind::EndOfDocument;
  XmlName name;
  std::vector<XmlAttr> attrs;
  std::string text;
};

struct XmlReaderOptions {
  // Elements open at once beyond this are an error.
  std::size_t maxDepth = 256;
};

class XmlReader {
 public:
  // `doc` must outlive the reader.
  explicit XmlReader(std::string_view doc, XmlReaderOptions options = {});
  ~XmlReader();
  XmlReader(XmlReader&&) noexcept;
  XmlReader& operator=(XmlReader&&) noexcept;

  // The next token. After EndOfDocument, EndOfDocument again.
  [[nodiscard]] Result<XmlToken> next();

  // To be called right after a StartElement token: reads through the end
  // of that element and gives its own character data joined together; the
  // text of nested elements is skipped.
  [[nodiscard]] Result<std::string> readOwnText();

  // To be called right after a StartElement token: reads through the end
  // of that element.
  [[nodiscard]] Result<void> skipElement();

  // Elements currently open.
  std::size_t depth() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::xml
