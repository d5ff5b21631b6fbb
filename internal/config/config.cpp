/*
 * Builds the settings in layers: defaults, then the TOML file, then environment variables, then a
 * tidy-up and validation, with the first error ending the load. Rows of a key table drive most of
 * it: a row has a path, a kind and an accessor that returns a reference to its field, and the same
 * row serves file, environment and checks. API keys and the proxies of single engines don't fit
 * that table and have decoders of their own. Durations stay as text in the record and are parsed
 * by the accessors whenever they are asked for.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "internal/config/duration.h"
#include "internal/config/keys.h"
#include "internal/platform/text/text.h"
#include "internal/util/url_safety.h"

namespace quarn::config {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A configuration file is small; this only stops a wrong path (a device,
// a huge log) from being read without end.
constexpr std::size_t kMaxFileBytes = 16 << 20;

nanoseconds DurationOr(const std::string& text, nanoseconds fallback) {
  auto d = ParseDuration(text);
  // Text that doesn't parse, zero and negative durations all count as not given, so a caller can't
  // tell a bad value from a missing one.
  if (!d || *d <= nanoseconds::zero()) return fallback;
  return *d;
}

// `text` with every "{lang}" replaced by `lang`.
std::string ReplaceEdition(std::string_view text, std::string_view lang) {
  std::string out;
  for (std::size_t at; (at = text.find("{lang}")) != std::string_view::npos;) {
    out.append(text.substr(0, at));
    out.append(lang);
    // Steps over the six characters of "{lang}". What was inserted isn't searched again, so a
    // `lang` that held the placeholder itself couldn't loop.
    text.remove_prefix(at + 6);
  }
  out.append(text);
  return out;
}

// ---- reading the file --------------------------------------------------

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it took anything; that is no failure.
      if (errno == EINTR) continue;
      // Kept because close may overwrite errno before the message is made.
      const int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    // Counted while reading, not asked from the file's size beforehand, because a device or a pipe
    // doesn't report a useful one.
    if (data.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return Fail(fmt::format("read {}: file is larger than {} bytes", path, kMaxFileBytes));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- decoding onto the record --------------------------------------------

// The node under `key`: the exact name first, then the same name in
// another letter case.
const toml::node* Lookup(const toml::table& table, std::string_view key) {
  if (const toml::node* n = table.get(key)) return n;
  // Reached only without an exact match, so of "port" and "Port" in one table the exact spelling
  // wins. If several other spellings exist, the first in the table's order is taken.
  for (const auto& [k, v] : table) {
    if (text::EqualFoldASCII(k.str(), key)) return &v;
  }
  return nullptr;
}

std::string_view TypeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "none";
  }
}

std::unexpected<Error> TypeError(const toml::node& n, std::string_view key, std::string_view want) {
  // The line is that of the node passed in, so for a bad list item it points at the item and not
  // at the start of the list.
  return Fail(fmt::format("line {}: {}: incompatible types: TOML value has type {}; the setting needs {}",
                          n.source().begin.line, key, TypeName(n), want));
}

// Stores the value of `n` into the field of `key`; a value of another TOML
// type is an error naming the key.
Result<void> Store(const toml::node& n, const Key& key, Config& cfg) {
  // The row's kind must agree with the accessor its variant holds; std::get throws on a mismatch.
  // An integer isn't accepted for a text or the other way round, as nothing is converted.
  switch (key.kind) {
    case Kind::kInteger:
      if (!n.is_integer()) return TypeError(n, key.path, "an integer");
      std::get<IntegerField>(key.field)(cfg) = n.as_integer()->get();
      return {};
    case Kind::kBool:
      if (!n.is_boolean()) return TypeError(n, key.path, "a boolean");
      std::get<BoolField>(key.field)(cfg) = n.as_boolean()->get();
      return {};
    case Kind::kText:
      if (!n.is_string()) return TypeError(n, key.path, "a string");
      std::get<TextField>(key.field)(cfg) = n.as_string()->get();
      return {};
    case Kind::kList:
    case Kind::kNames: {
      if (!n.is_array()) return TypeError(n, key.path, "an array of strings");
      // Collected aside, so a wrong item in the middle leaves the field as it was. A list that is
      // present replaces the earlier one entirely, even when it is empty.
      std::vector<std::string> items;
      for (const toml::node& item : *n.as_array()) {
        if (!item.is_string()) return TypeError(item, key.path, "an array of strings");
        items.push_back(item.as_string()->get());
      }
      std::get<ListField>(key.field)(cfg) = std::move(items);
      return {};
    }
  }
  return {};
}

// Decodes one key. Tables on the way must be tables; a table or key that
// is absent leaves the field alone.
Result<void> DecodeKey(const toml::table& root, const Key& key, Config& cfg) {
  const toml::table* table = &root;
  std::string_view rest = key.path;
  // Walks the dotted path one table at a time: for "a.b.c" it enters a, then b, and leaves "c" in
  // `rest` as the name of the value.
  for (std::size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
    const toml::node* n = Lookup(*table, rest.substr(0, dot));
    if (!n) return {};
    // Names the part of the path walked so far. In "a.bc.d" with "bc.d" left and its dot at 2, the
    // length is 6 - 4 + 2 = 4, which gives "a.bc".
    if (!n->is_table()) return TypeError(*n, key.path.substr(0, key.path.size() - rest.size() + dot), "a table");
    table = n->as_table();
    rest.remove_prefix(dot + 1);
  }
  const toml::node* n = Lookup(*table, rest);
  if (!n) return {};
  return Store(*n, key, cfg);
}

// The entries of [[api.keys]]: an array of tables, each with the texts
// `name` and `key` and the optional `requests` (integer) and `window`
// (duration text). Presence of the name and key is checked by validation.
Result<void> DecodeAPIKeys(const toml::table& root, Config& cfg) {
  const toml::node* api = Lookup(root, "api");
  if (!api) return {};
  if (!api->is_table()) return TypeError(*api, "api", "a table");
  const toml::node* list = Lookup(*api->as_table(), "keys");
  if (!list) return {};
  if (!list->is_array()) return TypeError(*list, "api.keys", "an array of tables");
  std::size_t i = 0;
  for (const toml::node& item : *list->as_array()) {
    // Entries are counted from zero in messages, and the counter moves on even if the entry turns
    // out to be wrong.
    const std::string where = fmt::format("api.keys[{}]", i++);
    if (!item.is_table()) return TypeError(item, where, "a table");
    APIKeyConfig k;
    // An absent text leaves `out` at its default and succeeds; only a value of another type is an
    // error.
    auto text = [&](std::string_view name, std::string& out) -> Result<void> {
      const toml::node* n = Lookup(*item.as_table(), name);
      if (!n) return {};
      if (!n->is_string()) return TypeError(*n, where + "." + std::string(name), "a string");
      out = n->as_string()->get();
      return {};
    };
    if (auto r = text("name", k.Name); !r) return r;
    if (auto r = text("key", k.Key); !r) return r;
    if (auto r = text("window", k.Window); !r) return r;
    if (const toml::node* n = Lookup(*item.as_table(), "requests")) {
      if (!n->is_integer()) return TypeError(*n, where + ".requests", "an integer");
      k.Requests = n->as_integer()->get();
    }
    // Appended, so the environment's keys can later join the same list. An entry without a name or
    // key gets this far and is refused by validateConfig.
    cfg.API.Keys.push_back(std::move(k));
  }
  return {};
}

// "proxies" of every [engines.<name>] table. Its keys are named by the
// engines, so they are not rows of the key table; a list that is present,
// even empty, replaces outgoing.proxies for that engine.
Result<void> DecodeEngineProxies(const toml::table& root, Config& cfg) {
  const toml::node* engines = Lookup(root, "engines");
  if (!engines || !engines->is_table()) return {};
  for (const auto& [name, table] : *engines->as_table()) {
    // The engines table also holds plain settings beside the tables of single engines; those are
    // passed over.
    if (!table.is_table()) continue;
    const toml::node* n = Lookup(*table.as_table(), "proxies");
    // Absent and empty differ here: without the list the engine gets no entry and ProxiesFor falls
    // back to the shared one, while an empty list is stored and ends the search.
    if (!n) continue;
    const std::string path = fmt::format("engines.{}.proxies", name.str());
    if (!n->is_array()) return TypeError(*n, path, "an array of strings");
    std::vector<std::string> items;
    for (const toml::node& item : *n->as_array()) {
      if (!item.is_string()) return TypeError(item, path, "an array of strings");
      items.push_back(item.as_string()->get());
    }
    cfg.Engines.Proxies[std::string(name.str())] = std::move(items);
  }
  return {};
}

Result<toml::table> ParseTOML(std::string_view text, const std::string& source) {
  // The TOML library reports syntax errors by throwing. They are turned into results here, so
  // callers of this function need no handler for them.
  try {
    return toml::parse(text, std::string_view(source));
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("line {}, column {}: {}", e.source().begin.line, e.source().begin.column, e.description()));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<void> DecodeKeys(const toml::table& root, std::span<const Key> keys, Config& cfg) {
  // The rows look for their values in the file, not the reverse, so a name in the file that
  // matches no row passes without an error.
  for (const Key& key : keys) {
    if (auto r = DecodeKey(root, key, cfg); !r) return r;
  }
  return {};
}

Result<void> DecodeFile(const std::string& path, Config& cfg) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto root = ParseTOML(*text, path);
  if (!root) return std::unexpected(root.error());
  // The rows come first and the two special decoders after them. An error in between leaves `cfg`
  // partly filled, and the caller has to discard it.
  if (auto r = DecodeKeys(*root, Keys(), cfg); !r) return r;
  if (auto r = DecodeAPIKeys(*root, cfg); !r) return r;
  return DecodeEngineProxies(*root, cfg);
}

// ---- environment ---------------------------------------------------------

// The variable's value, or nothing when it is unset or empty.
const char* EnvValue(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the environment can't blank out a setting. The pointer
  // refers to the environment's own storage and must not be freed.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// A decimal integer read from the start of the text: blanks other than
// line breaks skipped, an optional sign, then the longest run of digits;
// whatever follows is ignored. No digit, or a value outside 64 bits, keeps
// the earlier value.
void EnvInt(std::string_view s, std::int64_t& field) {
  s = text::TrimLeftBytes(s, " \t\v\f");
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude of the lowest 64-bit integer, one more than the highest positive value.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; digits < s.size() && s[digits] >= '0' && s[digits] <= '9'; ++digits) {
    const auto d = static_cast<std::uint64_t>(s[digits] - '0');
    // Tested before multiplying, so the product can't pass the limit. After 922337203685477580 the
    // digit 8 is still allowed and gives exactly 2^63, while a 9 makes the bound one smaller and
    // is refused.
    if (magnitude > (kLimit - d) / 10) return;
    magnitude = magnitude * 10 + d;
  }
  // "abc" changes nothing, while "80x" has already given 80.
  if (digits == 0) return;
  if (negative) {
    // Negating as unsigned avoids signed overflow for 2^63, which becomes the lowest integer.
    field = static_cast<std::int64_t>(0 - magnitude);
  } else {
    // Without a minus sign 2^63 itself is one too many.
    if (magnitude > kLimit - 1) return;
    field = static_cast<std::int64_t>(magnitude);
  }
}

void EnvBool(std::string_view s, bool& field) {
  // Any other word, such as "yes", leaves the earlier value in place.
  if (s == "1" || text::EqualFoldASCII(s, "true")) field = true;
  if (s == "0" || text::EqualFoldASCII(s, "false")) field = false;
}

void ApplyEnv(const Key& key, std::string_view value, Config& cfg) {
  switch (key.kind) {
    case Kind::kInteger: EnvInt(value, std::get<IntegerField>(key.field)(cfg)); break;
    case Kind::kBool: EnvBool(value, std::get<BoolField>(key.field)(cfg)); break;
    case Kind::kText: std::get<TextField>(key.field)(cfg) = std::string(value); break;
    // A list takes whatever the split gives, even nothing. The names kind below differs only in
    // that: a value without any name keeps the earlier list.
    case Kind::kList: std::get<ListField>(key.field)(cfg) = text::splitCSV(value); break;
    case Kind::kNames:
      if (auto names = text::splitCSV(value); !names.empty()) std::get<ListField>(key.field)(cfg) = std::move(names);
      break;
  }
}

bool IsEndpoint(const Key& key) { return key.check == Check::kEndpoint || key.check == Check::kEditionEndpoint; }

Result<void> CheckKey(const Key& key, const std::string& value) {
  // Handled before the rule for empty values, because an empty mode is an error and not an unset
  // option.
  if (key.check == Check::kFaviconMode) {
    if (value == "proxy" || value == "direct" || value == "off") return {};
    return Fail(fmt::format("must be \"proxy\", \"direct\" or \"off\", got \"{}\"", value));
  }
  // Empty means "not configured" for most checks, but an endpoint must have an address, so its
  // empty value goes on to the URL check.
  if (key.check == Check::kNone || (!IsEndpoint(key) && value.empty())) return {};
  switch (key.check) {
    case Check::kPublicURL: return util::ValidatePublicURL(value);
    case Check::kWebURL:
    case Check::kEndpoint:
      if (auto r = util::SafeURLScheme(value); !r) return std::unexpected(r.error());
      return {};
    case Check::kEditionEndpoint:
      // The edition placeholder is not a host character; check a real form.
      if (auto r = util::SafeURLScheme(ReplaceEdition(value, "en")); !r) return std::unexpected(r.error());
      return {};
    case Check::kNone:
    case Check::kFaviconMode: break;
  }
  return {};
}

}  // namespace

std::vector<std::string> DefaultLocalPorted() { return {kDefaultLocalPorted.begin(), kDefaultLocalPorted.end()}; }

std::string EndpointsConfig::WikipediaURL(std::string_view lang) const { return ReplaceEdition(wikipedia, lang); }

nanoseconds Config::HTTPTimeout() const { return DurationOr(Server.HTTPTimeout, 10s); }
// A fallback of zero tells the caller that the key has no window of its own.
nanoseconds APIKeyConfig::WindowDuration() const { return DurationOr(Window, nanoseconds::zero()); }

nanoseconds Config::CacheTTL() const { return DurationOr(Cache.DefaultTTL, 5min); }
nanoseconds Config::RateLimitWindow() const { return DurationOr(RateLimit.Window, 1min); }
nanoseconds Config::RateLimitCleanupInterval() const { return DurationOr(RateLimit.CleanupInterval, 5min); }
nanoseconds Config::GlobalRateLimitWindow() const { return DurationOr(GlobalRateLimit.Window, 1min); }
nanoseconds Config::BurstWindow() const { return DurationOr(BurstRateLimit.BurstWindow, 5s); }
nanoseconds Config::SustainedWindow() const { return DurationOr(BurstRateLimit.SustainedWindow, 1min); }
nanoseconds Config::SuspendTime() const { return DurationOr(Engines.SuspendTime, 60s); }
// The upper bound never falls below the starting time: with a suspend time of 2h and a maximum of
// 1h the result is 2h.
nanoseconds Config::MaxSuspendTime() const { return std::max(SuspendTime(), DurationOr(Engines.MaxSuspendTime, 1h)); }

std::optional<nanoseconds> Config::SearchDeadline() const {
  auto d = ParseDuration(Search.Deadline);
  // Unlike the other durations this one has no default; a missing or unusable value means no
  // deadline at all.
  if (!d || *d <= nanoseconds::zero()) return std::nullopt;
  return *d;
}

const std::vector<std::string>& Config::ProxiesFor(std::string_view name) const {
  // The result refers into this Config, so it must not outlive it or be kept across a change of
  // the lists.
  if (auto it = Engines.Proxies.find(std::string(name)); it != Engines.Proxies.end()) return it->second;
  return Outgoing.Proxies;
}

std::string Config::LocalPortedCSV() const {
  std::string out;
  for (const std::string& name : Engines.LocalPorted) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

Config defaultConfig() { return Config{}; }

Result<void> decodeTOML(std::string_view text, const std::string& source, std::span<const Key> keys, Config& cfg) {
  auto root = ParseTOML(text, source);
  if (!root) return std::unexpected(root.error());
  // Decodes just the rows given. API keys and engine proxies are left out, even if the text has
  // them.
  return DecodeKeys(*root, keys, cfg);
}

void applyEnvOverrides(Config& cfg, std::span<const Key> keys) {
  for (const Key& key : keys) {
    if (key.env.empty()) continue;
    // getenv needs a terminated string, hence the temporary. It is gone after this condition, but
    // `v` points into the environment and stays usable.
    if (const char* v = EnvValue(std::string(key.env).c_str())) ApplyEnv(key, v, cfg);
  }
}

void applyEnvOverrides(Config& cfg) { applyEnvOverrides(cfg, Keys()); }

Result<void> applyEnvAPIKeys(Config& cfg) {
  const char* v = EnvValue("API_KEYS");
  if (!v) return {};
  std::size_t n = 0;
  // These keys are added to the ones from the file and don't replace them. The format has no place
  // for a request count or window, so both stay at their defaults.
  for (const std::string& entry : text::splitCSV(v)) {
    ++n;
    // Only the first colon separates, so "ci:a:b" gives the name "ci" and the key "a:b".
    const auto colon = entry.find(':');
    APIKeyConfig k;
    if (colon != std::string::npos) {
      k.Name = std::string(text::TrimSpace(std::string_view(entry).substr(0, colon)));
      k.Key = std::string(text::TrimSpace(std::string_view(entry).substr(colon + 1)));
    }
    // The entry is not quoted in the message: it may hold a key.
    if (k.Name.empty() || k.Key.empty()) return Fail(fmt::format("API_KEYS: entry {} is not name:key", n));
    cfg.API.Keys.push_back(std::move(k));
  }
  return {};
}

Result<void> validateConfig(const Config& cfg) {
  for (const Key& key : Keys()) {
    // Checks apply to text fields only; a row of another kind is skipped even if it names a check.
    const auto* field = std::get_if<TextField>(&key.field);
    if (key.check == Check::kNone || field == nullptr) continue;
    // The accessor only finds the field; nothing is written through it.
    const std::string& value = (*field)(const_cast<Config&>(cfg));
    if (auto r = CheckKey(key, value); !r) return Wrap(r.error(), key.path);
  }
  const auto& keys = cfg.API.Keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].Name.empty() || keys[i].Key.empty())
      return Fail(fmt::format("api.keys[{}]: needs a name and a key", i));
    // Comparing with the earlier entries alone covers each pair once. Keys from the file and from
    // the environment share the list, so a name used in both is caught too.
    for (std::size_t j = 0; j < i; ++j) {
      // Counters go by name, so two keys of one name would share one allowance.
      if (keys[j].Name == keys[i].Name)
        return Fail(fmt::format("api.keys: the name \"{}\" is given twice", keys[i].Name));
    }
  }
  if (!cfg.Cache.Sentinels.empty() && cfg.Cache.MasterName.empty())
    return Fail("cache.master_name: required when cache.sentinels is set");
  return {};
}

Result<Config> Load(const std::string& path) {
  Config cfg = defaultConfig();
  struct stat st {};
  // A path that can't be examined, such as a missing file, isn't an error: the program then runs
  // on defaults and the environment. A file that exists but can't be read or parsed does stop the
  // load.
  if (::stat(path.c_str(), &st) == 0) {
    if (auto r = DecodeFile(path, cfg); !r) return Wrap(r.error(), fmt::format("parse config {}", path));
  }
  // Comes after the file, so a variable wins over the same setting there.
  applyEnvOverrides(cfg);
  if (auto r = applyEnvAPIKeys(cfg); !r) return Wrap(r.error(), "invalid configuration");
  for (const Key& key : Keys()) {
    if (!IsEndpoint(key)) continue;
    std::string& value = std::get<TextField>(key.field)(cfg);
    // Done before validation and for both sources. Just one slash is removed, so an address ending
    // in "//" keeps one.
    if (!value.empty() && value.back() == '/') value.pop_back();
  }
  // Last, so that it judges the final values, whichever layer they came from.
  if (auto r = validateConfig(cfg); !r) return Wrap(r.error(), "invalid configuration");
  return cfg;
}

}  // namespace quarn::config
