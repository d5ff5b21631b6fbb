#include "internal/platform/html/plain_tree.h"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"

namespace quarn::html {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Elements that hold nothing and take no end tag.
constexpr std::array<std::string_view, 15> kVoid = {"area",  "base",  "basefont", "bgsound", "br",
                                                    "embed", "hr",    "img",      "input",   "link",
                                                    "meta",  "param", "source",   "track",   "wbr"};
// Start tags that a browser reads in a mode of its own, moves elsewhere,
// or answers by closing or reopening other elements. A form and a button
// are read here, but not inside another of their kind (see startTag).
constexpr std::array<std::string_view, 36> kRefused = {
    "table",    "caption",   "col",      "colgroup", "tbody",    "td",  "tfoot",    "th",      "thead",
    "tr",       "select",    "option",   "optgroup", "textarea", "xmp", "iframe",   "noembed", "noframes",
    "noscript", "plaintext", "pre",      "listing",  "math",     "svg", "frameset", "frame",   "image",
    "isindex",  "keygen",    "menuitem", "nobr",     "rb",       "rp",  "rt",       "rtc",     "template"};
// Start tags that leave an open paragraph open.
constexpr std::array<std::string_view, 34> kPhrasing = {
    "a",   "abbr", "b",     "bdi", "bdo",   "br",   "button", "cite", "code", "data",  "dfn",  "em",
    "i",   "img",  "input", "kbd", "label", "mark", "q",      "s",    "samp", "small", "span", "strong",
    "sub", "sup",  "time",  "u",   "var",   "wbr",  "font",   "big",  "tt",   "strike"};
constexpr std::array<std::string_view, 6> kHeadings = {"h1", "h2", "h3", "h4", "h5", "h6"};
// Their tags are no elements of PlainTree: what they hold is read alike.
constexpr std::array<std::string_view, 3> kFrame = {"html", "head", "body"};

// What the builder needs to know of a tag name, from the lists above and
// the names whose start tags look at the open elements.
enum Kind : std::uint16_t {
  kIsVoid = 1,
  kIsRefused = 2,
  kIsPhrasing = 4,
  kIsHeading = 8,
  kIsFrame = 16,
  kIsRaw = 32,  // script, style and title: text up to the end tag
  kIsParagraph = 64,
  kIsLink = 128,
  kIsDefinition = 256,  // dd, dt
  kIsForm = 512,
  kIsButton = 1024,
  kIsListItem = 2048,
  kIsList = 4096,  // ul, ol, menu
};

// The kinds of the listed names, in an open-addressed table by key.
class KindTable {
 public:
  constexpr KindTable() {
    for (auto n : kVoid) add(n, kIsVoid);
    for (auto n : kRefused) add(n, kIsRefused);
    for (auto n : kPhrasing) add(n, kIsPhrasing);
    for (auto n : kHeadings) add(n, kIsHeading);
    for (auto n : kFrame) add(n, kIsFrame);
    for (std::string_view n : {"script", "style", "title"}) add(n, kIsRaw);
    add("p", kIsParagraph);
    add("a", kIsLink);
    add("dd", kIsDefinition);
    add("dt", kIsDefinition);
    add("form", kIsForm);
    add("button", kIsButton);
    add("li", kIsListItem);
    for (std::string_view n : {"ul", "ol", "menu"}) add(n, kIsList);
  }
  // The kind of the name with `key`; 0 for a name on none of the lists.
  constexpr std::uint16_t find(std::uint64_t key) const {
    for (std::size_t s = slot(key);; s = (s + 1) % kSlots) {
      if (keys_[s] == key) return kinds_[s];
      if (keys_[s] == 0) return 0;
    }
  }

