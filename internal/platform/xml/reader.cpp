#include "internal/platform/xml/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"
#include "internal/platform/xml/chars.h"

namespace quarn::xml {
namespace {

using detail::appendNormalised;
using detail::isNameChar;
using detail::isNameStart;
using detail::isSpaceByte;
using detail::isXmlChar;
using detail::shown;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

}  // namespace

struct XmlReader::Impl {
  struct OpenElement {
    std::string_view qname;  // as written (in the document), for matching the end tag
    XmlName name;
    std::size_t bindings;  // namespace declarations this element made
  };

  std::string_view doc;
  XmlReaderOptions options;
  std::size_t pos = 0;
  bool prologDone = false;
  bool rootClosed = false;
  bool pendingEnd = false;  // a "<a/>" whose EndElement is still to come
  std::optional<Error> error;
  std::vector<OpenElement> open;
  // Prefix ("" for the default namespace) to the URIs bound to it, the
  // innermost last. `declared` lists the prefixes in the order they were
  // bound so an element's declarations are undone when it closes.
  std::unordered_map<std::string, std::vector<std::string>> scope;
  std::vector<std::string> declared;
  std::string textBuffer;  // readOwnText's, kept between calls

  Impl(std::string_view d, XmlReaderOptions o) : doc(d), options(o) {}

  // Records the first error; `at` is the byte offset it refers to.
  std::unexpected<Error> fail(std::string what, std::size_t at) {
    if (!error) {
      at = std::min(at, doc.size());
      auto line = 1 + std::count(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      error = Error(fmt::format("XML syntax error on line {}: {}", line, what));
    }
    return std::unexpected(*error);
  }
  std::unexpected<Error> fail(std::string what) { return fail(std::move(what), pos); }

  bool atEnd() const { return pos >= doc.size(); }
  // Where next() would read a run of text inside the root element.
  bool atOwnCharData() const {
    if (error || pendingEnd || !prologDone || rootClosed || atEnd() || atTag()) return false;
    return doc[pos] != '<' || startsWith("<![CDATA[") || startsWith("<!--") || startsWith("<?");
  }
  // At the '<' of a start or end tag (not of a comment, CDATA section,
  // processing instruction or other "<!" markup); a '<' that ends the
  // document counts as a start tag, which then fails.
  bool atTag() const {
    if (pos >= doc.size() || doc[pos] != '<') return false;
    return pos + 1 >= doc.size() || (doc[pos + 1] != '!' && doc[pos + 1] != '?');
  }
  bool startsWith(std::string_view s) const { return doc.substr(pos).starts_with(s); }

  bool skipSpace() {
    std::size_t start = pos;
    while (pos < doc.size() && isSpaceByte(doc[pos])) ++pos;
    return pos > start;
  }

  // Checks that `s` (found at offset `at`) is UTF-8 made of XML characters.
  Result<void> checkChars(std::string_view s, std::size_t at) {
    std::size_t i = 0;
    while (i < s.size()) {
      i = text::printableASCIIRunEnd(s, i);
      if (i == s.size()) break;
      std::size_t len = 1;
      char32_t cp = text::DecodeRune(s, i, len);
      if (cp == text::kReplacementChar && len == 1) return fail("invalid UTF-8", at + i);
      if (!isXmlChar(cp))
        return fail(fmt::format("illegal character U+{:04X}", static_cast<std::uint32_t>(cp)), at + i);
      i += len;
    }
    return {};
  }

  // Scans a name at `pos`; nothing (and `pos` unchanged) when none starts
  // there. Colons are left for the namespace step.
  std::optional<std::string_view> scanName() {
    std::size_t start = pos;
    std::size_t len = 1;
    if (atEnd()) return std::nullopt;
    const char c = doc[pos];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':')) {
      char32_t cp = text::DecodeRune(doc, pos, len);
      if (!isNameStart(cp) || (cp == text::kReplacementChar && len == 1)) return std::nullopt;
    }
    pos = detail::nameRunEnd(doc, pos + len);
    return doc.substr(start, pos - start);
  }

