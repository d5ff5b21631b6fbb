/*
 * Tests reading and writing of result rows: rows that came from JSON, rows built in code, and rows
 * read over existing content. Most checks compare complete output text, so key order, escaping and
 * number literals are all pinned down. The last test builds varied rows and compares their output
 * with that of the generic JSON writer, which guards the hand-assembled key text in `AppendJSON`.
 */
#include "internal/contracts/main_result.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"

namespace quarn::contracts {
namespace {

// A failed read is recorded with its text but does not stop the test, since a function returning a
// value cannot use ASSERT; the caller then gets a default row.
MainResult Read(std::string_view text) {
  MainResult r;
  Result<void> ok = r.UnmarshalJSON(text);
  EXPECT_TRUE(ok) << text << ": " << (ok ? "" : ok.error().message());
  return r;
}

// A failure comes back as text, so a comparison with the wanted JSON fails and shows the message.
std::string Written(const MainResult& r) {
  Result<std::string> out = r.MarshalJSON();
  return out ? *out : "error: " + out.error().message();
}

// What a default row writes: empty texts stay `""`, while absent lists and absent optionals become
// null.
constexpr std::string_view kEmptyRow =
    R"({"category":"","close_group":false,"content":"","engine":"","engines":null,"open_group":false,)"
    R"("parsed_url":null,"positions":null,"priority":"","pubdate":null,"score":0,"template":"",)"
    R"("thumbnail":"","title":"","url":null})";

// The input has its keys out of order, keys without a field (`weight`, `meta`), and literals such
// as 1.0, 1e2 and 1.50 that would change if they went through a double.
TEST(MainResult, UpstreamRowKeepsEveryKeyAndLiteral) {
  MainResult r = Read(R"({
    "url": "https://example.org/a?b=1&c=<2>", "title": "T", "engine": "bing",
    "score": 1.0, "positions": [1, 1e2], "weight": 12345678901234567890,
    "parsed_url": ["https", "example.org", "/a", "", "b=1", ""],
    "meta": {"z": [1.50, {"y": null, "x": true}], "a": "\u2028"},
    "engines": ["bing", "google"], "template": "default.html"})");
  EXPECT_EQ(r.URL, "https://example.org/a?b=1&c=<2>");
  EXPECT_EQ(r.Score, 1.0);
  EXPECT_TRUE(r.Positions.absent());  // 1e2 is not an integer literal
  EXPECT_EQ(r.Engines, (List<std::string>{"bing", "google"}));
  ASSERT_TRUE(r.ParsedURL && r.ParsedURL->is_array());

