// Strict member readers over parsed JSON answers (Boost.JSON values), for
// the engines that read API answers: a missing or null member reads as a
// value-initialised one (0, false, "" or nullptr), any other kind than the
// expected one fails. The
// error names the member in one of two styles, which the engines' error
// texts keep apart:
//   Style::Path    "<path>.<key>: expected <kind>, got <kind>"
//   Style::Quoted  "cannot read \"<key>\": not <a kind>"
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::json::fields {

// How a reader names a member of the wrong kind.
enum class Style { Path, Quoted };

// A parsed answer body. Its values live in memory of its own, taken from
// the heap in a few large blocks and given back at once with the document,
// instead of one allocation per string, array and object.
class Document {
 public:
  const boost::json::value& value() const { return value_; }

 private:
  friend Result<Document> parseJsonBody(std::string_view body, std::size_t maxDepth);
  friend Result<Document> parseJsonBody(std::string_view body, std::span<const std::string_view> keep,
                                        std::size_t maxDepth);
  // The value is made on the arena: a value moved in from another arena
  // would be copied.
  explicit Document(std::size_t arenaBytes)
      : arena_(std::make_unique<boost::json::monotonic_resource>(arenaBytes)), value_(arena_.get()) {}
  std::unique_ptr<boost::json::monotonic_resource> arena_;  // before value_, which it outlives
  boost::json::value value_;
};

// Parses a whole answer body as one JSON value, nesting at most `maxDepth`
// deep. The error is the parser's own text.
[[nodiscard]] Result<Document> parseJsonBody(std::string_view body, std::size_t maxDepth = 256);
// The same, keeping of every object, nested ones included, only the
// members named in `keep`, with their whole values: a reader that looks
// members up by those names reads what the whole document holds, and the
// rest of the answer costs no memory. Syntax, limits and errors are those
// of the whole parse.
[[nodiscard]] Result<Document> parseJsonBody(std::string_view body, std::span<const std::string_view> keep,
                                             std::size_t maxDepth = 256);

// The JSON kind of `v` as named in errors ("string", "number", ...).
[[nodiscard]] const char* kindOf(const boost::json::value& v);

// "<path>: expected <want>, got <kind of got>".
[[nodiscard]] std::unexpected<Error> kindError(std::string_view path, std::string_view want,
                                               const boost::json::value& got);

// "cannot read \"<key>\": not <kind>", kind with its article ("a list").
[[nodiscard]] std::unexpected<Error> notKindError(std::string_view key, std::string_view kind);

// Member `key` of `obj` as obj.if_contains(key) finds it, null members
// included. A small object, as the answers of a parse that keeps few
// members are made of, is scanned in place.
[[nodiscard]] const boost::json::value* find(const boost::json::object& obj, std::string_view key);

// Member `key` of `obj`; a null member counts as missing.
[[nodiscard]] const boost::json::value* member(const boost::json::object& obj, std::string_view key);

// "path.key", or "key" at the top.
[[nodiscard]] std::string joinPath(std::string_view path, std::string_view key);

// The readers of member `key` of `obj`; `path` is where `obj` is, named
// only by Style::Path.
[[nodiscard]] Result<std::string> readString(const boost::json::object& obj, std::string_view path,
                                             std::string_view key, Style style = Style::Path);
// A fraction or a value beyond 64 bits is no integer.
[[nodiscard]] Result<std::int64_t> readInt(const boost::json::object& obj, std::string_view path, std::string_view key,
                                           Style style = Style::Path);
[[nodiscard]] Result<double> readNumber(const boost::json::object& obj, std::string_view path, std::string_view key,
                                        Style style = Style::Path);
[[nodiscard]] Result<bool> readBool(const boost::json::object& obj, std::string_view path, std::string_view key,
                                    Style style = Style::Path);
// A list of strings; null elements read as "".
[[nodiscard]] Result<std::vector<std::string>> readStringList(const boost::json::object& obj, std::string_view path,
                                                              std::string_view key, Style style = Style::Path);
[[nodiscard]] Result<const boost::json::object*> readObject(const boost::json::object& obj, std::string_view path,
                                                            std::string_view key, Style style = Style::Path);
[[nodiscard]] Result<const boost::json::array*> readArray(const boost::json::object& obj, std::string_view path,
                                                          std::string_view key, Style style = Style::Path);

// A whole value (a list element, the document) as an object named `what`:
// null gives nullptr.
[[nodiscard]] Result<const boost::json::object*> asObject(const boost::json::value& v, std::string_view what,
                                                          Style style = Style::Path);

// Lenient walking: the object under `key` of `obj`, or nullptr when `obj`
// is nullptr or the member is missing or not an object.
[[nodiscard]] const boost::json::object* objectAt(const boost::json::object* obj, std::string_view key);

}  // namespace quarn::json::fields
