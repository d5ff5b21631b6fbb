/*
 * Turns JSON text into the module's own Value tree in a single pass. Parse runs a Boost.JSON
 * basic_parser, which calls Handler once per token or token part. Handler gathers text and digits
 * in buffers, keeps one Frame per open container, and hands each finished value to Emit, which
 * puts it in the enclosing container or makes it the result. A closing object first has its
 * repeated keys folded. Parser errors and exceptions both come back as an "invalid JSON: ..."
 * failure.
 */
#include "internal/platform/json/reader.h"

#include <exception>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/platform/text/text.h"

namespace quarn::json {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Folds repeated keys of `o`: the member keeps the position of the key's
// first appearance and takes the value of its last.
void FoldDuplicateKeys(Object& o) {
  if (o.size() < 2) return;
  std::size_t kept = 0;
  // Small objects are scanned against the members kept so far, with no index to allocate. Members
  // [0, kept) are always distinct: {"a":1,"b":2,"a":3} ends with kept 2 and holds a=3, b=2.
  if (o.size() <= 16) {
    for (std::size_t i = 0; i < o.size(); ++i) {
      std::size_t j = 0;
      while (j < kept && o[j].key != o[i].key) ++j;
      if (j < kept) {
        o[j].value = std::move(o[i].value);
      } else if (j != i) {
        // A repeat earlier on left a gap, so the member moves down to close it. When j equals i it
        // is already in place, and moving it onto itself could lose its contents.
        o[kept++] = std::move(o[i]);
      } else {
        ++kept;
      }
    }
  } else {
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(o.size());
    for (std::size_t i = 0; i < o.size(); ++i) {
      // The map stores its own copy of the key, because the member may be moved just below.
      auto [it, inserted] = index.try_emplace(o[i].key, kept);
      if (!inserted) {
        o[it->second].value = std::move(o[i].value);
      } else {
        if (kept != i) o[kept] = std::move(o[i]);
        ++kept;
      }
    }
  }
  // The tail holds only folded or moved-from members.
  o.resize(kept);
}

// Builds Values from the parser's events on an explicit stack of open
// containers, so the depth of the document costs no recursion here.
class Handler {
 public:
  // basic_parser takes its size limits from these constants; the largest size_t leaves sizes
  // unbounded, so only the depth is limited.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) {
    stack_.push_back(Frame{false, Array{}, Object{}, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    // The container is taken out and its frame popped before Emit, which must see the parent on
    // top of the stack.
    Value v(std::move(stack_.back().array));
    stack_.pop_back();
    return Emit(std::move(v));
  }
  bool on_object_begin(error_code&) {
    stack_.push_back(Frame{true, Array{}, Object{}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Object o = std::move(stack_.back().object);
    stack_.pop_back();
    FoldDuplicateKeys(o);
    return Emit(Value(std::move(o)));
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    // One buffer serves both keys and strings. That works because a key is complete, and taken,
    // before its value starts.
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return Emit(Value(TakeText()));
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = TakeText();
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored and the source text kept, so 18446744073709551616 or 1.10
  // loses no digits.
  bool on_int64(std::int64_t, string_view s, error_code&) { return EmitNumber(s); }
  bool on_uint64(std::uint64_t, string_view s, error_code&) { return EmitNumber(s); }
  bool on_double(double, string_view s, error_code&) { return EmitNumber(s); }

  bool on_bool(bool b, error_code&) { return Emit(Value(b)); }
  bool on_null(error_code&) { return Emit(Value()); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  std::optional<Value>& result() { return result_; }

 private:
  struct Frame {
    bool is_object;
    Array array;
    Object object;
    std::string key;  // key of the member whose value comes next
  };

  std::string TakeText() {
    // UTF-8 is checked on the joined text, since a multi-byte character may be split between two
    // parts.
    std::string s = text::IsValidUTF8(text_) ? std::move(text_) : text::ToValidUTF8(text_);
    text_.clear();
    return s;
  }

  bool EmitNumber(string_view s) {
    number_.append(s.data(), s.size());
    std::string literal = std::move(number_);
    number_.clear();
    return Emit(Value::Number(std::move(literal)));
  }

  bool Emit(Value v) {
    // With no container open, the value is the document itself.
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.is_object) {
      top.object.push_back(Member{std::move(top.key), std::move(v)});
      top.key.clear();
    } else {
      top.array.push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::string number_;
  std::optional<Value> result_;
};

}  // namespace

Result<Value> Parse(std::string_view text, ParseOptions options) {
  boost::json::parse_options opts;
  opts.max_depth = options.max_depth;
  opts.allow_invalid_utf8 = true;  // repaired to U+FFFD in Handler::TakeText
  try {
    boost::json::basic_parser<Handler> parser(opts);
    error_code ec;
    // Passing false says no more input follows, so a truncated document is an error rather than a
    // pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec) {
      if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("invalid JSON: empty input");
      return Fail("invalid JSON: " + ec.message());
    }
    // write_some stops after the first value without an error: for "{}{}" it returns 2 of 4, which
    // only allow_trailing_data accepts.
    if (used != text.size() && !options.allow_trailing_data) return Fail("invalid JSON: extra data after the value");
    std::optional<Value>& result = parser.handler().result();
    if (!result) return Fail("invalid JSON: no value");
    return std::move(*result);
  } catch (const std::bad_alloc&) {
    return Fail("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace quarn::json
