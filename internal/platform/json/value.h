// A generic JSON document: null, booleans, numbers, strings, arrays and
// objects. Numbers are held as their exact literal text, so a document read
// and written again keeps 1.0, 1e2 and 12345678901234567890 as written.
// Objects keep their members in the order they were read or added; the
// reader folds duplicate keys (the last value wins, at the first position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// Name of a kind as used in error texts: "null", "boolean", "number",
// "string", "array", "object".
std::string_view KindName(Kind kind);

class Value {
 public:
  Value() = default;  // null
  // Defined below Member: a body here would need the complete Member type,
  // which clang requires when it instantiates the variant's members.
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  // A number from its literal text. The text must follow the JSON number
  // grammar; the writer refuses one that does not.
  [[nodiscard]] static Value Number(std::string literal);
  [[nodiscard]] static Value Number(std::int64_t n);
  // A number holding the shortest literal that reads back as `d`; fails for
  // an infinity or NaN.
  [[nodiscard]] static Result<Value> FromDouble(double d);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Typed views: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&data_); }
  const std::string* if_string() const { return std::get_if<std::string>(&data_); }
  std::string* if_string() { return std::get_if<std::string>(&data_); }
  const Array* if_array() const { return std::get_if<Array>(&data_); }
  Array* if_array() { return std::get_if<Array>(&data_); }
  const Object* if_object() const { return std::get_if<Object>(&data_); }
  Object* if_object() { return std::get_if<Object>(&data_); }
  // The literal text of a number.
  const std::string* if_number() const {
    auto* n = std::get_if<NumberText>(&data_);
    return n ? &n->literal : nullptr;
  }

  // The number as a signed 64-bit integer when its literal is a plain
  // decimal integer in range (no fraction, no exponent); else nothing.
  std::optional<std::int64_t> to_int64() const;
  // The number as a double; a literal beyond the double range gives an
  // infinity. Nothing for a value that is not a number.
  std::optional<double> to_double() const;

  // The value of member `key` of an object: the last one when the object
  // holds the key more than once. nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Type-checked reads of fixed shapes, failing with a text naming the
  // expected and the found kind ("expected string, got number").
  [[nodiscard]] Result<std::string_view> as_string() const;
  [[nodiscard]] Result<bool> as_bool() const;
  [[nodiscard]] Result<std::int64_t> as_int64() const;
  [[nodiscard]] Result<double> as_double() const;

  // Deep equality; numbers compare by literal text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  struct NumberText {
    std::string literal;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  // The order of alternatives follows Kind.
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// The value of `key` in `object` (the last one when repeated), or nullptr.
const Value* Find(const Object& object, std::string_view key);
Value* Find(Object& object, std::string_view key);

}  // namespace quarn::json
