// The table of settings: one row per key of the configuration file, naming
// its TOML path, the environment variable that overrides it, the field of
// Config it fills, how its text is read and how it is checked. Decoding the
// file, the environment overrides and validation all walk this one table,
// and a test holds the README's configuration table to it. A new setting is
// a field in config.h, a row in keys.cpp and a line in the README.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/config/config.h"

namespace quarn::config {

// How a key's value is read, in the file and in the environment. An
// environment variable that is unset or empty changes nothing.
enum class Kind {
  // TOML integer. Environment: a decimal integer read from the start of the
  // text (blanks other than line breaks skipped, an optional sign, the
  // longest run of digits, the rest ignored); no digit, or a value outside
  // 64 bits, keeps the earlier value.
  kInteger,
  // TOML boolean. Environment: "true" or "1", "false" or "0", in any letter
  // case; any other text keeps the earlier value.
  kBool,
  // TOML string. Environment: the text as it stands, neither trimmed nor
  // checked (a duration is read later, by its accessor).
  kText,
  // TOML array of strings. Environment: a comma list (splitCSV) that
  // replaces the field, even when it holds no name.
  kList,
  // As kList, but an environment list that holds no name leaves the field
  // as it was.
  kNames,
};

// What validateConfig asks of a key's final value.
enum class Check {
  kNone,
  kPublicURL,  // when not empty: ValidatePublicURL
  kWebURL,     // when not empty: SafeURLScheme, so a private host is allowed
  kEndpoint,   // one trailing slash dropped, then SafeURLScheme
  // As kEndpoint; the text may hold "{lang}" and is checked with "en" there.
  kEditionEndpoint,
  // One of "proxy", "direct" and "off".
  kFaviconMode,
};

using IntegerField = std::int64_t& (*)(Config&);
using BoolField = bool& (*)(Config&);
using TextField = std::string& (*)(Config&);
using ListField = std::vector<std::string>& (*)(Config&);
using Field = std::variant<IntegerField, BoolField, TextField, ListField>;

struct Key {
  std::string_view path;  // tables and key, dotted: "engines.brave.api_key"
  std::string_view env;   // the overriding variable; empty for none
  Kind kind;
  Field field;
  Check check = Check::kNone;
};

// Rows are made through these, so that a row's kind and field agree.
constexpr Key Integer(std::string_view path, std::string_view env, IntegerField f, Check check = Check::kNone) {
  return {path, env, Kind::kInteger, f, check};
}
constexpr Key Bool(std::string_view path, std::string_view env, BoolField f, Check check = Check::kNone) {
  return {path, env, Kind::kBool, f, check};
}
constexpr Key Text(std::string_view path, std::string_view env, TextField f, Check check = Check::kNone) {
  return {path, env, Kind::kText, f, check};
}
constexpr Key List(std::string_view path, std::string_view env, ListField f, Check check = Check::kNone) {
  return {path, env, Kind::kList, f, check};
}
constexpr Key Names(std::string_view path, std::string_view env, ListField f, Check check = Check::kNone) {
  return {path, env, Kind::kNames, f, check};
}

// Every setting, in the order the file is decoded, the environment applied
// and the values checked: the first failing key is the one reported.
[[nodiscard]] std::span<const Key> Keys();

// The steps of Load over any set of keys, for tests. decodeTOML parses
// `text` (named `source` in messages) and stores the value of every key it
// holds; applyEnvOverrides applies the variables of `keys`.
[[nodiscard]] Result<void> decodeTOML(std::string_view text, const std::string& source, std::span<const Key> keys,
                                      Config& cfg);
void applyEnvOverrides(Config& cfg, std::span<const Key> keys);

}  // namespace quarn::config