 private:
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t slot(std::uint64_t key) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
  }
  // Every listed name but "plaintext" fits a key; that one is looked at
  // by name (see kindOf).
  constexpr void add(std::string_view name, std::uint16_t kind) {
    if (name.size() > kNameKeyBytes) return;
    const std::uint64_t key = NameKey(name);
    std::size_t s = slot(key);
    while (keys_[s] != 0 && keys_[s] != key) s = (s + 1) % kSlots;
    keys_[s] = key;
    kinds_[s] |= kind;
  }
  std::array<std::uint64_t, kSlots> keys_{};
  std::array<std::uint16_t, kSlots> kinds_{};
};
constexpr KindTable kKinds;

// The kind of a lower-case name, given its key (0 when it is longer than
// a key holds).
std::uint16_t kindOf(std::string_view name, std::uint64_t key) {
  if (key != 0) return kKinds.find(key);
  return name == "plaintext" ? kIsRefused : 0;
}

// How a byte of a tag name reads: part of the name (a capital letter is
// also kCapital), its end, or neither (the tag is refused).
enum NameByte : std::uint8_t { kNotInName = 0, kInName = 1, kCapital = 2, kNameEnd = 4 };
constexpr std::array<std::uint8_t, 256> kNameBytes = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kInName;
  for (int c = '0'; c <= '9'; ++c) t[c] = kInName;
  t['-'] = kInName;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kInName | kCapital;
  for (char c : std::string_view(" \t\n\f/>")) t[static_cast<unsigned char>(c)] = kNameEnd;
  return t;
}();

// NameKey of a name of at most kNameKeyBytes bytes as the page writes it,
// lowered. Every byte of a name but a capital letter has 0x20 set already,
// so setting it lowers the name.
std::uint64_t loweredKey(std::string_view name) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < name.size(); ++i)
    key |= std::uint64_t{static_cast<unsigned char>(name[i]) | 0x20u} << (8 * i);
  return key;
}

// Whether a numeric reference to `cp` reads as that character itself.
bool plainCodePoint(std::uint32_t cp) {
  if (cp == '\t' || cp == '\n') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return cp <= 0x10FFFF;
}

}  // namespace

