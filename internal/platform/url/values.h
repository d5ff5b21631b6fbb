// Query and form values: an ordered list of name/value pairs, with the
// query-component and path-segment escaping used on the wire.
//
// Escape sets are fixed: QueryEscape keeps A-Z a-z 0-9 and - _ . ~, writes
// a space as '+' and every other byte as %XX with upper-case hex digits;
// PathEscape keeps the same plus $ & + : = @ and writes a space as %20.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace quarn::url {

// Pairs in the order they were added. A name may occur more than once; its
// values keep their order.
class Values {
 public:
  using Pair = std::pair<std::string, std::string>;

  Values() = default;
  Values(std::initializer_list<Pair> pairs) : pairs_(pairs) {}

  void add(std::string name, std::string value);
  // Replaces every value of `name` with `value`, at the place of the first.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  bool has(std::string_view name) const;
  // First value of `name`, or the empty text.
  std::string get(std::string_view name) const;
  // First value of `name`, or nothing when the name is absent.
  const std::string* find(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;

  // "name=value" pairs joined by '&', names in ascending byte order, the
  // values of one name in their order, both escaped with QueryEscape.
  std::string encode() const;

  const std::vector<Pair>& pairs() const { return pairs_; }
  std::size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  std::vector<Pair> pairs_;
};

// Result of ParseQuery: every pair that decoded, and the first error met.
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};

// Reads a query string or an application/x-www-form-urlencoded body.
// Pairs are separated by '&' only; '+' is a space. A pair with a malformed
// escape or a ';' is skipped and noted in `error`; the rest are kept.
[[nodiscard]] ParsedQuery ParseQuery(std::string_view query);

[[nodiscard]] std::string QueryEscape(std::string_view s);
// Undoes QueryEscape: "%XX" escapes and '+' as space. Fails on a '%' not
// followed by two hex digits: invalid URL escape "%zz".
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

[[nodiscard]] std::string PathEscape(std::string_view s);
// Undoes PathEscape; '+' stays '+'.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);

}  // namespace quarn::url