  // Reads "&...;" at `pos` and appends what it stands for.
  Result<void> readReference(std::string& out) {
    // The predefined entities as feeds write them, before the general way.
    static constexpr std::pair<std::string_view, char> kCommon[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [written, stands] : kCommon) {
      if (doc.compare(pos, written.size(), written) == 0) {
        out += stands;
        pos += written.size();
        return {};
      }
    }
    std::size_t start = pos;
    ++pos;  // '&'
    if (!atEnd() && doc[pos] == '#') {
      ++pos;
      bool hex = !atEnd() && doc[pos] == 'x';
      if (hex) ++pos;
      std::uint32_t value = 0;
      bool any = false, tooBig = false;
      while (!atEnd()) {
        char c = doc[pos];
        int digit;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (hex && c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (hex && c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          break;
        }
        any = true;
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        if (value > 0x10FFFF) {
          tooBig = true;
          value = 0x110000;  // keeps the arithmetic bounded; any further digit stays too big
        }
        ++pos;
      }
      if (!any || atEnd() || doc[pos] != ';') return fail("malformed character reference", start);
      ++pos;
      if (tooBig || !isXmlChar(value)) return fail("character reference to an illegal character", start);
      text::AppendRune(out, value);
      return {};
    }
    auto name = scanName();
    if (!name) return fail("malformed entity reference", start);
    if (atEnd() || doc[pos] != ';') return fail("malformed entity reference", start);
    ++pos;
    if (*name == "lt") {
      out += '<';
    } else if (*name == "gt") {
      out += '>';
    } else if (*name == "amp") {
      out += '&';
    } else if (*name == "apos") {
      out += '\'';
    } else if (*name == "quot") {
      out += '"';
    } else {
      return fail(fmt::format("undefined entity \"{}\"", shown(*name)), start);
    }
    return {};
  }

  // "<!-- ... -->" at `pos`; "--" inside is not allowed.
  Result<void> skipComment() {
    std::size_t start = pos;
    std::size_t body = pos + 4;
    std::size_t close = doc.find("-->", body);
    if (close == std::string_view::npos) return fail("unclosed comment", start);
    std::size_t dashes = doc.find("--", body);
    if (dashes != close) return fail("\"--\" inside a comment", dashes);
    if (auto ok = checkChars(doc.substr(body, close - body), body); !ok) return ok;
    pos = close + 3;
    return {};
  }

  // "<?target ...?>" at `pos`.
  Result<void> skipProcessingInstruction() {
    std::size_t start = pos;
    pos += 2;
    auto target = scanName();
    if (!target) return fail("invalid processing instruction", start);
    if (text::ToLowerASCII(*target) == "xml") return fail("XML declaration not at the start of the document", start);
    std::size_t close = doc.find("?>", pos);
    if (close == std::string_view::npos) return fail("unclosed processing instruction", start);
    if (pos < close && !isSpaceByte(doc[pos])) return fail("invalid processing instruction", start);
    if (auto ok = checkChars(doc.substr(pos, close - pos), pos); !ok) return ok;
    pos = close + 2;
    return {};
  }

  // "<!DOCTYPE ...>" at `pos`, internal subset included. Its declarations
  // are not read: nothing it declares is ever used.
  Result<void> skipDoctype() {
    std::size_t start = pos;
    pos += 9;
    bool inSubset = false;
    while (!atEnd()) {
      char c = doc[pos];
      if (c == '"' || c == '\'') {
        std::size_t close = doc.find(c, pos + 1);
        if (close == std::string_view::npos) break;
        pos = close + 1;
      } else if (inSubset && startsWith("<!--")) {
        if (auto ok = skipComment(); !ok) return ok;
      } else if (inSubset && startsWith("<?")) {
        std::size_t close = doc.find("?>", pos + 2);
        if (close == std::string_view::npos) break;
        pos = close + 2;
      } else if (c == '[' && !inSubset) {
        inSubset = true;
        ++pos;
      } else if (c == ']' && inSubset) {
        inSubset = false;
        ++pos;
      } else if (c == '>' && !inSubset) {
        ++pos;
        return checkChars(doc.substr(start, pos - start), start);
      } else {
        ++pos;
      }
    }
    return fail("unclosed DOCTYPE", start);
  }

  // "<?xml version=... encoding=... standalone=...?>" at offset 0.
  Result<void> readXmlDeclaration() {
    std::size_t start = pos;
    pos += 5;
    bool sawVersion = false;
    for (;;) {
      bool space = skipSpace();
      if (startsWith("?>")) {
        pos += 2;
        break;
      }
      if (atEnd()) return fail("unclosed XML declaration", start);
      if (!space) return fail("malformed XML declaration", start);
      auto name = scanName();
      if (!name) return fail("malformed XML declaration", start);
      skipSpace();
      if (atEnd() || doc[pos] != '=') return fail("malformed XML declaration", start);
      ++pos;
      skipSpace();
      if (atEnd() || (doc[pos] != '"' && doc[pos] != '\'')) return fail("malformed XML declaration", start);
      std::size_t close = doc.find(doc[pos], pos + 1);
      if (close == std::string_view::npos) return fail("unclosed XML declaration", start);
      std::string_view value = doc.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      if (*name == "version") {
        if (!value.starts_with("1.")) return fail(fmt::format("unsupported XML version \"{}\"", shown(value)), start);
        sawVersion = true;
      } else if (*name == "encoding") {
        std::string enc = text::ToLowerASCII(value);
        if (enc != "utf-8" && enc != "utf8" && enc != "us-ascii" && enc != "ascii")
          return fail(fmt::format("unsupported encoding \"{}\"", shown(value)), start);
      } else if (*name != "standalone") {
        return fail("malformed XML declaration", start);
      }
    }
    if (!sawVersion) return fail("XML declaration without version", start);
    return {};
  }

  // Everything before the root element. Leaves `pos` at its "<".
  Result<void> readProlog() {
    if (startsWith("\xEF\xBB\xBF")) pos += 3;
    if (startsWith("\xFE\xFF") || startsWith("\xFF\xFE")) return fail("unsupported encoding \"UTF-16\"");
    if (startsWith("<?xml") && pos + 5 < doc.size() && (isSpaceByte(doc[pos + 5]) || doc[pos + 5] == '?')) {
      if (auto ok = readXmlDeclaration(); !ok) return ok;
    }
    bool doctypeSeen = false;
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("no root element");
      if (startsWith("<!--")) {
        if (auto ok = skipComment(); !ok) return ok;
      } else if (startsWith("<?")) {
        if (auto ok = skipProcessingInstruction(); !ok) return ok;
      } else if (startsWith("<!DOCTYPE")) {
        if (doctypeSeen) return fail("second DOCTYPE");
        doctypeSeen = true;
        if (auto ok = skipDoctype(); !ok) return ok;
      } else if (doc[pos] == '<' && pos + 1 < doc.size() && doc[pos + 1] != '!' && doc[pos + 1] != '/') {
        prologDone = true;
        return {};
      } else {
        return fail("content before the root element");
      }
    }
  }

