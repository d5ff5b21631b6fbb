#include "internal/platform/html/tree.h"

// The library's umbrella api.h headers clash with its internal ones; these
// are the internal headers that declare everything used here.
#include <modest/finder/finder.h>
#include <mycss/entry.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "internal/platform/text/text.h"

namespace quarn::html {

// ---- selectors --------------------------------------------------------------

struct HTMLSelector::Impl {
  std::uint64_t id = 0;
  mycss_t* css = nullptr;
  mycss_entry_t* entry = nullptr;
  mycss_selectors_list_t* list = nullptr;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // The list lives in the entry's memory and goes with it.
    if (entry) mycss_entry_destroy(entry, true);
    if (css) mycss_destroy(css, true);
  }
};

namespace {

std::atomic<std::uint64_t> nextSelectorID{1};

bool isCSSSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

namespace {

// Normalises `css` (see normalizeSelector) and notes in `dangling` a
// combinator or comma with no compound selector on one of its sides, which
// the library would accept and then match against nothing it can read.
std::string normalize(std::string_view css, bool& dangling) {
  std::string out;
  out.reserve(css.size() + 8);
  dangling = false;
  bool needCompound = true;  // at the start, and right after a combinator
  char quote = 0;
  int nesting = 0;  // depth of [] and () outside quotes
  auto dropTrailingSpace = [&] {
    while (!out.empty() && out.back() == ' ') out.pop_back();
  };
  for (std::size_t i = 0; i < css.size(); ++i) {
    char c = css[i];
    if (c == '\\' && i + 1 < css.size()) {
      out += c;
      out += css[++i];
      needCompound = false;
      continue;
    }
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      continue;
    }
    if (c == '[' || c == '(') ++nesting;
    if ((c == ']' || c == ')') && nesting > 0) --nesting;
    if (nesting > 0) {
      out += c;
      continue;
    }
    if (isCSSSpace(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c == '>' || c == '+' || c == '~' || c == ',') {
      if (needCompound) dangling = true;
      needCompound = true;
      dropTrailingSpace();
      if (c != ',') out += ' ';
      out += c;
      out += ' ';
      while (i + 1 < css.size() && isCSSSpace(css[i + 1])) ++i;
      continue;
    }
    needCompound = false;
    out += c;
  }
  if (needCompound) dangling = true;
  dropTrailingSpace();
  std::size_t lead = 0;
  while (lead < out.size() && out[lead] == ' ') ++lead;
  return out.substr(lead);
}

}  // namespace

std::string normalizeSelector(std::string_view css) {
  bool dangling = false;
  return normalize(css, dangling);
}

Result<HTMLSelector> HTMLSelector::Compile(std::string_view css) {
  auto fail = [&] { return Fail(fmt::format("invalid CSS selector \"{}\"", css)); };
  bool dangling = false;
  std::string norm = normalize(css, dangling);
  if (norm.empty() || dangling) return fail();
  auto impl = std::make_shared<Impl>();
  impl->id = nextSelectorID.fetch_add(1, std::memory_order_relaxed);
  impl->css = mycss_create();
  if (!impl->css || mycss_init(impl->css) != MyCORE_STATUS_OK) return Fail("CSS parser: cannot initialise");
  impl->entry = mycss_entry_create();
  if (!impl->entry || mycss_entry_init(impl->css, impl->entry) != MyCORE_STATUS_OK) {
    return Fail("CSS parser: cannot initialise");
  }
  mystatus_t status = MyCORE_STATUS_OK;
  impl->list =
      mycss_selectors_parse(mycss_entry_selectors(impl->entry), MyENCODING_UTF_8, norm.c_str(), norm.size(), &status);
  if (status != MyCORE_STATUS_OK || !impl->list || (impl->list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD)) {
    return fail();
  }
  return HTMLSelector(std::move(impl));
}

// ---- documents --------------------------------------------------------------

struct HTMLNode::DocImpl {
  std::string source;  // the parser may refer to its input while the tree lives
  myhtml_t* parser = nullptr;
  myhtml_tree_t* tree = nullptr;
  bool cut = false;
  bool text_cut = false;
  // Every node in document order; node i's descendants are i+1 .. last[i].
  std::vector<myhtml_tree_node_t*> nodes;
  std::vector<std::uint32_t> last;
  // Matches of each selector used so far, as sorted node indexes.
  mutable std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> matches;

