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

// What the builder needs to know of a tag name, from the lists above.
enum Kind : unsigned {
  kIsVoid = 1,
  kIsRefused = 2,
  kIsPhrasing = 4,
  kIsHeading = 8,
  kIsFrame = 16,
  kIsRaw = 32,  // script, style and title: text up to the end tag
};

unsigned kindOf(std::string_view name) {
  // The names of the lists by first letter and length; a few to compare.
  struct Named {
    std::string_view name;
    unsigned kind;
  };
  using Table = std::array<std::vector<Named>, 26 * 16>;
  static const Table* table = [] {
    auto* t = new Table;
    auto add = [&](std::string_view n, unsigned k) {
      auto& slot = (*t)[static_cast<std::size_t>(n[0] - 'a') * 16 + n.size()];
      auto it = std::find_if(slot.begin(), slot.end(), [&](const Named& e) { return e.name == n; });
      if (it == slot.end()) slot.push_back({n, k});
      else it->kind |= k;
    };
    for (auto n : kVoid) add(n, kIsVoid);
    for (auto n : kRefused) add(n, kIsRefused);
    for (auto n : kPhrasing) add(n, kIsPhrasing);
    for (auto n : kHeadings) add(n, kIsHeading);
    for (auto n : kFrame) add(n, kIsFrame);
    for (std::string_view n : {"script", "style", "title"}) add(n, kIsRaw);
    return t;
  }();
  if (name.empty() || name.size() >= 16 || name[0] < 'a' || name[0] > 'z') return 0;
  for (const Named& e : (*table)[static_cast<std::size_t>(name[0] - 'a') * 16 + name.size()])
    if (e.name == name) return e.kind;
  return 0;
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
    tree_.elements_.reserve(html_.size() / 64 + 1);
    tree_.texts_.reserve(html_.size() / 2);
    tree_.elements_.push_back(PlainTree::Element{});
    std::size_t pos = 0;
    while (pos < html_.size()) {
      const std::size_t lt = html_.find('<', pos);
      if (!addText(html_.substr(pos, (lt == npos ? html_.size() : lt) - pos))) return std::nullopt;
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
    tree_.elements_[0].textEnd = tree_.texts_.size();
    return std::move(tree_);
  }

 private:
  bool addText(std::string_view s) {
    if (mode_ == Mode::Initial && s.find_first_not_of(" \t\n\f") != npos) mode_ = Mode::Quirks;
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
    std::string_view rest = html_.substr(lt);
    if (rest.starts_with("<!--")) {
      std::string_view body = rest.substr(4);
      if (body.starts_with(">") || body.starts_with("->")) return npos;
      const std::size_t close = body.find("-->");
      if (close == npos || body.substr(0, close + 1).find("--!") != npos) return npos;
      return lt + 4 + close + 3;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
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
    if (rest.starts_with("</")) return rest.size() > 2 && isLetter(rest[2]) ? endTag(lt) : npos;
    if (rest.size() > 1 && isLetter(rest[1])) return startTag(lt);
    tree_.texts_ += '<';
    return lt + 1;
  }

  // The name at `at` (lower-cased into `name`) and the attributes after it
  // up to the tag's '>': the place after the tag, or npos for a name or
  // attributes written in a way PlainTree does not read.
  std::size_t readTag(std::size_t at, std::string& name, std::string_view& attributes) {
    static constexpr text::ByteSet kNameEnd(" \t\n\f/>", false, false);
    static constexpr text::ByteSet kAttrNameEnd(" \t\n\f/>=\"'<`", false, false);
    static constexpr text::ByteSet kBareValueEnd(" \t\n\f>\"'<=`", false, false);
    std::size_t i = kNameEnd.find(html_, at);
    for (std::size_t k = at; k < i; ++k)
      if (!isLetter(html_[k]) && !isDigit(html_[k]) && html_[k] != '-') return npos;
    name.assign(html_.substr(at, i - at));
    for (char& c : name) c = lower(c);
    const std::size_t attrBegin = i;
    std::string scratch;
    for (;;) {
      while (i < html_.size() && isSpace(html_[i])) ++i;
      if (i >= html_.size()) return npos;
      if (html_[i] == '>') break;
      if (html_[i] == '/') {
        if (i + 1 < html_.size() && html_[i + 1] == '>') {
          ++i;
          break;
        }
        return npos;
      }
      // A name, then "=" and a value, or nothing.
      const std::size_t nameBegin = i;
      i = kAttrNameEnd.find(html_, i);
      if (i < html_.size() && (html_[i] == '"' || html_[i] == '\'' || html_[i] == '<' || html_[i] == '`')) return npos;
      if (i == nameBegin) return npos;  // "=" where a name starts
      const std::string_view attr = html_.substr(nameBegin, i - nameBegin);
      std::size_t j = i;
      while (j < html_.size() && isSpace(html_[j])) ++j;
      if (j >= html_.size() || html_[j] != '=') continue;
      ++j;
      while (j < html_.size() && isSpace(html_[j])) ++j;
      if (j >= html_.size()) return npos;
      std::string_view value;
      if (html_[j] == '"' || html_[j] == '\'') {
        const std::size_t close = html_.find(html_[j], j + 1);
        if (close == npos) return npos;
        value = html_.substr(j + 1, close - j - 1);
        i = close + 1;
        if (i < html_.size() && !isSpace(html_[i]) && html_[i] != '/' && html_[i] != '>') return npos;
      } else {
        const std::size_t begin = j;
        j = kBareValueEnd.find(html_, j);
        if (j < html_.size() && !isSpace(html_[j]) && html_[j] != '>') return npos;
        if (j == begin) return npos;
        value = html_.substr(begin, j - begin);
        i = j;
      }
      scratch.clear();
      if (value.find('&') != npos && !appendPlainReferences(scratch, value)) return npos;
      if (attr.size() == 5 &&
          std::equal(attr.begin(), attr.end(), "class", [](char a, char b) { return lower(a) == b; }) &&
          std::any_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        upperCaseClass_ = true;
    }
    attributes = html_.substr(attrBegin, i - attrBegin);
    return i + 1;
  }

  std::string_view current() const { return open_.empty() ? std::string_view() : tree_.name(open_.back()); }

  // A tag whose name starts at `at`, read by readTag.
  struct Tag {
    std::string name;
    std::string_view attributes;
    unsigned kind = 0;
    std::size_t after = npos;  // npos when it cannot be read here
  };
  Tag tagAt(std::size_t at) {
    Tag tag;
    tag.after = readTag(at, tag.name, tag.attributes);
    tag.kind = kindOf(tag.name);
    return tag;
  }

  std::size_t startTag(std::size_t lt) {
    auto [name, attributes, kind, after] = tagAt(lt + 1);
    if (after == npos) return npos;
    if (kind & kIsFrame) return after;
    if (kind & kIsRefused) return npos;
    // Any other start tag (a block, a form, a list item) may close it.
    if (openP_ > 0 && !(kind & (kIsPhrasing | kIsRaw))) return npos;
    if (name == "li") {
      for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
        std::string_view n = tree_.name(*it);
        if (n == "li") return npos;
        if (n == "ul" || n == "ol" || n == "menu") break;
      }
    }
    if ((name == "dd" || name == "dt") && openDefinitions_ > 0) return npos;
    if ((kind & kIsHeading) && (kindOf(current()) & kIsHeading)) return npos;
    if (name == "a" && openLinks_ > 0) return npos;
    // A browser drops a form start tag while it knows of an open form, and
    // closes an open button at a button start tag. An open form ends here
    // only at its own end tag, which is also where a browser forgets it.
    if (name == "form" && openForms_ > 0) return npos;
    if (name == "button" && openButtons_ > 0) return npos;
    if (open_.size() >= kMaxPlainDepth) return npos;

    const auto index = static_cast<PlainTree::Index>(tree_.elements_.size());
    const auto parent = open_.empty() ? PlainTree::Index{0} : open_.back();
    tree_.elements_.push_back(PlainTree::Element{name, attributes, parent, index, tree_.texts_.size(), 0});
    open_.push_back(index);
    count(name, 1);
    if (kind & kIsVoid) {
      close();
      return after;
    }
    if (kind & kIsRaw) return rawText(after, name);
    return after;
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
    auto [name, attributes, kind, after] = tagAt(lt + 2);
    if (after == npos) return npos;
    if (kind & kIsFrame) return after;
    if (name == "br") return npos;
    if (kind & kIsVoid) return after;  // ignored, as a browser ignores it
    if (open_.empty() || current() != name) return npos;
    close();
    return after;
  }

  // Open elements of the names whose start tags look at them.
  void count(std::string_view name, int by) {
    if (name == "p") openP_ += by;
    else if (name == "a") openLinks_ += by;
    else if (name == "dd" || name == "dt") openDefinitions_ += by;
    else if (name == "form") openForms_ += by;
    else if (name == "button") openButtons_ += by;
  }

  void close() {
    PlainTree::Element& e = tree_.elements_[open_.back()];
    count(e.name, -1);
    e.last = static_cast<PlainTree::Index>(tree_.elements_.size() - 1);
    e.textEnd = tree_.texts_.size();
    open_.pop_back();
  }

  std::string_view html_;
  PlainTree tree_;
  std::vector<PlainTree::Index> open_;
  int openP_ = 0, openLinks_ = 0, openDefinitions_ = 0, openForms_ = 0, openButtons_ = 0;
  Mode mode_ = Mode::Initial;
  bool upperCaseClass_ = false;
};

std::optional<PlainTree> PlainTree::Parse(std::string_view html) { return PlainTreeBuilder(html).build(); }

std::optional<std::string> PlainTree::attr(Index i, std::string_view attribute) const {
  if (i == 0) return std::nullopt;
  auto raw = text::tagAttribute(elements_[i].attributes, attribute);
  if (!raw) return std::nullopt;
  std::string out;
  if (!appendPlainReferences(out, *raw)) return std::string(*raw);  // checked by Parse; never taken
  return out;
}

// The class attribute of element i as written when it holds no reference
// (nothing to decode), else decoded into `store`.
std::optional<std::string_view> PlainTree::classValue(Index i, std::string& store) const {
  if (i == 0) return std::nullopt;
  auto raw = text::tagAttribute(elements_[i].attributes, "class");
  if (!raw || raw->find('&') == npos) return raw;
  store = *attr(i, "class");
  return store;
}

bool PlainTree::hasClass(Index i, std::string_view token) const {
  std::string store;
  auto value = classValue(i, store);
  if (!value || token.empty()) return false;
  std::string folded, tokenFolded;
  if (classesFoldCase_) {
    folded = text::ToLowerASCII(*value);
    tokenFolded = text::ToLowerASCII(token);
    token = tokenFolded;
  }
  std::string_view v = classesFoldCase_ ? std::string_view(folded) : *value;
  for (std::size_t at = v.find(token); at != npos; at = v.find(token, at + 1)) {
    const bool starts = at == 0 || isSpace(v[at - 1]);
    const std::size_t after = at + token.size();
    if (starts && (after == v.size() || isSpace(v[after]))) return true;
  }
  return false;
}

bool PlainTree::classContains(Index i, std::string_view part) const {
  std::string store;
  auto value = classValue(i, store);
  if (!value) return false;
  auto lowerEq = [](char a, char b) { return lower(a) == lower(b); };
  return std::search(value->begin(), value->end(), part.begin(), part.end(), lowerEq) != value->end();
}

std::string PlainTree::text(Index i, std::size_t limit) const {
  // As the full tree does: a few bytes past the limit so that the character
  // the limit falls in is whole before the cut.
  const std::size_t gather = limit > std::numeric_limits<std::size_t>::max() - 4 ? limit : limit + 4;
  const Element& e = elements_[i];
  std::string out = texts_.substr(e.textBegin, std::min(e.textEnd - e.textBegin, gather));
  // Every text is whole UTF-8; only a cut can end inside a character.
  if (out.size() < e.textEnd - e.textBegin && !text::IsValidUTF8(out)) out = text::ToValidUTF8(out);
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace quarn::html
