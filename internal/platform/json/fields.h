// Path-naming JSON member readers for the engines that read API answers
// strictly: a missing or null member reads as the zero value (or nullptr),
// any other kind than the expected one fails with
// "<path>.<key>: expected <kind>, got <kind>".
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace quarn::json::fields {

// The JSON kind of `v` as named in errors ("string", "number", ...).
[[nodiscard]] const char* kindOf(const boost::json::value& v);

// "<path>: expected <want>, got <kind of got>".
[[nodiscard]] std::unexpected<Error> kindError(std::string_view path, std::string_view want,
                                               const boost::json::value& got);

// Member `key` of `obj`; a null member counts as missing.
[[nodiscard]] const boost::json::value* member(const boost::json::object& obj, std::string_view key);

// "path.key", or "key" at the top.
[[nodiscard]] std::string joinPath(std::string_view path, std::string_view key);

[[nodiscard]] Result<std::string> readString(const boost::json::object& obj, std::string_view path,
                                             std::string_view key);
// A fraction or a value beyond 64 bits is no integer.
[[nodiscard]] Result<std::int64_t> readInt(const boost::json::object& obj, std::string_view path,
                                           std::string_view key);
[[nodiscard]] Result<const boost::json::object*> readObject(const boost::json::object& obj, std::string_view path,
                                                            std::string_view key);
[[nodiscard]] Result<const boost::json::array*> readArray(const boost::json::object& obj, std::string_view path,
                                                          std::string_view key);

// Lenient walking: the object under `key` of `obj`, or nullptr when `obj`
// is nullptr or the member is missing or not an object.
[[nodiscard]] const boost::json::object* objectAt(const boost::json::object* obj, std::string_view key);

}  // namespace quarn::json::fields