  DocImpl() = default;
  DocImpl(const DocImpl&) = delete;
  DocImpl& operator=(const DocImpl&) = delete;
  ~DocImpl() {
    if (tree) myhtml_tree_destroy(tree);
    if (parser) myhtml_destroy(parser);
  }

  std::uint32_t indexOf(myhtml_tree_node_t* node) const {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(myhtml_node_get_data(node)));
  }

  // Numbers the nodes in document order. The walk is iterative: trees may
  // be hundreds of levels deep.
  void number() {
    myhtml_tree_node_t* root = myhtml_tree_get_document(tree);
    myhtml_tree_node_t* node = root;
    std::vector<std::uint32_t> open;  // indexes of the nodes whose subtree is being walked
    while (node) {
      auto idx = static_cast<std::uint32_t>(nodes.size());
      myhtml_node_set_data(node, reinterpret_cast<void*>(static_cast<std::uintptr_t>(idx)));
      nodes.push_back(node);
      last.push_back(idx);
      if (myhtml_tree_node_t* child = myhtml_node_child(node)) {
        open.push_back(idx);
        node = child;
        continue;
      }
      // Leaf: climb until a next sibling exists, closing subtrees on the way.
      while (node && node != root && !myhtml_node_next(node)) {
        node = myhtml_node_parent(node);
        if (!open.empty()) {
          last[open.back()] = static_cast<std::uint32_t>(nodes.size() - 1);
          open.pop_back();
        }
      }
      if (!node || node == root) break;
      node = myhtml_node_next(node);
    }
    for (std::uint32_t idx : open) last[idx] = static_cast<std::uint32_t>(nodes.size() - 1);
  }

  const std::vector<std::uint32_t>& matchesOf(const HTMLSelector& sel) const {
    const auto& s = sel.impl();
    auto it = matches.find(s.id);
    if (it != matches.end()) return it->second;
    std::vector<std::uint32_t> found;
    myhtml_collection_t* collection = nullptr;
    if (modest_finder_t* finder = modest_finder_create_simple()) {
      modest_finder_by_selectors_list(finder, myhtml_tree_get_document(tree), s.list, &collection);
      modest_finder_destroy(finder, true);
    }
    if (collection) {
      found.reserve(collection->length);
      for (std::size_t i = 0; i < collection->length; ++i) {
        myhtml_tree_node_t* node = collection->list[i];
        std::uint32_t idx = indexOf(node);
        // Only nodes of this tree carry their own index back.
        if (idx > 0 && idx < nodes.size() && nodes[idx] == node) found.push_back(idx);
      }
      myhtml_collection_destroy(collection);
    }
    // A group gives its matches selector by selector, and an element that
    // matches two members comes twice.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return matches.emplace(s.id, std::move(found)).first->second;
  }

  // The matches of `sel` inside node `idx`, as a range of the sorted list.
  std::pair<const std::uint32_t*, const std::uint32_t*> inside(std::uint32_t idx, const HTMLSelector& sel) const {
    const auto& all = matchesOf(sel);
    const std::uint32_t* begin = std::upper_bound(all.data(), all.data() + all.size(), idx);
    const std::uint32_t* end = std::upper_bound(begin, all.data() + all.size(), last[idx]);
    return {begin, end};
  }
};

std::string HTMLNode::tag() const {
  if (index_ == 0) return std::string();
  myhtml_tree_node_t* node = doc_->nodes[index_];
  std::size_t len = 0;
  const char* name = myhtml_tag_name_by_id(doc_->tree, myhtml_node_tag_id(node), &len);
  return name ? std::string(name, len) : std::string();
}

std::optional<std::string> HTMLNode::attr(std::string_view name) const {
  if (index_ == 0) return std::nullopt;
  myhtml_tree_attr_t* a = myhtml_attribute_by_key(doc_->nodes[index_], name.data(), name.size());
  if (!a) return std::nullopt;
  std::size_t len = 0;
  const char* value = myhtml_attribute_value(a, &len);
  if (!value) return std::string();
  return text::ToValidUTF8(std::string_view(value, len));
}

