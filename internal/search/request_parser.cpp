/*
 * Turns the parameters and headers of an HTTP request into a checked SearchRequest.
 * ParseSearchRequest goes through the fields one after another and returns the first error, so
 * later fields are not looked at once one has failed. Absent or blank optional parameters keep the
 * default or take a fallback. Unknown engine names and output formats are passed over without an
 * error, while a bad page, safe-search level, time range, time limit or language is refused. The
 * helpers hold no state beyond the language pattern and the set of engine names, both built once.
 */
#include "internal/search/request_parser.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/engines/table.h"
#include "internal/platform/text/text.h"

namespace quarn::search {

namespace {

constexpr std::string_view kCategoryPrefix = "category_";
constexpr std::string_view kEngineDataPrefix = "engine_data-";

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // The sign is taken off by hand because from_chars reads no sign into an unsigned number. A
  // second one, as in "+-5", then fails the digit check.
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive. For "-9223372036854775808" the
  // magnitude is kMax + 1, which has no positive int64 counterpart to negate, so the minimum is
  // returned directly.
  if (negative) {
    if (mag > kMax + 1) return std::nullopt;
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// True for an empty text; callers that need at least one digit test for that themselves.
bool isDigits(std::string_view s, bool hex) {
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// A 64-bit floating-point number in decimal ("2.5", ".5", "1e3") or
// hexadecimal ("0x1p-2") notation, or an infinity ("inf", "-Infinity").
// A value beyond the double range fails; one below it rounds towards zero.
// "NaN" is no number here: a time limit must compare above zero.
std::optional<double> parseFloat(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::EqualFoldASCII(body, "inf") || text::EqualFoldASCII(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();

  // from_chars takes hexadecimal digits without their "0x", so the prefix is cut off here. For
  // "0x1p-2" the digits are "1p-2", the mantissa is "1", the exponent "-2" and the value 0.25.
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  std::string_view digits = hex ? body.substr(2) : body;
  // In hexadecimal 'e' is a digit, hence the different exponent letter.
  std::size_t expAt = digits.find_first_of(hex ? "pP" : "eE");
  std::string_view mantissa = digits.substr(0, expAt);
  if (hex && expAt == std::string_view::npos) return std::nullopt;  // hex needs its p exponent
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  // One side of the dot may be empty, as in ".5" or "2.", but not both.
  if (whole.empty() && frac.empty()) return std::nullopt;
  // The shape is checked before converting because from_chars would also accept "nan". A second
  // dot ends up in the fraction and fails here.
  if (!isDigits(whole, hex) || !isDigits(frac, hex)) return std::nullopt;
  if (expAt != std::string_view::npos) {
    std::string_view exp = digits.substr(expAt + 1);
    if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) exp.remove_prefix(1);
    if (exp.empty() || !isDigits(exp, false)) return std::nullopt;
  }

  double value = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, fmt);
  if (end != digits.data() + digits.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    std::string copy(body);
    // strtod needs a terminated string and, for hexadecimal, the "0x" that `body` still has.
    // "1e400" becomes infinite and is refused, while "1e-400" becomes 0 and is returned.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Accepts two or three lower-case letters with an optional two-letter region, such as "en", "fil"
// or "pt-BR", but not "EN". A pattern that fails to compile ends the process. The object is not
// deleted, so references to it hold until exit.
const RE2* compileLanguageCodeRe() {
  auto* re = new RE2("^[a-z]{2,3}(-[a-zA-Z]{2})?$");
  if (!re->ok()) {
    std::fprintf(stderr, "compile language code pattern: %s\n", re->error().c_str());
    std::abort();
  }
  return re;
}

// Compiles the pattern while the process starts rather than on first use.
[[maybe_unused]] const RE2& kLanguageCodeReAtStartup = languageCodeRe();

Error paramError(std::string_view name) { return Error("invalid parameter: " + std::string(name)); }

// Combines the `categories` list with the single switches. With categories=general,images,
// category_general=off and category_news=on the result is images, news: listed names come first,
// switched-on ones follow in form order.
std::vector<std::string> parseCategories(const Form& form) {
  std::vector<std::string> listed = splitCSV(text::TrimSpace(form.get("categories")));

  // The first value of each "category_" parameter decides for its category:
  // "off" removes it, anything else adds it, whatever `categories` says.
  std::unordered_map<std::string_view, bool> off;  // category -> first value is "off"
  std::vector<std::string_view> added;             // categories switched on, in form order
  for (std::size_t i = 0; i < form.size(); ++i) {
    Form::Param p = form.at(i);
    // A bare "category_" names nothing and is skipped.
    if (p.name.size() <= kCategoryPrefix.size() || !p.name.starts_with(kCategoryPrefix)) continue;
    std::string_view category = p.name.substr(kCategoryPrefix.size());
    bool isOff = text::TrimSpace(p.value) == "off";
    // try_emplace succeeds for the first value of a category alone, so later ones change neither
    // the map nor `added`.
    if (off.try_emplace(category, isOff).second && !isOff) added.push_back(category);
  }

  std::vector<std::string> out;
  // The views point into `listed`, which must therefore stay unchanged while they are in use.
  std::unordered_set<std::string_view> seen;  // kept from `listed`
  for (const std::string& c : listed) {
    auto it = off.find(c);
    if (it != off.end() && it->second) continue;
    if (seen.insert(c).second) out.push_back(c);
  }
  // `added` holds each name once already.
  for (std::string_view c : added)
    if (!seen.contains(c)) out.emplace_back(c);
  // Applies as well when the switches removed every listed category, so the result is never empty.
  if (out.empty()) out.emplace_back("general");
  return out;
}

std::map<std::string, std::map<std::string, std::string>> parseEngineData(const Form& form) {
  std::map<std::string, std::map<std::string, std::string>> data;
  for (std::size_t i = 0; i < form.size(); ++i) {
    Form::Param p = form.at(i);
    if (!p.name.starts_with(kEngineDataPrefix)) continue;
    // "engine_data-<engine>-<key>", the key keeping any further hyphens.
    std::string_view rest = p.name.substr(kEngineDataPrefix.size());
    // The first hyphen ends the engine name: "engine_data-google-next-page" gives engine "google"
    // and key "next-page". Without a second part the parameter is ignored.
    std::size_t hyphen = rest.find('-');
    if (hyphen == std::string_view::npos) continue;
    std::string_view engine = rest.substr(0, hyphen);
    std::string_view key = rest.substr(hyphen + 1);
    // Each parameter name maps to one (engine, key), so keeping the first
    // entry keeps the parameter's first value.
    data[std::string(engine)].try_emplace(std::string(key), p.value);
  }
  return data;
}

}  // namespace

const RE2& languageCodeRe() {
  // Built on the first call, so it can be used while other globals are still being set up, as the
  // start-up reference above does.
  static const RE2* re = compileLanguageCodeRe();
  return *re;
}

const std::set<std::string, std::less<>>& knownEngineNames() {
  // The transparent comparison lets callers look up a string_view without building a string.
  static const std::set<std::string, std::less<>> names(engines::kAllEngines.begin(), engines::kAllEngines.end());
  return names;
}

// Unknown names are dropped without a report and repeats are kept, which the planner's
// normalizeList removes later. If no name is known the list is empty, and the planner goes by the
// categories.
std::vector<std::string> validateEngines(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  const auto& known = knownEngineNames();
  for (const std::string& name : names) {
    std::string lower = text::ToLower(name);
    if (known.contains(lower)) out.push_back(std::move(lower));
  }
  return out;
}

std::string parseAccessToken(const http::Request& request, const Form& form) {
  std::string_view auth = request.header.get("Authorization");
  // Seven is the length of "Bearer " with its space. A header with nothing after it falls through
  // to the next source.
  if (auth.size() > 7 && auth.starts_with("Bearer ")) return std::string(text::TrimSpace(auth.substr(7)));
  // The order of the names is their precedence: the first header that is not blank wins, and the
  // form's token comes last.
  for (std::string_view header : {"X-Search-Token", "X-Brave-Access-Token"}) {
    std::string_view v = text::TrimSpace(request.header.get(header));
    if (!v.empty()) return std::string(v);
  }
  return std::string(text::TrimSpace(form.get("token")));
}

std::string parseAccessToken(const http::Request& request) { return parseAccessToken(request, ReadForm(request)); }

Result<contracts::SearchRequest> ParseSearchRequest(const http::Request& request) {
  return ParseSearchRequest(request, ReadForm(request));
}

// A known `format` parameter, in any letter case, beats the Accept header. Any other value is
// treated as if it were not given, so choosing a format cannot fail.
contracts::OutputFormat ChooseFormat(const http::Request& request, const Form& form) {
  std::string format = text::ToLower(form.get("format"));
  if (format == contracts::kFormatCSV || format == contracts::kFormatRSS || format == contracts::kFormatHTML ||
      format == contracts::kFormatJSON) {
    return format;
  }
  if (request.header.get("Accept").find("text/html") != std::string_view::npos) return contracts::kFormatHTML;
  return contracts::kFormatJSON;
}

Result<contracts::SearchRequest> ParseSearchRequest(const http::Request& request, const Form& form) {
  contracts::SearchRequest req;
  req.Format = ChooseFormat(request, form);

  std::string_view q = form.get("q");
  // Trimming serves this test alone: the query is stored as sent, outer spaces included. The limit
  // below counts bytes, so letters beyond ASCII use up more of it.
  if (text::TrimSpace(q).empty()) return Fail("missing required parameter: q");
  if (q.size() > kMaxQueryBytes) return Fail("query exceeds maximum length");
  req.Query = std::string(q);

  if (std::string_view v = text::TrimSpace(form.get("pageno")); !v.empty()) {
    auto n = parseInt(v);
    if (!n || *n < 1) return std::unexpected(paramError("pageno"));
    req.Pageno = *n;
  }

  if (std::string_view v = text::TrimSpace(form.get("safesearch")); !v.empty()) {
    auto n = parseInt(v);
    // The range check comes before the cast to int, so no large value can be cut down to a valid
    // one.
    if (!n || *n < 0 || *n > 2) return std::unexpected(paramError("safesearch"));
    req.Safesearch = static_cast<int>(*n);
  }

  // The text "None" counts as not given, here and for the time limit.
  if (std::string_view v = text::TrimSpace(form.get("time_range")); !v.empty() && v != "None") {
    if (v != "day" && v != "week" && v != "month" && v != "year") return std::unexpected(paramError("time_range"));
    req.TimeRange = std::string(v);
  }

  if (std::string_view v = text::TrimSpace(form.get("timeout_limit")); !v.empty() && v != "None") {
    auto f = parseFloat(v);
    // Refuses zero and negative limits; "inf" passes. Written as a negation, the test would turn
    // down a NaN too.
    if (!f || !(*f > 0)) return std::unexpected(paramError("timeout_limit"));
    req.TimeoutLimit = *f;
  }

  std::string_view lang = text::TrimSpace(form.get("language"));
  if (lang.empty()) lang = "auto";
  // "auto" has four letters and would fail the pattern, so it is let through by name.
  if (lang != "auto" && lang != "all" && !RE2::FullMatch(re2::StringPiece(lang.data(), lang.size()), languageCodeRe()))
    return std::unexpected(paramError("language"));
  req.Language = std::string(lang);

  req.Engines = validateEngines(splitCSV(text::TrimSpace(form.get("engines"))));
  req.Categories = parseCategories(form);
  req.EngineData = parseEngineData(form);
  req.AccessToken = parseAccessToken(request, form);
  return req;
}

}  // namespace quarn::search
