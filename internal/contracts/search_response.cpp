/*
 * Builds search responses, reads them from JSON and writes them back. Parsing walks the top-level
 * members and hands each known key to a reader, which moves texts and objects out of the parsed
 * document instead of copying them. The list readers share one pattern: null leaves the target
 * list as it was, a wrong kind fails with the key and index, and the target is assigned only after
 * the whole array has been read. Writing appends to a single string in a fixed key order, with
 * absent lists as null and present ones as arrays.
 */
#include "internal/contracts/search_response.h"

#include <fmt/format.h>

#include "internal/platform/json/writer.h"

namespace quarn::contracts {

namespace {

// Gives messages such as `answers[2]: expected object, got array`.
std::unexpected<Error> KindError(std::string_view where, std::string_view expected, const json::Value& got) {
  return Fail(fmt::format("{}: expected {}, got {}", where, expected, json::KindName(got.kind())));
}

std::string Where(std::string_view key, std::size_t i) { return fmt::format("{}[{}]", key, i); }

// Rewrites every number inside `v` as the double it reads as, the form
// numbers of answers and infoboxes take. A number beyond the double range
// cannot be held and fails.
Result<void> NumbersToDoubles(json::Value& v) {
  if (v.is_number()) {
    const std::optional<double> d = v.to_double();
    // A number without a double and a double that `FromDouble` refuses both end in the message
    // below; the text "invalid number" is replaced there and does not reach the caller. The
    // literal is still readable at that point because `v` is overwritten only after success.
    Result<json::Value> n = d ? json::Value::FromDouble(*d) : Fail("invalid number");
    if (!n) return Fail(fmt::format("number {} out of range", *v.if_number()));
    v = std::move(*n);
  } else if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) {
      // A failure part way leaves earlier numbers already rewritten, so the value must not be used
      // after an error.
      if (auto r = NumbersToDoubles(e); !r) return r;
    }
  } else if (json::Object* o = v.if_object()) {
    for (json::Member& m : *o) {
      if (auto r = NumbersToDoubles(m.value); !r) return r;
    }
  }
  return {};
}

// A null element reads as an empty text, which keeps the positions: `["a",null]` gives "a" and "".
// The texts are moved out of `v`, so it is spent afterwards.
Result<void> ReadStrings(std::string_view key, json::Value& v, List<std::string>& out) {
  if (v.is_null()) return {};
  json::Array* a = v.if_array();
  if (a == nullptr) return KindError(key, "array", v);
  std::vector<std::string> items;
  items.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    json::Value& e = (*a)[i];
    if (std::string* s = e.if_string()) {
      items.push_back(std::move(*s));
    } else if (e.is_null()) {
      items.emplace_back();
    } else {
      return KindError(Where(key, i), "string", e);
    }
  }
  out = List<std::string>(std::move(items));
  return {};
}

// Reads a list of objects. A null element reads as an empty object; with
// `text_key`, a string element reads as the object {text_key: text}.
Result<void> ReadObjects(std::string_view key, json::Value& v, List<json::Object>& out,
                         std::string_view text_key = {}) {
  if (v.is_null()) return {};
  json::Array* a = v.if_array();
  if (a == nullptr) return KindError(key, "array", v);
  std::vector<json::Object> items;
  items.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    json::Value& e = (*a)[i];
    // With the key "answer", the element `"42"` becomes `{"answer":"42"}`. This must come before
    // the object check, which refuses strings; infoboxes pass no `text_key`, so a string there is
    // an error.
    if (e.is_string() && !text_key.empty()) {
      json::Object o;
      o.push_back(json::Member{std::string(text_key), std::move(e)});
      items.push_back(std::move(o));
      continue;
    }
    if (e.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!e.is_object()) return KindError(Where(key, i), "object", e);
    // Converts while the element is still a `json::Value`; the next line moves its members away.
    // Result rows get no such conversion and keep their number literals.
    if (auto r = NumbersToDoubles(e); !r) return Wrap(r.error(), Where(key, i));
    items.push_back(std::move(*e.if_object()));
  }
  out = List<json::Object>(std::move(items));
  return {};
}

