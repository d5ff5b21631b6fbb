// Writes compact JSON text. Strings are escaped so the output is safe to
// embed in HTML: the quote, the backslash and control characters are
// escaped, <, > and & become \u003c, \u003e and \u0026, U+2028 and U+2029
// become \u2028 and \u2029, and bytes that are not valid UTF-8 become \ufffd.
// Doubles take their shortest round-trip form, in plain notation when
// 1e-6 <= |x| < 1e21 and with an exponent otherwise (1e-7, 1e+21); infinities
// and NaN cannot be written and fail the write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json/value.h"

namespace quarn::json {

struct WriteOptions {
  // Write the members of every object, nested ones included, in ascending
  // byte order of their keys instead of their stored order.
  bool sort_keys = false;
};

// How AppendString writes a byte that is not valid UTF-8: as the escape
// \ufffd, or as the character U+FFFD itself (the log lines' form).
enum class InvalidUTF8 { kEscape, kReplace };

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s, InvalidUTF8 invalid = InvalidUTF8::kEscape);
// Appends `text` as it is, then `s` as AppendString does: a key or a
// separator written just before a string goes in with it.
void AppendStringAfter(std::string& out, std::string_view text, std::string_view s);
// Appends `n` in decimal.
void AppendInt(std::string& out, std::int64_t n);
// Appends `d` in its shortest form; fails, appending nothing, when `d` is
// not finite.
[[nodiscard]] Result<void> AppendDouble(std::string& out, double d);
// Appends finite `d` as its shortest round-trip digits in plain notation,
// never with an exponent (1e23 gives a 1 and 23 zeros). For formats other
// than JSON that want the same digits; `d` must be finite.
void AppendPlainDouble(std::string& out, double d);
// Appends `v`. Fails when a number literal is not valid JSON; `out` may then
// hold a partial document.
[[nodiscard]] Result<void> AppendValue(std::string& out, const Value& v, WriteOptions options = {});
// Appends `o` as an object, as AppendValue would.
[[nodiscard]] Result<void> AppendObject(std::string& out, const Object& o, WriteOptions options = {});
[[nodiscard]] Result<std::string> Write(const Value& v, WriteOptions options = {});

// Streams one JSON document into a string, placing commas and colons.
// `out` must remain live while this Writer is in use. Keys are written with
// Key() before each member value of an object. A failed call leaves the
// document unfinished; the caller gives up on it.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(std::int64_t n);
  void String(std::string_view s);
  [[nodiscard]] Result<void> Double(double d);
  [[nodiscard]] Result<void> Value(const json::Value& v, WriteOptions options = {});

 private:
  void BeforeValue();

  std::string& out_;
  std::vector<bool> has_element_;  // one entry per open array or object
  bool after_key_ = false;
};

}  // namespace quarn::json
