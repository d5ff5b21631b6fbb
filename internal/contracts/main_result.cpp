/*
 * Reads one result row from JSON and writes it back as compact JSON. Text is parsed into a value,
 * the value's object moves into `raw`, and the typed fields are then looked up in that stored
 * object. A member of an unexpected type does not fail the read: the field takes its empty value
 * or stays as it was. Writing branches on `raw`: a stored object goes out as it is held, while a
 * row without one is pieced together from constant key text and field values.
 */
#include "internal/contracts/main_result.h"

#include <fmt/format.h>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace quarn::contracts {

namespace {

// A missing key (null pointer), a JSON null and a value of another kind all give the empty text,
// so the caller cannot tell them apart.
std::string StringOrEmpty(const json::Value* v) {
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}

// A number's value as a double (an infinity beyond the double range);
// 0 for anything that is not a number.
double floatOrZero(const json::Value* v) {
  if (v == nullptr) return 0;
  return v->to_double().value_or(0);
}

// The array's elements when all are strings.
std::optional<std::vector<std::string>> sliceOfStrings(const json::Value* v) {
  // No result covers a missing key, a non-array and a single bad element; `[]` gives an empty
  // vector instead, which the caller turns into a present list.
  const json::Array* a = v ? v->if_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    const std::string* s = e.if_string();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

// The array's elements when all are plain signed 64-bit decimal integers;
// a fraction or an exponent (1.0, 1e2) makes the whole array unacceptable.
std::optional<std::vector<std::int64_t>> sliceOfInts(const json::Value* v) {
  const json::Array* a = v ? v->if_array() : nullptr;
  if (a == nullptr) return std::nullopt;
  std::vector<std::int64_t> out;
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    std::optional<std::int64_t> n = e.to_int64();
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

}  // namespace

Result<void> MainResult::UnmarshalJSON(std::string_view data) {
  Result<json::Value> v = json::Parse(data);
  if (!v) return std::unexpected(v.error());
  return UnmarshalValue(std::move(*v));
}

// A read resets the plain texts, Score and ParsedURL. URL, Pubdate, Engines, Positions, OpenGroup
// and CloseGroup change only when their key holds a usable value, so on a reused row they may
// still carry earlier content: reading `null` over a row with URL "keep" leaves "keep".
Result<void> MainResult::UnmarshalValue(json::Value&& v) {
  // This check stands before the first assignment, so a refused value leaves both the row and `v`
  // untouched.
  if (!v.is_null() && !v.is_object()) {
    return Fail(fmt::format("cannot read a result row from a JSON {}", json::KindName(v.kind())));
  }
  if (v.is_null()) {
    raw.reset();
  } else {
    // From here on the members live in `raw`, so lookups go through `m` and not `v`.
    raw = std::move(*v.if_object());
  }
  // Gives `m` something to refer to when the row was null; each lookup then finds nothing.
  static const json::Object kNoMembers;
  const json::Object& m = raw ? *raw : kNoMembers;
  auto get = [&](std::string_view key) { return json::Find(m, key); };

  Template = StringOrEmpty(get("template"));
  Title = StringOrEmpty(get("title"));
  Content = StringOrEmpty(get("content"));
  Engine = StringOrEmpty(get("engine"));
  Thumbnail = StringOrEmpty(get("thumbnail"));
  Category = StringOrEmpty(get("category"));
  Priority = StringOrEmpty(get("priority"));

  if (const json::Value* u = get("url"); u && u->is_string()) URL = *u->if_string();
  if (const json::Value* p = get("pubdate"); p && p->is_string()) Pubdate = *p->if_string();

  Score = floatOrZero(get("score"));

  if (auto engines = sliceOfStrings(get("engines"))) Engines = List<std::string>(std::move(*engines));
  if (auto positions = sliceOfInts(get("positions"))) Positions = List<std::int64_t>(std::move(*positions));

  if (const json::Value* b = get("open_group"); b && b->is_bool()) OpenGroup = *b->if_bool();
  if (const json::Value* b = get("close_group"); b && b->is_bool()) CloseGroup = *b->if_bool();

  // Copied rather than moved, because `raw` must keep its own parsed_url for writing.
  if (const json::Value* p = get("parsed_url"); p && !p->is_null()) {
    ParsedURL = *p;
  } else {
    ParsedURL.reset();
  }
  return {};
}

Result<void> MainResult::AppendJSON(std::string& out) const {
  using namespace std::string_view_literals;
  const json::WriteOptions sorted{.sort_keys = true};
  if (raw) return json::AppendObject(out, *raw, sorted);

  // The fifteen keys in ascending byte order, each with the separator
  // before it, written as one piece of text; a key goes in with the string
  // after it.
  auto text = [&](std::string_view key, std::string_view s) { json::AppendStringAfter(out, key, s); };
  auto nullable = [&](std::string_view key, const std::optional<std::string>& s) {
    if (s) {
      text(key, *s);
    } else {
      // The key text already ends in its colon, so the null follows directly.
      out += key;
      out += "null"sv;
    }
  };
  text(R"({"category":)"sv, Category);
  // The flag has two possible texts, so it is folded into the constant that leads up to the next
  // string's key.
  text(CloseGroup ? R"(,"close_group":true,"content":)"sv : R"(,"close_group":false,"content":)"sv, Content);
  text(R"(,"engine":)"sv, Engine);
  out += R"(,"engines":)"sv;
  if (Engines.present()) {
    out += '[';
    // The separator takes the key's place here: nothing before element 0, a comma before later
    // ones, so a and b become `"a","b"`.
    for (std::size_t i = 0; i < Engines.size(); ++i) text(i > 0 ? ","sv : ""sv, Engines[i]);
    out += ']';
  } else {
    out += "null"sv;
  }
  out += OpenGroup ? R"(,"open_group":true,"parsed_url":)"sv : R"(,"open_group":false,"parsed_url":)"sv;
  if (ParsedURL) {
    if (auto r = json::AppendValue(out, *ParsedURL, sorted); !r) return Wrap(r.error(), "write parsed_url");
  } else {
    out += "null"sv;
  }
  out += R"(,"positions":)"sv;
  if (Positions.present()) {
    out += '[';
    for (std::size_t i = 0; i < Positions.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendInt(out, Positions[i]);
    }
    out += ']';
  } else {
    out += "null"sv;
  }
  text(R"(,"priority":)"sv, Priority);
  nullable(R"(,"pubdate":)"sv, Pubdate);
  out += R"(,"score":)"sv;
  if (auto r = json::AppendDouble(out, Score); !r) return Wrap(r.error(), "write score");
  text(R"(,"template":)"sv, Template);
  text(R"(,"thumbnail":)"sv, Thumbnail);
  text(R"(,"title":)"sv, Title);
  nullable(R"(,"url":)"sv, URL);
  out += '}';
  return {};
}

Result<std::string> MainResult::MarshalJSON() const {
  std::string out;
  // Partial text stays in the local string and is dropped on failure.
  if (auto r = AppendJSON(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace quarn::contracts