  // Everything after the root element: comments, processing instructions
  // and white space only.
  Result<XmlToken> readEpilog() {
    for (;;) {
      skipSpace();
      if (atEnd()) return XmlToken{};
      if (startsWith("<!--")) {
        if (auto ok = skipComment(); !ok) return std::unexpected(ok.error());
      } else if (startsWith("<?")) {
        if (auto ok = skipProcessingInstruction(); !ok) return std::unexpected(ok.error());
      } else {
        return fail("content after the root element");
      }
    }
  }

  // A quoted attribute value at `pos`, decoded and normalised.
  Result<void> readAttrValue(std::string& out) {
    std::size_t start = pos;
    if (atEnd() || (doc[pos] != '"' && doc[pos] != '\'')) return fail("attribute value not quoted");
    char quote = doc[pos++];
    for (;;) {
      if (atEnd()) return fail("unclosed attribute value", start);
      char c = doc[pos];
      if (c == quote) {
        ++pos;
        return {};
      }
      if (c == '<') return fail("\"<\" in an attribute value");
      if (c == '&') {
        if (auto ok = readReference(out); !ok) return ok;
        continue;
      }
      std::size_t end = doc.find_first_of(quote == '"' ? std::string_view("\"<&") : std::string_view("'<&"), pos);
      if (end == std::string_view::npos) end = doc.size();
      std::string_view seg = doc.substr(pos, end - pos);
      if (auto ok = checkChars(seg, pos); !ok) return ok;
      std::size_t from = out.size();
      appendNormalised(out, seg);
      for (std::size_t i = from; i < out.size(); ++i)
        if (out[i] == '\n' || out[i] == '\t') out[i] = ' ';
      pos = end;
    }
  }