bool appendPlainReferences(std::string& out, std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::size_t span = 0;
  for (std::size_t amp = s.find('&'); amp != npos; amp = s.find('&', span)) {
    out.append(s.substr(span, amp - span));
    std::size_t at = amp + 1;
    span = at;
    if (at == s.size() || !(isLetter(s[at]) || isDigit(s[at]) || s[at] == '#')) {
      out += '&';
      continue;
    }
    if (s[at] != '#') {
      auto it = std::find_if(std::begin(kNamed), std::end(kNamed),
                             [&](const auto& named) { return s.substr(at).starts_with(named.first); });
      if (it == std::end(kNamed)) return false;
      out.append(it->second);
      span = at + it->first.size();
      continue;
    }
    ++at;
    const bool hex = at < s.size() && (s[at] == 'x' || s[at] == 'X');
    if (hex) ++at;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    for (; at < s.size() && digits < 8; ++at, ++digits) {
      const char c = lower(s[at]);
      int d = isDigit(c) ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
      if (d < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    if (digits == 0 || at == s.size() || s[at] != ';' || !plainCodePoint(cp)) return false;
    text::AppendRune(out, cp);
    span = at + 1;
  }
  out.append(s.substr(span));
  return true;
}

// Builds a PlainTree in one pass, or gives up at the first markup that
// needs the full tree.
class PlainTreeBuilder {
 public:
  explicit PlainTreeBuilder(std::string_view html) : html_(html) {}

  std::optional<PlainTree> build() {
    if (html_.find('\0') != npos || html_.find('\r') != npos || !text::isUTF8(html_)) return std::nullopt;
    // A byte-order mark is dropped before the page is read; not so here.
    if (html_.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The full tree stops storing text at its own limit; such pages go to it.
    if (html_.size() > (std::size_t{8} << 20)) return std::nullopt;
    tree_.html_ = html_;
    // Decoding never lengthens a text, so the texts fit the page's size;
    // most pages hold an element per 40 to 80 bytes.
    tree_.elements_.reserve(html_.size() / 32 + 1);
    tree_.texts_.reserve(html_.size());
    tree_.elements_.push_back(PlainTree::Element{});
    open_.reserve(64);
    std::size_t pos = 0;
    while (pos < html_.size()) {
      // Up to the next tag; a text without '&' has nothing to decode.
      std::size_t lt = text::findEither(html_, '<', '&', pos);
      const bool references = lt != npos && html_[lt] == '&';
      if (references) lt = html_.find('<', lt);
      if (!addText(html_.substr(pos, (lt == npos ? html_.size() : lt) - pos), references)) return std::nullopt;
      if (lt == npos) break;
      pos = markup(lt);
      if (pos == npos) return std::nullopt;
    }
    while (!open_.empty()) close();
    // Under a doctype other than the plain one the full tree may match
    // class names in either letter case or not; only pages where that
    // cannot matter are read here.
    if (mode_ == Mode::Unknown && upperCaseClass_) return std::nullopt;
    tree_.classesFoldCase_ = mode_ != Mode::Standards;
    tree_.elements_[0].last = static_cast<PlainTree::Index>(tree_.elements_.size() - 1);
    tree_.elements_[0].textEnd = static_cast<std::uint32_t>(tree_.texts_.size());
    return std::move(tree_);
  }

 private:
  bool addText(std::string_view s, bool references = true) {
    if (s.empty()) return true;
    if (mode_ == Mode::Initial && s.find_first_not_of(" \t\n\f") != npos) mode_ = Mode::Quirks;
    if (!references) {
      tree_.texts_.append(s);
      return true;
    }
    return appendPlainReferences(tree_.texts_, s);
  }

  // The page's mode, as its first markup sets it: the plain doctype before
  // anything but comments and white space reads class names as written, no
  // doctype at all in either letter case.
  enum class Mode { Initial, Standards, Quirks, Unknown };
  void sawTagOrText() {
    if (mode_ == Mode::Initial) mode_ = Mode::Quirks;
  }
  void sawDoctype(std::string_view decl) {
    if (mode_ != Mode::Initial) return;
    std::string d;
    for (char c : decl) d += lower(c);
    // "<!doctype" white space "html" [white space] ">"
    std::size_t i = 9;
    std::size_t spaces = 0;
    while (i < d.size() && isSpace(d[i])) ++i, ++spaces;
    bool plain = spaces > 0 && d.compare(i, 4, "html") == 0;
    i += 4;
    while (plain && i < d.size() && isSpace(d[i])) ++i;
    mode_ = plain && i + 1 == d.size() ? Mode::Standards : Mode::Unknown;
  }

  // Reads what starts with the '<' at `lt`; the place after it, or npos to
  // give up.
  std::size_t markup(std::size_t lt) {
    const char next = lt + 1 < html_.size() ? html_[lt + 1] : '\0';
    if (isLetter(next)) {
      sawTagOrText();
      return startTag(lt);
    }
    if (next == '/') {
      sawTagOrText();
      return lt + 2 < html_.size() && isLetter(html_[lt + 2]) ? endTag(lt) : npos;
    }
    if (next == '!' || next == '?') {
      std::string_view rest = html_.substr(lt);
      if (rest.starts_with("<!--")) {
        std::string_view body = rest.substr(4);
        if (body.starts_with(">") || body.starts_with("->")) return npos;
        const std::size_t close = body.find("-->");
        if (close == npos || body.substr(0, close + 1).find("--!") != npos) return npos;
        return lt + 4 + close + 3;
      }
      // A declaration, or markup read as a comment up to the next '>'.
      const std::size_t gt = html_.find('>', lt + 2);
      if (gt == npos) return npos;
      std::string_view decl = html_.substr(lt, gt + 1 - lt);
      if (decl.size() >= 9 &&
          std::equal(decl.begin(), decl.begin() + 9, "<!doctype", [](char a, char b) { return lower(a) == b; }))
        sawDoctype(decl);
      return gt + 1;
    }
    sawTagOrText();
    tree_.texts_ += '<';
    return lt + 1;
  }

  // A tag read by readTag.
  struct Tag {
    std::string_view name;  // lower case: in the page, or in lowered_
    std::uint64_t key = 0;  // NameKey(name)
    std::uint16_t kind = 0;
    std::string_view attributes;
    std::string_view classes;  // the first class attribute's value, decoded; null data() for none
    std::size_t after = npos;
    bool capitals = false;  // written with capitals, lowered into lowered_
  };

  // The tag whose name starts at `at`: its name, the attributes after it up
  // to the tag's '>' and the place after that; false for a name or
  // attributes written in a way PlainTree does not read.
  bool readTag(std::size_t at, Tag& tag) {
    static constexpr text::ByteSet kAttrNameEnd(" \t\n\f/>=\"'<`", false, false);
    static constexpr text::ByteSet kBareValueEnd(" \t\n\f>\"'<=`", false, false);
    const std::size_t n = html_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(html_.data());
    std::size_t i = at;
    unsigned seen = 0;
    while (i < n && (kNameBytes[bytes[i]] & kInName)) seen |= kNameBytes[bytes[i++]];
    if (i == n || kNameBytes[bytes[i]] != kNameEnd) return false;
    tag.name = html_.substr(at, i - at);
    tag.key = tag.name.size() <= kNameKeyBytes ? loweredKey(tag.name) : 0;
    tag.capitals = seen & kCapital;
    if (tag.capitals) {
      lowered_.assign(tag.name);
      for (char& c : lowered_) c = lower(c);
      tag.name = lowered_;
    }
    tag.kind = kindOf(tag.name, tag.key);
    const std::size_t attrBegin = i;
    for (;;) {
      while (i < n && isSpace(html_[i])) ++i;
      if (i >= n) return false;
      if (html_[i] == '>') break;
      if (html_[i] == '/') {
        if (i + 1 < n && html_[i + 1] == '>') {
          ++i;
          break;
        }
        return false;
      }
      // A name, then "=" and a value, or nothing.
      const std::size_t nameBegin = i;
      i = kAttrNameEnd.find(html_, i);
      if (i < n && (html_[i] == '"' || html_[i] == '\'' || html_[i] == '<' || html_[i] == '`')) return false;
      if (i == nameBegin) return false;  // "=" where a name starts
      const std::string_view attr = html_.substr(nameBegin, i - nameBegin);
      const bool isClass = attr.size() == 5 && std::equal(attr.begin(), attr.end(), "class",
                                                          [](char a, char b) { return lower(a) == b; });
      std::size_t j = i;
      while (j < n && isSpace(html_[j])) ++j;
      if (j >= n || html_[j] != '=') {
        if (isClass && tag.classes.data() == nullptr) tag.classes = html_.substr(i, 0);
        continue;
      }
      ++j;
      while (j < n && isSpace(html_[j])) ++j;
      if (j >= n) return false;
      std::size_t valueAt, valueEnd;
      bool references = false;
      if (html_[j] == '"' || html_[j] == '\'') {
        std::size_t close = text::findEither(html_, html_[j], '&', j + 1);
        references = close != npos && html_[close] == '&';
        if (references) close = html_.find(html_[j], close);
        if (close == npos) return false;
        valueAt = j + 1;
        valueEnd = close;
        i = close + 1;
        if (i < n && !isSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') return false;
      } else {
        valueAt = j;
        valueEnd = kBareValueEnd.find(html_, j);
        references = html_.substr(j, valueEnd - j).find('&') != npos;
        if (valueEnd < n && !isSpace(html_[valueEnd]) && html_[valueEnd] != '>') return false;
        if (valueEnd == valueAt) return false;
        i = valueEnd;
      }
      const std::string_view value = html_.substr(valueAt, valueEnd - valueAt);
      if (references) {
        scratch_.clear();
        if (!appendPlainReferences(scratch_, value)) return false;
      }
      if (isClass) {
        if (tag.classes.data() == nullptr) tag.classes = references ? tree_.stored_.emplace_back(scratch_) : value;
        if (std::any_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
          upperCaseClass_ = true;
      }
    }
    tag.attributes = html_.substr(attrBegin, i - attrBegin);
    tag.after = i + 1;
    return true;
  }

  std::size_t startTag(std::size_t lt) {
    Tag tag;
    if (!readTag(lt + 1, tag)) return npos;
    const std::uint16_t kind = tag.kind;
    if (kind & kIsFrame) return tag.after;
    if (kind & kIsRefused) return npos;
    // Any other start tag (a block, a form, a list item) may close it.
    if (openP_ > 0 && !(kind & (kIsPhrasing | kIsRaw))) return npos;
    if (kind & kIsListItem) {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        if (it->kind & kIsListItem) return npos;
        if (it->kind & kIsList) break;
      }
    }
    if ((kind & kIsDefinition) && openDefinitions_ > 0) return npos;
    if ((kind & kIsHeading) && !open_.empty() && (open_.back().kind & kIsHeading)) return npos;
    if ((kind & kIsLink) && openLinks_ > 0) return npos;
    // A browser drops a form start tag while it knows of an open form, and
    // closes an open button at a button start tag. An open form ends here
    // only at its own end tag, which is also where a browser forgets it.
    if ((kind & kIsForm) && openForms_ > 0) return npos;
    if ((kind & kIsButton) && openButtons_ > 0) return npos;
    if (open_.size() >= kMaxPlainDepth) return npos;

    // A name written in capitals is kept in its lower-case form.
    if (tag.capitals) tag.name = tree_.stored_.emplace_back(tag.name);
    const auto index = static_cast<PlainTree::Index>(tree_.elements_.size());
    const auto parent = open_.empty() ? PlainTree::Index{0} : open_.back().index;
    const auto attrAt = static_cast<std::uint32_t>(tag.attributes.data() - html_.data());
    tree_.elements_.push_back(PlainTree::Element{tag.name, tag.key, attrAt, static_cast<std::uint32_t>(tag.attributes.size()),
                                                 tag.classes, parent, index,
                                                 static_cast<std::uint32_t>(tree_.texts_.size()), 0});
    open_.push_back(Open{index, tag.key, kind});
    count(kind, 1);
    if (kind & kIsVoid) {
      close();
      return tag.after;
    }
    if (kind & kIsRaw) return rawText(tag.after, tag.name);
    return tag.after;
  }

  // The content of a script, style or title element starting at `from`, up
  // to its end tag, which is then read as any other.
  std::size_t rawText(std::size_t from, std::string_view name) {
    std::size_t end = html_.size();
    for (std::size_t at = html_.find("</", from); at != npos; at = html_.find("</", at + 2)) {
      std::string_view after = html_.substr(at + 2);
      if (after.size() <= name.size()) break;
      bool same = true;
      for (std::size_t k = 0; k < name.size() && same; ++k) same = lower(after[k]) == name[k];
      const char next = after[name.size()];
      if (same && (isSpace(next) || next == '/' || next == '>')) {
        end = at;
        break;
      }
    }
    std::string_view content = html_.substr(from, end - from);
    if (name == "script" && content.find("<!--") != npos) return npos;
    if (name == "title") {
      if (!addText(content)) return npos;
    } else {
      tree_.texts_.append(content);
    }
    return end;
  }

  std::size_t endTag(std::size_t lt) {
    // Most often the end tag of the element opened last, written as its
    // start tag's name in lower case: read as below, it would close it.
    if (!open_.empty()) {
      const std::string_view current = tree_.elements_[open_.back().index].name;
      const std::size_t at = lt + 2, gt = at + current.size();
      if (gt < html_.size() && html_[gt] == '>' && html_.compare(at, current.size(), current) == 0) {
        close();
        return gt + 1;
      }
    }
    Tag tag;
    if (!readTag(lt + 2, tag)) return npos;
    if (tag.kind & kIsFrame) return tag.after;
    if (tag.key == NameKey("br")) return npos;
    if (tag.kind & kIsVoid) return tag.after;  // ignored, as a browser ignores it
    if (open_.empty()) return npos;
    const Open& current = open_.back();
    if (current.key != tag.key || (tag.key == 0 && tree_.elements_[current.index].name != tag.name)) return npos;
    close();
    return tag.after;
  }

  // Open elements of the kinds whose start tags look at them.
  void count(std::uint16_t kind, int by) {
    if (kind & kIsParagraph) openP_ += by;
    else if (kind & kIsLink) openLinks_ += by;
    else if (kind & kIsDefinition) openDefinitions_ += by;
    else if (kind & kIsForm) openForms_ += by;
    else if (kind & kIsButton) openButtons_ += by;
  }

  void close() {
    const Open& open = open_.back();
    PlainTree::Element& e = tree_.elements_[open.index];
    count(open.kind, -1);
    e.last = static_cast<PlainTree::Index>(tree_.elements_.size() - 1);
    e.textEnd = static_cast<std::uint32_t>(tree_.texts_.size());
    open_.pop_back();
  }

  // An open element: its place, the key of its name and its kind.
  struct Open {
    PlainTree::Index index;
    std::uint64_t key;
    std::uint16_t kind;
  };

  std::string_view html_;
  PlainTree tree_;
  std::vector<Open> open_;
  std::string lowered_;  // the name of the last tag written in capitals
  std::string scratch_;  // an attribute value decoded to check it (and to keep it, for a class)
  int openP_ = 0, openLinks_ = 0, openDefinitions_ = 0, openForms_ = 0, openButtons_ = 0;
  Mode mode_ = Mode::Initial;
  bool upperCaseClass_ = false;
};

std::optional<PlainTree> PlainTree::Parse(std::string_view html) { return PlainTreeBuilder(html).build(); }

std::string_view PlainTree::attributes(Index i) const {
  return html_.substr(elements_[i].attrAt, elements_[i].attrSize);
}

std::optional<std::string> PlainTree::attr(Index i, std::string_view attribute) const {
  if (i == 0) return std::nullopt;
  auto raw = text::tagAttribute(attributes(i), attribute);
  if (!raw) return std::nullopt;
  std::string out;
  if (!appendPlainReferences(out, *raw)) return std::string(*raw);  // checked by Parse; never taken
  return out;
}

bool PlainTree::hasAttr(Index i, std::string_view attribute) const {
  return i != 0 && text::tagAttribute(attributes(i), attribute).has_value();
}

std::optional<std::string_view> PlainTree::classValue(Index i) const {
  const std::string_view classes = elements_[i].classes;
  if (classes.data() == nullptr) return std::nullopt;
  return classes;
}

bool PlainTree::hasClass(Index i, std::string_view token) const {
  auto value = classValue(i);
  if (!value || token.empty()) return false;
  const std::string_view v = *value;
  for (std::size_t at = 0; at < v.size();) {
    while (at < v.size() && isSpace(v[at])) ++at;
    std::size_t end = at;
    while (end < v.size() && !isSpace(v[end])) ++end;
    const std::string_view word = v.substr(at, end - at);
    if (classesFoldCase_ ? text::EqualFoldASCII(word, token) : word == token) return true;
    at = end;
  }
  return false;
}

bool PlainTree::classContains(Index i, std::string_view part) const {
  auto value = classValue(i);
  if (!value) return false;
  auto lowerEq = [](char a, char b) { return lower(a) == lower(b); };
  return std::search(value->begin(), value->end(), part.begin(), part.end(), lowerEq) != value->end();
}

std::string PlainTree::text(Index i, std::size_t limit) const {
  // As the full tree does: a few bytes past the limit so that the character
  // the limit falls in is whole before the cut.
  const std::size_t gather = limit > std::numeric_limits<std::size_t>::max() - 4 ? limit : limit + 4;
  const Element& e = elements_[i];
  const std::size_t size = e.textEnd - e.textBegin;
  std::string out = texts_.substr(e.textBegin, std::min(size, gather));
  // Every text is whole UTF-8; only a cut can end inside a character.
  if (out.size() < size && !text::IsValidUTF8(out)) out = text::ToValidUTF8(out);
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace quarn::html