  const std::string want =
      R"({"engine":"bing","engines":["bing","google"],"meta":{"a":"\u2028","z":[1.50,{"x":true,"y":null}]},)"
      R"("parsed_url":["https","example.org","/a","","b=1",""],"positions":[1,1e2],"score":1.0,)"
      R"("template":"default.html","title":"T","url":"https://example.org/a?b=1\u0026c=\u003c2\u003e",)"
      R"("weight":12345678901234567890})";
  EXPECT_EQ(Written(r), want);
  // Reading the output again changes nothing.
  EXPECT_EQ(Written(Read(want)), want);
}

// A row read with three keys is written with three; the rest of the fifteen are not filled in.
TEST(MainResult, RowWithOnlySomeKeysIsWrittenWithThoseKeys) {
  MainResult r = Read(R"({"title":"x","url":"u","extra":{"b":1,"a":{"d":2,"c":3}}})");
  EXPECT_EQ(Written(r), R"({"extra":{"a":{"c":3,"d":2},"b":1},"title":"x","url":"u"})");
  // The stored object is what is written; field edits are not.
  r.Title = "changed";
  EXPECT_EQ(Written(r), R"({"extra":{"a":{"c":3,"d":2},"b":1},"title":"x","url":"u"})");
}

// Each case is read into a fresh row, so a field that the input does not set shows its default.
// The lambdas capture nothing, which lets them convert to the plain function pointer `check`.
TEST(MainResult, FieldRules) {
  struct Case {
    std::string_view json;
    void (*check)(const MainResult&);
  } cases[] = {
      {R"({"url":null})", [](const MainResult& r) { EXPECT_FALSE(r.URL); }},
      {R"({"url":""})", [](const MainResult& r) { EXPECT_EQ(r.URL, ""); }},
      {R"({"url":5,"pubdate":"2024"})",
       [](const MainResult& r) {
         // A url of the wrong type is passed over and the members beside it are still read.
         EXPECT_FALSE(r.URL);
         EXPECT_EQ(r.Pubdate, "2024");
       }},
      {R"({"positions":[1,2.5]})", [](const MainResult& r) { EXPECT_TRUE(r.Positions.absent()); }},
      {R"({"positions":[12345678901234567890]})", [](const MainResult& r) { EXPECT_TRUE(r.Positions.absent()); }},
      {R"({"positions":[]})",
       [](const MainResult& r) {
         // An empty array must stay distinct from an absent list, because the two are written as
         // `[]` and `null`.
         EXPECT_TRUE(r.Positions.present());
         EXPECT_TRUE(r.Positions.empty());
       }},
      {R"({"positions":[3,-1,0]})",
       [](const MainResult& r) {
         EXPECT_EQ(r.Positions, (List<std::int64_t>{3, -1, 0}));
       }},
      {R"({"engines":["a",3]})", [](const MainResult& r) { EXPECT_TRUE(r.Engines.absent()); }},
      {R"({"engines":"a"})", [](const MainResult& r) { EXPECT_TRUE(r.Engines.absent()); }},
      {R"({"engines":[]})", [](const MainResult& r) { EXPECT_EQ(r.Engines, List<std::string>::Empty()); }},
      {R"({"score":"7"})", [](const MainResult& r) { EXPECT_EQ(r.Score, 0); }},
      {R"({"score":7})", [](const MainResult& r) { EXPECT_EQ(r.Score, 7); }},
      {R"({"score":true})", [](const MainResult& r) { EXPECT_EQ(r.Score, 0); }},
      {R"({"score":1e400})", [](const MainResult& r) { EXPECT_EQ(r.Score, HUGE_VAL); }},
      {R"({"title":3,"content":null,"category":"c","priority":"p","thumbnail":"t"})",
       [](const MainResult& r) {
         EXPECT_EQ(r.Title, "");
         EXPECT_EQ(r.Content, "");
         EXPECT_EQ(r.Category + r.Priority + r.Thumbnail, "cpt");
       }},
      {R"({"open_group":true,"close_group":"true"})",
       [](const MainResult& r) {
         EXPECT_TRUE(r.OpenGroup);
         // The text "true" is not a JSON boolean, so the flag keeps its default.
         EXPECT_FALSE(r.CloseGroup);
       }},
      {R"({"parsed_url":null})", [](const MainResult& r) { EXPECT_FALSE(r.ParsedURL); }},
      {R"({"parsed_url":"x"})", [](const MainResult& r) { EXPECT_EQ(r.ParsedURL, json::Value("x")); }},
  };
  for (const Case& c : cases) {
    // Names the case's JSON in a failure, since the checks inside the lambdas do not mention it.
    SCOPED_TRACE(c.json);
    c.check(Read(c.json));
  }
}

TEST(MainResult, ReadingOverAnExistingRow) {
  MainResult r;
  // Seeds both groups of fields: URL, Engines and OpenGroup survive a read that lacks their keys,
  // while Title and ParsedURL are cleared.
  r.URL = "keep";
  r.Engines = {"e"};
  r.OpenGroup = true;
  r.Title = "gone";
  r.ParsedURL = json::Value("gone");
  ASSERT_TRUE(r.UnmarshalJSON("null"));
  EXPECT_FALSE(r.raw);
  EXPECT_EQ(r.URL, "keep");
  EXPECT_EQ(r.Engines, List<std::string>{"e"});
  EXPECT_TRUE(r.OpenGroup);
  EXPECT_EQ(r.Title, "");
  EXPECT_FALSE(r.ParsedURL);

  // The first three inputs parse but are of the wrong kind; the last two are malformed. Comparing
  // whole rows, `raw` included, would reveal even a partial change.
  const MainResult before = r;
  for (std::string_view bad : {"[1]", "\"row\"", "7", "{\"title\":", ""}) {
    EXPECT_FALSE(r.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(r, before) << bad;
  }
  EXPECT_EQ(r.UnmarshalJSON("[1]").error().message(), "cannot read a result row from a JSON array");
}

TEST(MainResult, RowBuiltInCode) {
  MainResult r;
  EXPECT_EQ(Written(r), kEmptyRow);

  r.Title = "a <b> & c";
  r.URL = "";
  r.Score = 0.5;
  r.Positions = List<std::int64_t>::Empty();
  r.Engines = {"x"};
  r.CloseGroup = true;
  // Members are given as b, a and expected as a, b. The number made from the text "1.0" keeps that
  // literal.
  r.ParsedURL = json::Value(json::Object{{"b", json::Value::Number(2)}, {"a", json::Value::Number("1.0")}});
  const std::string want =
      R"({"category":"","close_group":true,"content":"","engine":"","engines":["x"],"open_group":false,)"
      R"("parsed_url":{"a":1.0,"b":2},"positions":[],"priority":"","pubdate":null,"score":0.5,"template":"",)"
      R"("thumbnail":"","title":"a \u003cb\u003e \u0026 c","url":""})";
  EXPECT_EQ(Written(r), want);
  // How rows of local engines come back from the cache: read and written again.
  MainResult back = Read(want);
  // `back` holds a stored object, so writing it takes the other branch of `AppendJSON`, and both
  // branches must agree on the text.
  EXPECT_EQ(back.Title, r.Title);
  EXPECT_EQ(back.Positions, r.Positions);
  EXPECT_EQ(Written(back), want);

  // JSON has no form for infinity or NaN, so writing must fail, and the message must name the
  // score.
  for (double bad : {HUGE_VAL, std::nan("")}) {
    r.Score = bad;
    Result<std::string> out = r.MarshalJSON();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().starts_with("write score: ")) << out.error().message();
  }
}

// The fifteen keys the generic writer makes of the fields, for comparing
// with the row's own writing.
std::string WrittenByWriter(const MainResult& r) {
  std::string out;
  // The writer places commas and colons itself but takes keys in the order given, so the calls
  // below must follow ascending key order to match `AppendJSON`.
  json::Writer w(out);
  w.BeginObject();
  auto text = [&](std::string_view key, std::string_view value) {
    w.Key(key);
    w.String(value);
  };
  auto nullable = [&](std::string_view key, const std::optional<std::string>& value) {
    w.Key(key);
    if (value) {
      w.String(*value);
    } else {
      w.Null();
    }
  };
  text("category", r.Category);
  w.Key("close_group");
  w.Bool(r.CloseGroup);
  text("content", r.Content);
  text("engine", r.Engine);
  w.Key("engines");
  if (r.Engines.present()) {
    w.BeginArray();
    for (const std::string& e : r.Engines) w.String(e);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("open_group");
  w.Bool(r.OpenGroup);
  w.Key("parsed_url");
  if (r.ParsedURL) {
    EXPECT_TRUE(w.Value(*r.ParsedURL, {.sort_keys = true}));
  } else {
    w.Null();
  }
  w.Key("positions");
  if (r.Positions.present()) {
    w.BeginArray();
    for (std::int64_t p : r.Positions) w.Int(p);
    w.EndArray();
  } else {
    w.Null();
  }
  text("priority", r.Priority);
  nullable("pubdate", r.Pubdate);
  w.Key("score");
  EXPECT_TRUE(w.Double(r.Score));
  text("template", r.Template);
  text("thumbnail", r.Thumbnail);
  text("title", r.Title);
  nullable("url", r.URL);
  w.EndObject();
  return out;
}

// Rows of every shape the fields allow, with text that needs escaping.
TEST(MainResult, RowBuiltInCodeIsWhatTheGenericWriterMakes) {
  // A fixed seed gives the same rows on each run, so a failing index can be reproduced.
  std::mt19937 rng(5);
  // Covers the empty text, quotes and HTML characters, multi-byte UTF-8 with U+2028, a byte that
  // is not valid UTF-8 next to a control character, and a long run that needs escaping only at its
  // end.
  const std::vector<std::string> texts = {"", "plain", "q\"uote <b>&amp;</b>", "caf\xc3\xa9 \xe2\x80\xa8", "\xff\x01",
                                          std::string(40, 'x') + "\n"};
  auto pick = [&] { return texts[rng() % texts.size()]; };
  for (int i = 0; i < 500; ++i) {
    MainResult r;
    r.Category = pick();
    r.Content = pick();
    r.Engine = pick();
    r.Priority = pick();
    r.Template = pick();
    r.Thumbnail = pick();
    r.Title = pick();
    if (rng() % 2) r.URL = pick();
    if (rng() % 2) r.Pubdate = pick();
    r.OpenGroup = rng() % 2;
    r.CloseGroup = rng() % 2;
    // Includes negative zero and magnitudes such as 1e21 and 1e-7, where number formatting may
    // turn to exponents.
    r.Score = std::vector<double>{0, -0.0, 12, 0.5, -3.25, 1e21, 1e-7}[rng() % 7];
    // With n = 0 nothing is pushed and the list stays absent; the next line sometimes replaces it
    // with a present empty one. Together they give absent, empty and filled lists.
    for (std::size_t n = rng() % 3; n > 0; --n) r.Engines.push_back(pick());
    if (rng() % 3 == 0) r.Engines = List<std::string>::Empty();
    // The generator yields unsigned values, so the cast comes before the subtraction; a draw of 5
    // gives -995 instead of wrapping around.
    for (std::size_t n = rng() % 3; n > 0; --n) r.Positions.push_back(static_cast<std::int64_t>(rng()) - 1000);
    if (rng() % 3 == 0) r.Positions = List<std::int64_t>::Empty();
    if (rng() % 2)
      r.ParsedURL = json::Value(json::Object{{"z", json::Value(pick())}, {"a", json::Value::Number("1.50")}});
    // Stops at the first mismatch and prints the round.
    ASSERT_EQ(Written(r), WrittenByWriter(r)) << i;
  }
}

}  // namespace
}  // namespace quarn::contracts