  Result<XmlName> resolve(std::string_view qname, bool isAttribute, std::size_t at) {
    std::size_t colon = qname.find(':');
    if (colon == std::string_view::npos) {
      if (isAttribute || scope.empty()) return XmlName{"", std::string(qname)};
      auto it = scope.find("");
      std::string space = (it == scope.end() || it->second.empty()) ? std::string() : it->second.back();
      return XmlName{std::move(space), std::string(qname)};
    }
    std::string_view prefix = qname.substr(0, colon), local = qname.substr(colon + 1);
    if (prefix.empty() || local.empty() || local.find(':') != std::string_view::npos)
      return fail(fmt::format("invalid name \"{}\"", shown(qname)), at);
    if (prefix == "xml") return XmlName{std::string(kXmlNamespace), std::string(local)};
    auto it = scope.find(std::string(prefix));
    if (it == scope.end() || it->second.empty())
      return fail(fmt::format("undeclared namespace prefix \"{}\"", shown(prefix)), at);
    return XmlName{it->second.back(), std::string(local)};
  }

  void unbind(std::size_t count) {
    for (; count > 0; --count) {
      auto it = scope.find(declared.back());
      it->second.pop_back();
      if (it->second.empty()) scope.erase(it);
      declared.pop_back();
    }
  }

  // An attribute as a start tag writes it.
  struct RawAttr {
    std::string_view name;
    std::string value;
    std::size_t at;
  };

