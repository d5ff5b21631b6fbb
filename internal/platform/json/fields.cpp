#include "internal/platform/json/fields.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quarn::json::fields {

namespace json = boost::json;

namespace {

// What a reader expects, named in either style.
enum class Want { String, Integer, Number, Boolean, StringList, Object, Array };

std::string_view pathName(Want want) {
  switch (want) {
    case Want::String: return "string";
    case Want::Integer: return "integer";
    case Want::Number: return "number";
    case Want::Boolean: return "boolean";
    case Want::StringList: return "array of strings";
    case Want::Object: return "object";
    case Want::Array: return "array";
  }
  return "value";
}

std::string_view quotedName(Want want) {
  switch (want) {
    case Want::String: return "a string";
    case Want::Integer: return "an integer";
    case Want::Number: return "a number";
    case Want::Boolean: return "a boolean";
    case Want::StringList: return "a list of strings";
    case Want::Object: return "an object";
    case Want::Array: return "a list";
  }
  return "a value";
}

std::unexpected<Error> wrongKind(Style style, std::string_view path, std::string_view key, Want want,
                                 const json::value& got) {
  if (style == Style::Quoted) return notKindError(key, quotedName(want));
  return kindError(joinPath(path, key), pathName(want), got);
}

}  // namespace

Result<Document> parseJsonBody(std::string_view body, std::size_t maxDepth) {
  // The parser keeps its nesting on the heap and the default bound stays
  // far below what tearing the value down recursively can take, while
  // leaving room for answers that nest deeper than the library's default
  // of 32.
  json::parse_options options;
  options.max_depth = maxDepth;
  // A document takes about as many bytes as its text: the first block fits
  // most answers whole.
  Document doc(body.size() + body.size() / 2 + 1024);
  boost::system::error_code ec;
  doc.value_ = json::parse(body, ec, doc.arena_.get(), options);
  if (ec) return Fail(ec.message());
  return doc;
}

namespace {

// A stack of counts, one per open array or object: the usual nesting of an
// answer is held in place, deeper levels on the heap.
class depthStack {
 public:
  bool empty() const { return depth_ == 0; }
  void push(std::size_t n) {
    if (depth_ < kInPlace) {
      inPlace_[depth_] = n;
    } else {
      deeper_.push_back(n);
    }
    ++depth_;
  }
  std::size_t& top() { return depth_ <= kInPlace ? inPlace_[depth_ - 1] : deeper_.back(); }
  void pop() {
    --depth_;
    if (depth_ >= kInPlace) deeper_.pop_back();
  }

 private:
  static constexpr std::size_t kInPlace = 32;
  std::array<std::size_t, kInPlace> inPlace_;
  std::vector<std::size_t> deeper_;
  std::size_t depth_ = 0;
};

// Builds the value of a document from the parser's events as the library's
// own parser does, except that a member whose name is not in `keep` is
// passed over with all it holds.
class keptMembersHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  keptMembersHandler(std::span<const std::string_view> keep, unsigned char* temp, std::size_t tempSize)
      : st(json::storage_ptr(), temp, tempSize), keep_(keep) {
    if (keep_.size() <= kMaxIndexed) {
      for (std::size_t k = 0; k < keep_.size(); ++k) candidates_[slotOf(keep_[k])] |= 1u << k;
    }
  }

  json::value_stack st;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return beginContainer(); }
  bool on_object_end(std::size_t, json::error_code&) {
    if (std::size_t n; endContainer(n)) st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return beginContainer(); }
  bool on_array_end(std::size_t, json::error_code&) {
    if (std::size_t n; endContainer(n)) st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) key = key_.append(key);
    if (kept(key)) {
      st.push_key(json::string_view(key.data(), key.size()));
    } else {
      skipNext_ = true;
    }
    key_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0 && !skipNext_) st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (scalar()) st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    if (scalar()) st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    if (scalar()) st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    if (scalar()) st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    if (scalar()) st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    if (scalar()) st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Every key of the answer is looked up, so the names to keep are found
  // by their length and first byte: the slot of a key holds the names that
  // may equal it, mostly none or the one it is.
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kMaxIndexed = 32;
  static std::size_t slotOf(std::string_view key) {
    const std::size_t first = key.empty() ? 0 : static_cast<unsigned char>(key.front());
    return (first + key.size()) % kSlots;
  }
  bool kept(std::string_view key) const {
    if (keep_.size() > kMaxIndexed) {
      for (std::string_view k : keep_)
        if (k == key) return true;
      return false;
    }
    for (std::uint32_t c = candidates_[slotOf(key)]; c != 0; c &= c - 1)
      if (keep_[static_cast<std::size_t>(__builtin_ctz(c))] == key) return true;
    return false;
  }
  // A value passed over is counted in depth until it ends; a kept one is
  // counted as one more entry of the object or array it is in.
  bool beginContainer() {
    if (skipDepth_ > 0 || skipNext_) {
      skipNext_ = false;
      ++skipDepth_;
    } else {
      entries_.push(0);
    }
    return true;
  }
  bool endContainer(std::size_t& n) {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return false;
    }
    n = entries_.top();
    entries_.pop();
    counted();
    return true;
  }
  bool scalar() {
    if (skipDepth_ > 0) return false;
    if (skipNext_) {
      skipNext_ = false;
      return false;
    }
    counted();
    return true;
  }
  void counted() {
    if (!entries_.empty()) ++entries_.top();
  }

  std::span<const std::string_view> keep_;
  std::array<std::uint32_t, kSlots> candidates_{};  // bit k: keep_[k] may be in the slot
  depthStack entries_;  // per open kept object or array
  std::size_t skipDepth_ = 0;         // open arrays and objects of the value passed over
  bool skipNext_ = false;             // the next value is a member passed over
  std::string key_;                   // a key that came in parts
};

}  // namespace

