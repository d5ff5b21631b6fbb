#include "internal/platform/json/fields.h"

#include <fmt/format.h>

#include <limits>

namespace quarn::json::fields {

namespace json = boost::json;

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

const json::value* member(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string joinPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

Result<std::string> readString(const json::object& obj, std::string_view path, std::string_view key) {
  const json::value* v = member(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return kindError(joinPath(path, key), "string", *v);
  return std::string(v->get_string());
}

Result<std::int64_t> readInt(const json::object& obj, std::string_view path, std::string_view key) {
  const json::value* v = member(obj, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return kindError(joinPath(path, key), "integer", *v);
}

Result<const json::object*> readObject(const json::object& obj, std::string_view path, std::string_view key) {
  const json::value* v = member(obj, key);
  if (!v) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return kindError(joinPath(path, key), "object", *v);
  return &v->get_object();
}

Result<const json::array*> readArray(const json::object& obj, std::string_view path, std::string_view key) {
  const json::value* v = member(obj, key);
  if (!v) return static_cast<const json::array*>(nullptr);
  if (!v->is_array()) return kindError(joinPath(path, key), "array", *v);
  return &v->get_array();
}

const json::object* objectAt(const json::object* obj, std::string_view key) {
  if (!obj) return nullptr;
  const json::value* v = obj->if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

}  // namespace quarn::json::fields