  Result<XmlToken> readStartTag() {
    std::size_t start = pos;
    ++pos;  // '<'
    auto qname = scanName();
    if (!qname) return fail("invalid element name", start);
    std::vector<RawAttr> raw;
    bool selfClosing = false;
    for (;;) {
      bool space = skipSpace();
      if (atEnd()) return fail(fmt::format("unexpected end of document in tag <{}>", shown(*qname)), start);
      if (startsWith("/>")) {
        pos += 2;
        selfClosing = true;
        break;
      }
      if (doc[pos] == '>') {
        ++pos;
        break;
      }
      if (!space) return fail(fmt::format("malformed tag <{}>", shown(*qname)));
      std::size_t at = pos;
      auto name = scanName();
      if (!name) return fail(fmt::format("invalid attribute name in tag <{}>", shown(*qname)), at);
      skipSpace();
      if (atEnd() || doc[pos] != '=') return fail(fmt::format("attribute \"{}\" without value", shown(*name)), at);
      ++pos;
      skipSpace();
      RawAttr attr{*name, {}, at};
      if (auto ok = readAttrValue(attr.value); !ok) return std::unexpected(ok.error());
      raw.push_back(std::move(attr));
    }

    if (open.size() >= options.maxDepth)
      return fail(fmt::format("elements nested deeper than {}", options.maxDepth), start);

    // Sorting keeps the duplicate checks linear-logarithmic however many
    // attributes a hostile tag carries.
    if (raw.size() > 1) {
      std::vector<const RawAttr*> byName;
      byName.reserve(raw.size());
      for (const auto& a : raw) byName.push_back(&a);
      std::sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->name < b->name; });
      for (std::size_t i = 1; i < byName.size(); ++i)
        if (byName[i]->name == byName[i - 1]->name)
          return fail(fmt::format("duplicate attribute \"{}\"", shown(byName[i]->name)), byName[i]->at);
    }

    // A failure below leaves the scope as it is: errors are sticky, so it
    // is never consulted again.
    std::size_t bindings = 0;
    for (const auto& a : raw) {
      std::string prefix;
      if (a.name == "xmlns") {
        prefix = "";
      } else if (a.name.starts_with("xmlns:")) {
        prefix = std::string(a.name.substr(6));
        if (prefix.empty() || prefix.find(':') != std::string::npos || prefix == "xmlns") {
          return fail(fmt::format("invalid namespace declaration \"{}\"", shown(a.name)), a.at);
        }
        if (a.value.empty()) {
          return fail(fmt::format("empty namespace for prefix \"{}\"", shown(prefix)), a.at);
        }
      } else {
        continue;
      }
      if ((prefix == "xml") != (a.value == kXmlNamespace) || a.value == kXmlnsNamespace) {
        return fail(fmt::format("reserved namespace in \"{}\"", shown(a.name)), a.at);
      }
      scope[prefix].push_back(a.value);
      declared.push_back(std::move(prefix));
      ++bindings;
    }

    return startElement(*qname, start, raw, selfClosing, bindings);
  }

  // The token of a start tag read by readStartTag, and the element opened.
  Result<XmlToken> startElement(std::string_view qname, std::size_t start, std::vector<RawAttr>& raw, bool selfClosing,
                                std::size_t bindings) {
    // The token is built in the result itself, which every path returns,
    // so that it is never moved.
    Result<XmlToken> out(std::in_place);
    XmlToken& tok = *out;
    tok.kind = XmlTokenKind::StartElement;
    if (scope.empty() && qname.find(':') == std::string_view::npos) {
      tok.name.local.assign(qname);  // no namespace anywhere yet
    } else {
      auto name = resolve(qname, false, start);
      if (!name) {
        out = std::unexpected(name.error());
        return out;
      }
      tok.name = std::move(*name);
    }
    for (auto& a : raw) {
      if (a.name == "xmlns" || a.name.starts_with("xmlns:")) continue;
      auto an = resolve(a.name, true, a.at);
      if (!an) {
        out = std::unexpected(an.error());
        return out;
      }
      tok.attrs.push_back(XmlAttr{std::move(*an), std::move(a.value)});
    }
    if (tok.attrs.size() > 1) {
      // Two prefixes bound to one URI can still name the same attribute.
      std::vector<const XmlAttr*> byName;
      byName.reserve(tok.attrs.size());
      for (const auto& a : tok.attrs) byName.push_back(&a);
      auto key = [](const XmlAttr* a) { return std::tie(a->name.space, a->name.local); };
      std::sort(byName.begin(), byName.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
      for (std::size_t i = 1; i < byName.size(); ++i)
        if (byName[i]->name == byName[i - 1]->name) {
          out = fail(fmt::format("duplicate attribute \"{}\"", shown(byName[i]->name.local)), start);
          return out;
        }
    }

    OpenElement& opened = open.emplace_back();
    opened.qname = qname;
    opened.name = tok.name;
    opened.bindings = bindings;
    pendingEnd = selfClosing;
    return out;
  }

  Result<XmlToken> closeTop() {
    Result<XmlToken> out(std::in_place);
    out->kind = XmlTokenKind::EndElement;
    out->name = std::move(open.back().name);
    dropTop();
    return out;
  }

  void dropTop() {
    unbind(open.back().bindings);
    open.pop_back();
    if (open.empty()) rootClosed = true;
  }

  // Where next() would read an end tag.
  bool atEndTag() const {
    return !error && !pendingEnd && prologDone && !rootClosed && pos + 1 < doc.size() && doc[pos] == '<' &&
           doc[pos + 1] == '/';
  }

  Result<XmlToken> readEndTag() {
    if (auto ok = matchEndTag(); !ok) return std::unexpected(ok.error());
    return closeTop();
  }

  // Reads the end tag at `pos` and checks that it closes the innermost
  // element, which is left open.
  Result<void> matchEndTag() {
    // Most often the open element's name as its start tag wrote it, then
    // '>': what the careful reading below accepts, without its scan.
    const std::string_view current = open.back().qname;
    const std::size_t gt = pos + 2 + current.size();
    if (gt < doc.size() && doc[gt] == '>' && doc.compare(pos + 2, current.size(), current) == 0) {
      pos = gt + 1;
      return {};
    }
    std::size_t start = pos;
    pos += 2;
    auto qname = scanName();
    if (!qname) return fail("invalid end tag", start);
    skipSpace();
    if (atEnd()) return fail(fmt::format("unexpected end of document in end tag </{}>", shown(*qname)), start);
    if (doc[pos] != '>') return fail(fmt::format("malformed end tag </{}>", shown(*qname)), start);
    ++pos;
    if (*qname != open.back().qname)
      return fail(fmt::format("element <{}> closed by </{}>", shown(open.back().qname), shown(*qname)), start);
    return {};
  }

  // A run of text, references, CDATA sections, comments and processing
  // instructions up to the next tag.
  Result<void> readCharData(std::string& out) {
    while (!atEnd()) {
      char c = doc[pos];
      if (c == '<') {
        if (atTag()) return {};
        if (startsWith("<![CDATA[")) {
          std::size_t body = pos + 9;
          std::size_t close = doc.find("]]>", body);
          if (close == std::string_view::npos) return fail("unclosed CDATA section");
          std::string_view seg = doc.substr(body, close - body);
          if (auto ok = checkChars(seg, body); !ok) return ok;
          appendNormalised(out, seg);
          pos = close + 3;
        } else if (startsWith("<!--")) {
          if (auto ok = skipComment(); !ok) return ok;
        } else if (startsWith("<?")) {
          if (auto ok = skipProcessingInstruction(); !ok) return ok;
        } else {
          return {};
        }
      } else if (c == '&') {
        if (auto ok = readReference(out); !ok) return ok;
      } else if (!detail::appendPlainText(out, doc, pos)) {
        // Something to report in this run: read it again the careful way,
        // which finds the same fault the same way every time.
        std::size_t end = text::findEither(doc, '<', '&', pos);
        if (end == std::string_view::npos) end = doc.size();
        std::string_view seg = doc.substr(pos, end - pos);
        if (std::size_t bad = seg.find("]]>"); bad != std::string_view::npos) return fail("\"]]>\" in text", pos + bad);
        if (auto ok = checkChars(seg, pos); !ok) return ok;
        appendNormalised(out, seg);
        pos = end;
      }
    }
    return {};
  }

  Result<XmlToken> next() {
    if (error) return std::unexpected(*error);
    if (pendingEnd) {
      pendingEnd = false;
      return closeTop();
    }
    if (!prologDone) {
      if (auto ok = readProlog(); !ok) return std::unexpected(ok.error());
      return readStartTag();
    }
    if (rootClosed) return readEpilog();
    for (;;) {
      if (atEnd())
        return fail(fmt::format("unexpected end of document: element <{}> not closed", shown(open.back().qname)));
      if (atTag()) {
        if (pos + 1 < doc.size() && doc[pos + 1] == '/') return readEndTag();
        return readStartTag();
      }
      if (doc[pos] == '<' && !startsWith("<![CDATA[") && !startsWith("<!--") && !startsWith("<?"))
        return fail("unexpected \"<!\" in content");
      XmlToken tok;
      tok.kind = XmlTokenKind::CharData;
      if (auto ok = readCharData(tok.text); !ok) return std::unexpected(ok.error());
      // A run of comments alone gives no text; go on to what follows.
      if (!tok.text.empty()) return tok;
    }
  }
};