// One unreadable row fails the whole list, and the error carries its index. A null element is
// accepted and gives a default row without `raw`, which is later written with all fifteen keys.
Result<void> ReadResults(json::Value& v, List<MainResult>& out) {
  if (v.is_null()) return {};
  json::Array* a = v.if_array();
  if (a == nullptr) return KindError("results", "array", v);
  // Rows are created up front and filled in place. Being new, they have defaults in the fields
  // that `UnmarshalValue` leaves alone when a key is missing.
  std::vector<MainResult> items(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    if (auto r = items[i].UnmarshalValue(std::move((*a)[i])); !r) return Wrap(r.error(), Where("results", i));
  }
  out = List<MainResult>(std::move(items));
  return {};
}

// Each element keeps its first two strings; missing places stay empty and
// further elements are dropped unread.
Result<void> ReadUnresponsive(json::Value& v, List<UnresponsiveEngine>& out) {
  if (v.is_null()) return {};
  json::Array* a = v.if_array();
  if (a == nullptr) return KindError("unresponsive_engines", "array", v);
  std::vector<UnresponsiveEngine> items(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    json::Value& e = (*a)[i];
    // The entry already exists in `items`, so a null element stays as a pair of empty texts.
    if (e.is_null()) continue;
    json::Array* pair = e.if_array();
    if (pair == nullptr) return KindError(Where("unresponsive_engines", i), "array", e);
    // Lets one loop fill both halves of the pair. The pointers stay valid because `items` is not
    // resized after its construction.
    std::string* places[2] = {&items[i].first, &items[i].second};
    // Bounded by both the two places and the element's length: `["a"]` gives "a" and "", and in
    // `["a",null,5]` the 5 is not looked at, so its kind cannot cause an error.
    for (std::size_t k = 0; k < 2 && k < pair->size(); ++k) {
      json::Value& text = (*pair)[k];
      if (std::string* s = text.if_string()) {
        *places[k] = std::move(*s);
      } else if (!text.is_null()) {
        return KindError(fmt::format("unresponsive_engines[{}][{}]", i, k), "string", text);
      }
    }
  }
  out = List<UnresponsiveEngine>(std::move(items));
  return {};
}

void WriteStrings(std::string& out, const List<std::string>& list) {
  if (list.absent()) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, list[i]);
  }
  out += ']';
}

Result<void> WriteObjects(std::string& out, std::string_view key, const List<json::Object>& list) {
  if (list.absent()) {
    out += "null";
    return {};
  }
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    // On failure the text written so far, with its open bracket, remains in `out`.
    if (auto r = json::AppendObject(out, list[i], {.sort_keys = true}); !r) return Wrap(r.error(), Where(key, i));
  }
  out += ']';
  return {};
}

}  // namespace

// A default response has absent lists, which are written as null; marking them present makes each
// one come out as `[]`.
SearchResponse EmptyResponse(std::string query) {
  SearchResponse resp;
  resp.Query = std::move(query);
  resp.Results.set_present();
  resp.Answers.set_present();
  resp.Corrections.set_present();
  resp.Infoboxes.set_present();
  resp.Suggestions.set_present();
  resp.UnresponsiveEngines.set_present();
  return resp;
}

// An otherwise empty response that lists one engine and the reason it did not answer.
SearchResponse UnresponsiveResponse(std::string query, std::string_view name, std::string_view reason) {
  SearchResponse resp = EmptyResponse(std::move(query));
  resp.UnresponsiveEngines.emplace_back(std::string(name), std::string(reason));
  return resp;
}

