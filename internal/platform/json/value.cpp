/*
 * Implements the conversions, lookups and checked reads of a JSON value. A number is stored as
 * text and converted anew on each read, so to_int64 and to_double can each fail on a literal that
 * the value holds without complaint. The as_ functions build on the if_ and to_ ones and turn an
 * empty answer into an error text.
 */
#include "internal/platform/json/value.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include <fmt/format.h>

#include "internal/platform/json/writer.h"

namespace quarn::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

Value Value::Number(std::string literal) {
  Value v;
  // The wrapper type is what makes this a number: a bare std::string would select the string
  // alternative.
  v.data_ = NumberText{std::move(literal)};
  return v;
}

Value Value::Number(std::int64_t n) {
  std::string text;
  AppendInt(text, n);
  return Number(std::move(text));
}

Result<Value> Value::FromDouble(double d) {
  std::string text;
  // A whole double loses its fraction here: 1.0 is stored as 1, so to_int64 can read it back.
  if (auto r = AppendDouble(text, d); !r) return std::unexpected(r.error());
  return Number(std::move(text));
}

std::optional<std::int64_t> Value::to_int64() const {
  const std::string* lit = if_number();
  if (lit == nullptr || lit->empty()) return std::nullopt;
  std::int64_t n = 0;
  const char* end = lit->data() + lit->size();
  auto [ptr, ec] = std::from_chars(lit->data(), end, n);
  // from_chars stops at the first character that does not fit, so 1e2 yields 1 with `ptr` at the
  // e; requiring the end rejects it.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

namespace {

// strtod in the "C" locale, whatever locale the process runs in.
double StrtodC(const std::string& text) {
  // Created once, on the first call, and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return std::strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::optional<double> Value::to_double() const {
  const std::string* lit = if_number();
  if (lit == nullptr) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit->data(), lit->data() + lit->size(), d);
  if (ec == std::errc()) return d;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `d` alone when the magnitude is out of range;
    // strtod gives the infinity or zero the value rounds to.
    return StrtodC(*lit);
  }
  return std::nullopt;
}

// Searches from the back so that the last of several equal keys wins. The pointer refers into the
// vector and dangles once that reallocates.
const Value* Find(const Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Find(Object& object, std::string_view key) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  return o ? Find(*o, key) : nullptr;
}

Value* Value::find(std::string_view key) {
  Object* o = if_object();
  return o ? Find(*o, key) : nullptr;
}

namespace {

std::unexpected<Error> KindError(std::string_view expected, Kind got) {
  return Fail(fmt::format("expected {}, got {}", expected, KindName(got)));
}

}  // namespace

// The view borrows this value's own string, so it must not outlive the value or a change to it.
Result<std::string_view> Value::as_string() const {
  if (const std::string* s = if_string()) return std::string_view(*s);
  return KindError("string", kind());
}

Result<bool> Value::as_bool() const {
  if (const bool* b = if_bool()) return *b;
  return KindError("boolean", kind());
}

Result<std::int64_t> Value::as_int64() const {
  const std::string* lit = if_number();
  if (lit == nullptr) return KindError("integer", kind());
  if (auto n = to_int64()) return *n;
  return Fail(fmt::format("expected integer, got {}", *lit));
}

Result<double> Value::as_double() const {
  // Both a wrong kind and an unreadable literal give nothing here; the next line tells them apart.
  if (auto d = to_double()) return *d;
  if (const std::string* lit = if_number()) return Fail(fmt::format("invalid number {}", *lit));
  return KindError("number", kind());
}

// Member order counts too, because objects compare as vectors: {"a":1,"b":2} differs from
// {"b":2,"a":1}, and 1 differs from 1.0.
bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace quarn::json
