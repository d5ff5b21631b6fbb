// The form of a search request: the parameters of the URL's query together
// with, for POST, PUT and PATCH, those of the body. A URL-encoded body's
// values stand ahead of the query's values of the same name; a multipart
// body's values follow them. Reading a form never fails: a pair with a
// malformed percent-escape or a semicolon is skipped, and a body that is too
// large or cannot be read adds nothing.
// Memory stays proportional to the input: names and values live in one
// buffer and each parameter costs a fixed 16 bytes beside it, so a body of a
// million tiny pairs is cheap to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/types.h"

namespace quarn::search {

// A URL-encoded body larger than this adds no parameters.
inline constexpr std::size_t kMaxFormBodyBytes = std::size_t{10} << 20;

// Parameters in the order they were read; a name may occur more than once.
// Views returned by get() and at() stay valid until the next add().
class Form {
 public:
  struct Param {
    std::string_view name;
    std::string_view value;
  };

  // The first value of `name`, or "" when the name is absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Param at(std::size_t i) const;

  void add(std::string_view name, std::string_view value);
  // Appends every parameter of `other`, in its order.
  void append(const Form& other);
  // Adds the pairs of URL-encoded `text` ("a=1&b=2", '+' for a blank),
  // skipping pairs that hold a semicolon or a malformed percent-escape.
  void addURLEncoded(std::string_view text);

 private:
  struct Entry {
    std::uint32_t name_off, name_len, value_off, value_len;
  };
  std::string_view view(std::uint32_t off, std::uint32_t len) const {
    return std::string_view(arena_).substr(off, len);
  }
  bool fits(std::size_t extra) const;

  std::string arena_;
  std::vector<Entry> entries_;
};

// Reads the form of `request` as described at the top of this file.
[[nodiscard]] Form ReadForm(const http::Request& request);

// Parses a multipart/form-data `body` delimited by `boundary`. Only parts
// without a file name become parameters. Returns false, leaving `out`
// unspecified, when the body is not a well-formed multipart document; the
// caller then uses none of it.
[[nodiscard]] bool parseMultipartForm(std::string_view body, std::string_view boundary, Form& out);

// A parsed media type such as a Content-Type or Content-Disposition value:
// the lower-cased type and its parameters with lower-cased names.
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  // The value of parameter `name` (lower case), or nullptr.
  const std::string* param(std::string_view name) const;
};

// Parses "type/subtype; name=value; name=\"quoted value\"". Returns false
// for a malformed text or a repeated parameter.
[[nodiscard]] bool parseMediaType(std::string_view text, MediaType& out);

}  // namespace quarn::search