std::string HTMLNode::text(std::size_t limit) const {
  // Gather a few bytes past the limit so that the character the limit
  // falls in is whole before the cut.
  const std::size_t gather = limit > std::numeric_limits<std::size_t>::max() - 4 ? limit : limit + 4;
  std::string out;
  std::uint32_t end = doc_->last[index_];
  for (std::uint32_t i = index_ + 1; i <= end && out.size() < gather; ++i) {
    myhtml_tree_node_t* node = doc_->nodes[i];
    if (myhtml_node_tag_id(node) != MyHTML_TAG__TEXT) continue;
    std::size_t len = 0;
    const char* t = myhtml_node_text(node, &len);
    if (t) out.append(t, std::min(len, gather - out.size()));
  }
  if (!text::IsValidUTF8(out)) out = text::ToValidUTF8(out);
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::vector<HTMLNode> HTMLNode::select(const HTMLSelector& sel) const {
  auto [begin, end] = doc_->inside(index_, sel);
  std::vector<HTMLNode> out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (const std::uint32_t* p = begin; p != end; ++p) out.push_back(HTMLNode(doc_, *p));
  return out;
}

std::optional<HTMLNode> HTMLNode::first(const HTMLSelector& sel) const {
  auto [begin, end] = doc_->inside(index_, sel);
  if (begin == end) return std::nullopt;
  return HTMLNode(doc_, *begin);
}

bool HTMLNode::contains(const HTMLSelector& sel) const {
  auto [begin, end] = doc_->inside(index_, sel);
  return begin != end;
}

namespace {

// The page is fed in pieces so that runaway nesting is caught early: the
// depth can grow by at most a third of a piece (tags of three bytes) past
// the limit. Much smaller pieces slow the parser down, which looks its
// input up piece by piece.
constexpr std::size_t kParseChunk = 8192;

// Bytes the parser has taken for text so far. Its text storage only grows
// during a parse (a text node that is appended to moves to a larger block),
// so this measures both the memory and the copying a page has cost.
std::size_t textStorageBytes(const myhtml_tree_t* tree) {
  const mchar_async_t* m = tree->mchar;
  if (m == nullptr || m->chunks == nullptr) return 0;
  std::size_t total = 0;
  for (std::size_t p = 0; p < m->chunks_pos_length; ++p) {
    const std::size_t n = p + 1 == m->chunks_pos_length ? m->chunks_length : m->chunks_size;
    for (std::size_t i = 0; i < n; ++i) total += m->chunks[p][i].size;
  }
  return total;
}

}  // namespace

Result<HTMLDocument> HTMLDocument::Parse(std::string_view html) {
  auto impl = std::make_unique<HTMLNode::DocImpl>();
  impl->source.assign(html);
  impl->parser = myhtml_create();
  if (!impl->parser || myhtml_init(impl->parser, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyCORE_STATUS_OK) {
    return Fail("HTML parser: cannot initialise");
  }
  impl->tree = myhtml_tree_create();
  if (!impl->tree || myhtml_tree_init(impl->tree, impl->parser) != MyCORE_STATUS_OK) {
    return Fail("HTML parser: cannot initialise");
  }
  myhtml_encoding_set(impl->tree, MyENCODING_UTF_8);
  const std::string& src = impl->source;
  // At least one piece, even an empty one: ending a parse that was never
  // fed crashes the library.
  for (std::size_t off = 0; off == 0 || off < src.size(); off += kParseChunk) {
    std::size_t n = std::min(kParseChunk, src.size() - off);
    mystatus_t status = myhtml_parse_chunk(impl->tree, src.data() + off, n);
    if (status != MyCORE_STATUS_OK) return Fail(fmt::format("HTML parser: status {}", status));
    if (impl->tree->open_elements && impl->tree->open_elements->length > kMaxHTMLDepth) {
      impl->cut = true;
      break;
    }
    if (textStorageBytes(impl->tree) > kMaxHTMLTextBytes) {
      impl->text_cut = true;
      break;
    }
  }
  mystatus_t status = myhtml_parse_chunk_end(impl->tree);
  if (status != MyCORE_STATUS_OK) return Fail(fmt::format("HTML parser: status {}", status));
  impl->number();
  return HTMLDocument(std::move(impl));
}

HTMLDocument::HTMLDocument(std::unique_ptr<HTMLNode::DocImpl> impl) : impl_(std::move(impl)) {}
HTMLDocument::HTMLDocument(HTMLDocument&&) noexcept = default;
HTMLDocument& HTMLDocument::operator=(HTMLDocument&&) noexcept = default;
HTMLDocument::~HTMLDocument() = default;

HTMLNode HTMLDocument::root() const { return HTMLNode(impl_.get(), 0); }
bool HTMLDocument::cutAtDepth() const { return impl_->cut; }
bool HTMLDocument::cutAtTextLimit() const { return impl_->text_cut; }
std::size_t HTMLDocument::nodeCount() const { return impl_->nodes.size(); }

}  // namespace quarn::html