// The first member that fails ends the parse, and the partly filled response is discarded.
Result<SearchResponse> ParseSearchResponse(std::string_view data, json::ParseOptions options) {
  Result<json::Value> doc = json::Parse(data, options);
  if (!doc) return std::unexpected(doc.error());
  SearchResponse resp;
  // A null document is not an error: it gives a default response with its lists absent, unlike
  // `EmptyResponse`.
  if (doc->is_null()) return resp;
  json::Object* o = doc->if_object();
  if (o == nullptr)
    return Fail(fmt::format("cannot read a search response from a JSON {}", json::KindName(doc->kind())));

  for (json::Member& m : *o) {
    json::Value& v = m.value;
    // Starts out as success, so a key matched by no branch is ignored and a null scalar keeps its
    // default.
    Result<void> r;
    if (m.key == "query") {
      if (std::string* s = v.if_string()) {
        resp.Query = std::move(*s);
      } else if (!v.is_null()) {
        r = KindError("query", "string", v);
      }
    } else if (m.key == "number_of_results") {
      if (v.is_number()) {
        // A fraction, an exponent or a value beyond 64 bits fails instead of being rounded, and
        // the message quotes the literal.
        if (auto n = v.to_int64()) {
          resp.NumberOfResults = *n;
        } else {
          r = Fail(fmt::format("number_of_results: expected integer, got {}", *v.if_number()));
        }
      } else if (!v.is_null()) {
        r = KindError("number_of_results", "integer", v);
      }
    } else if (m.key == "results") {
      r = ReadResults(v, resp.Results);
    } else if (m.key == "answers") {
      r = ReadObjects("answers", v, resp.Answers, "answer");
    } else if (m.key == "corrections") {
      r = ReadStrings("corrections", v, resp.Corrections);
    } else if (m.key == "infoboxes") {
      r = ReadObjects("infoboxes", v, resp.Infoboxes);
    } else if (m.key == "suggestions") {
      r = ReadStrings("suggestions", v, resp.Suggestions);
    } else if (m.key == "unresponsive_engines") {
      r = ReadUnresponsive(v, resp.UnresponsiveEngines);
    }
    if (!r) return std::unexpected(r.error());
  }
  return resp;
}

namespace {

// About the length of the response's JSON text, so the text is laid out
// in one allocation: a row's own texts plus its keys and punctuation.
std::size_t ExpectedJSONSize(const SearchResponse& response) {
  // An estimate only; when it is too low the string grows as usual. For a 5-byte query and one row
  // without `raw`, with a 10-byte title, 100-byte content and its other counted texts empty, it
  // gives 512 + 5 + 256 + 110 = 883.
  std::size_t n = 512 + response.Query.size();
  for (const MainResult& row : response.Results) {
    // A row with a stored object gets more room because it may hold keys that the sizes below do
    // not count.
    n += row.raw ? 512 : 256;
    n += row.Title.size() + row.Content.size() + row.Engine.size() + row.Template.size() + row.Category.size() +
         row.Thumbnail.size() + (row.URL ? row.URL->size() : 0) + (row.Pubdate ? row.Pubdate->size() : 0);
  }
  return n;
}

}  // namespace

// Appends after whatever `out` already holds. On failure the partial text stays there, so the
// caller must drop it or cut it back.
Result<void> WriteSearchResponseJSON(const SearchResponse& response, std::string& out) {
  // `reserve` takes a total capacity, so the length already in use is added.
  out.reserve(out.size() + ExpectedJSONSize(response));
  out += "{\"query\":";
  json::AppendString(out, response.Query);
  out += ",\"number_of_results\":";
  json::AppendInt(out, response.NumberOfResults);
  out += ",\"results\":";
  if (response.Results.absent()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < response.Results.size(); ++i) {
      if (i > 0) out += ',';
      // Prefixes the error with the row, such as `results[3]`, to show which one could not be
      // written.
      if (auto r = response.Results[i].AppendJSON(out); !r) return Wrap(r.error(), Where("results", i));
    }
    out += ']';
  }
  out += ",\"answers\":";
  if (auto r = WriteObjects(out, "answers", response.Answers); !r) return r;
  out += ",\"corrections\":";
  WriteStrings(out, response.Corrections);
  out += ",\"infoboxes\":";
  if (auto r = WriteObjects(out, "infoboxes", response.Infoboxes); !r) return r;
  out += ",\"suggestions\":";
  WriteStrings(out, response.Suggestions);
  out += ",\"unresponsive_engines\":";
  if (response.UnresponsiveEngines.absent()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < response.UnresponsiveEngines.size(); ++i) {
      if (i > 0) out += ',';
      // Both places are written even when empty, so an entry read from `["x"]` goes out as
      // `["x",""]`.
      out += '[';
      json::AppendString(out, response.UnresponsiveEngines[i].first);
      out += ',';
      json::AppendString(out, response.UnresponsiveEngines[i].second);
      out += ']';
    }
    out += ']';
  }
  out += '}';
  return {};
}

}  // namespace quarn::contracts