XmlReader::XmlReader(std::string_view doc, XmlReaderOptions options) : impl_(std::make_unique<Impl>(doc, options)) {}
XmlReader::~XmlReader() = default;
XmlReader::XmlReader(XmlReader&&) noexcept = default;
XmlReader& XmlReader::operator=(XmlReader&&) noexcept = default;

Result<XmlToken> XmlReader::next() { return impl_->next(); }

std::size_t XmlReader::depth() const { return impl_->open.size(); }

Result<std::string> XmlReader::readOwnText() {
  std::size_t d = depth();
  if (d == 0) return Fail("readOwnText called outside an element");
  // Gathered in the reader's own buffer, which keeps its room from one
  // text to the next, then copied out once at its length.
  std::string& out = impl_->textBuffer;
  out.clear();
  for (;;) {
    // The element's own text is read straight into the result, without a
    // token in between.
    if (depth() == d && impl_->atOwnCharData()) {
      if (auto ok = impl_->readCharData(out); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (depth() == d && impl_->atEndTag()) {
      if (auto ok = impl_->matchEndTag(); !ok) return std::unexpected(ok.error());
      impl_->dropTop();
      return std::string(out);
    }
    auto tok = next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == XmlTokenKind::CharData && depth() == d) out += tok->text;
    if (tok->kind == XmlTokenKind::EndElement && depth() < d) return std::string(out);
    if (tok->kind == XmlTokenKind::EndOfDocument) return std::string(out);
  }
}

Result<void> XmlReader::skipElement() {
  std::size_t d = depth();
  if (d == 0) return Fail("skipElement called outside an element");
  std::string skipped;  // text is checked as ever, then dropped
  for (;;) {
    if (impl_->atOwnCharData()) {
      skipped.clear();
      if (auto ok = impl_->readCharData(skipped); !ok) return std::unexpected(ok.error());
      continue;
    }
    if (depth() == d && impl_->atEndTag()) {
      if (auto ok = impl_->matchEndTag(); !ok) return std::unexpected(ok.error());
      impl_->dropTop();
      return {};
    }
    auto tok = next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == XmlTokenKind::EndElement && depth() < d) return {};
    if (tok->kind == XmlTokenKind::EndOfDocument) return {};
  }
}

}  // namespace quarn::xml