Result<Document> parseJsonBody(std::string_view body, std::span<const std::string_view> keep, std::size_t maxDepth) {
  json::parse_options options;
  options.max_depth = maxDepth;
  Document doc(body.size() + body.size() / 2 + 1024);
  // As the library's parse: a first stack on this frame, and data after
  // the value is an error.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  json::basic_parser<keptMembersHandler> p(options, keep, temp, sizeof temp);
  p.handler().st.reset(json::storage_ptr(doc.arena_.get()));
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, body.data(), body.size(), ec);
  if (!ec && n < body.size()) ec = json::error::extra_data;
  if (ec) return Fail(ec.message());
  doc.value_ = p.handler().st.release();
  return doc;
}

const char* kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

std::unexpected<Error> kindError(std::string_view path, std::string_view want, const json::value& got) {
  return Fail(fmt::format("{}: expected {}, got {}", path, want, kindOf(got)));
}

std::unexpected<Error> notKindError(std::string_view key, std::string_view kind) {
  return Fail(fmt::format("cannot read \"{}\": not {}", key, kind));
}

const json::value* find(const json::object& obj, std::string_view key) {
  // The library's lookup goes through calls of its own and compares whole
  // keys; a few members are compared here by length first. Keys of an
  // object are unique, so the first match is the one.
  constexpr std::size_t kScanned = 16;
  if (obj.size() > kScanned) return obj.if_contains(key);
  for (const json::key_value_pair& m : obj) {
    const json::string_view k = m.key();
    if (k.size() == key.size() && (key.empty() || std::memcmp(k.data(), key.data(), key.size()) == 0))
      return &m.value();
  }
  return nullptr;
}

const json::value* member(const json::object& obj, std::string_view key) {
  const json::value* v = find(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

std::string joinPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<std::string> readString(const json::object& obj, std::string_view path, std::string_view key, Style style) {
  const json::value* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return wrongKind(style, path, key, Want::String, *v);
  return std::string(v->get_string());
}

Result<std::int64_t> readInt(const json::object& obj, std::string_view path, std::string_view key, Style style) {
  const json::value* v = member(obj, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return wrongKind(style, path, key, Want::Integer, *v);
}

Result<double> readNumber(const json::object& obj, std::string_view path, std::string_view key, Style style) {
  const json::value* v = member(obj, key);
  if (!v) return 0.0;
  if (!v->is_number()) return wrongKind(style, path, key, Want::Number, *v);
  return v->to_number<double>();
}

Result<bool> readBool(const json::object& obj, std::string_view path, std::string_view key, Style style) {
  const json::value* v = member(obj, key);
  if (!v) return false;
  if (!v->is_bool()) return wrongKind(style, path, key, Want::Boolean, *v);
  return v->get_bool();
}

Result<std::vector<std::string>> readStringList(const json::object& obj, std::string_view path, std::string_view key,
                                                Style style) {
  auto arr = readArray(obj, path, key, style);
  if (!arr) return std::unexpected(arr.error());
  std::vector<std::string> out;
  if (!*arr) return out;
  out.reserve((*arr)->size());
  for (const auto& e : **arr) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.emplace_back(e.get_string());
    } else {
      return wrongKind(style, path, key, Want::StringList, e);
    }
  }
  return out;
}

Result<const json::object*> readObject(const json::object& obj, std::string_view path, std::string_view key,
                                       Style style) {
  const json::value* v = member(obj, key);
  if (!v) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return wrongKind(style, path, key, Want::Object, *v);
  return &v->get_object();
}

Result<const json::array*> readArray(const json::object& obj, std::string_view path, std::string_view key,
                                     Style style) {
  const json::value* v = member(obj, key);
  if (!v) return static_cast<const json::array*>(nullptr);
  if (!v->is_array()) return wrongKind(style, path, key, Want::Array, *v);
  return &v->get_array();
}

Result<const json::object*> asObject(const json::value& v, std::string_view what, Style style) {
  if (v.is_null()) return static_cast<const json::object*>(nullptr);
  if (!v.is_object()) return wrongKind(style, {}, what, Want::Object, v);
  return &v.get_object();
}

const json::object* objectAt(const json::object* obj, std::string_view key) {
  if (!obj) return nullptr;
  const json::value* v = find(*obj, key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace quarn::json::fields
