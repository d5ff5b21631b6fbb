/*
 * Exercises the JSON reader on fixed tables and random text, and the typed reads of Value on
 * literals and a small document. Accepted text is mostly judged by parsing it, writing it back and
 * comparing with the expected text; refused text is judged by its error message. The last test
 * closes the loop by parsing what the writer produced and comparing the two values.
 */
#include "internal/platform/json/reader.h"

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/json/writer.h"

namespace quarn::json {
namespace {

// Folds both kinds of failure into the returned text, so a table row that fails to parse shows its
// reason in the mismatch instead of dereferencing an empty result.
std::string Compact(std::string_view text) {
  Result<Value> v = Parse(text);
  if (!v) return "error: " + v.error().message();
  Result<std::string> out = Write(*v);
  if (!out) return "write error: " + out.error().message();
  return *out;
}

TEST(Parse, KeepsLiteralsOrderAndValues) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {R"( {"b": 1.0, "a": [1e2, 12345678901234567890, -0, 1E+400, -0.5e-3]} )",
       R"({"b":1.0,"a":[1e2,12345678901234567890,-0,1E+400,-0.5e-3]})"},
      {R"([true,false,null,"",{},[]])", R"([true,false,null,"",{},[]])"},
      {R"("\u00e9\n\"\/\\\ud83d\ude00")", "\"\xC3\xA9\\n\\\"/\\\\\xF0\x9F\x98\x80\""},
      {"  42\n", "42"},
      // Repeated keys fold: first position, last value.
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      // Bytes that are not UTF-8 become U+FFFD, in keys and values alike.
      {"{\"k\xFF\":\"a\xC0\xAF"
       "b\"}",
       "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in), c.want) << c.in;
}

TEST(Parse, FoldsManyRepeatedKeys) {
  std::string text = "{";
  // Keys cycle through k0 to k39, so k0 receives 0, 40 and 80, while k39 receives 39 and 79.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + ",";
  // Overwrites the comma left by the last round, which would otherwise make the object malformed.
  text.back() = '}';
  Result<Value> v = Parse(text);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->if_object()->size(), 40u);
  EXPECT_EQ(v->if_object()->front().key, "k0");
  EXPECT_EQ(*v->find("k0")->if_number(), "80");
  EXPECT_EQ(*v->find("k39")->if_number(), "79");
}

TEST(Parse, RejectsMalformedInput) {
  // The reader words empty input and trailing data itself; every other
  // refusal carries the JSON library's own reason after the prefix.
  constexpr std::string_view kLibrary = "invalid JSON: ";
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "invalid JSON: empty input"},
      {" \n ", "invalid JSON: empty input"},
      {"01", "invalid JSON: extra data after the value"},
      {"[1] x", "invalid JSON: extra data after the value"},
      {"{", kLibrary},
      {"[1,]", kLibrary},
      {R"({"a"})", kLibrary},
      {R"({"a":1,})", kLibrary},
      {"1.", kLibrary},
      {"nul", kLibrary},
      {"\"abc", kLibrary},
      {"/* c */ 1", kLibrary},
      {"\"a\x01z\"", kLibrary},
      {R"("\x")", kLibrary},
      {R"("\ud800")", kLibrary},
      {"NaN", kLibrary},
  };
  // A want equal to the bare prefix marks a row whose exact reason is left open. The row 01 has a
  // fixed text because 0 is already a complete value, which makes the 1 extra data.
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.in);
    // Stops the test here if the input was accepted, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(v) << c.in;
    if (c.want != kLibrary) {
      EXPECT_EQ(v.error().message(), c.want) << c.in;
      continue;
    }
    const std::string& got = v.error().message();
    EXPECT_TRUE(got.starts_with(kLibrary) && got.size() > kLibrary.size()) << c.in << ": " << got;
    // The reader's own two messages share the prefix, so the check above would let them through.
    EXPECT_NE(got, "invalid JSON: empty input") << c.in;
    EXPECT_NE(got, "invalid JSON: extra data after the value") << c.in;
  }
}

TEST(Parse, TrailingDataWhenAllowed) {
  // The tail is not JSON, so this passes only if reading ends at the closing brace.
  Result<Value> v = Parse(R"({"a":1} trailing <html>)", {.allow_trailing_data = true});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v->find("a")->if_number(), "1");
}

TEST(Parse, DepthLimit) {
  // Balanced brackets: a depth of 2 gives [[]], which counts as two levels.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(kDefaultMaxDepth)));
  Result<Value> deep = Parse(nested(kDefaultMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().message().starts_with("invalid JSON: ")) << deep.error().message();
  // Far past the limit, objects and arrays mixed: refused, not a stack overflow.
  std::string hostile;
  // Even rounds open an object and odd ones an array, giving {"a":[{"a":[ and so on for 200000
  // levels, none of them closed.
  for (int i = 0; i < 200000; ++i) hostile += i % 2 ? "[" : "{\"a\":";
  EXPECT_FALSE(Parse(hostile));
  // The limit is inclusive and taken from the options: 40 levels fail at 39, though the default
  // would accept them.
  EXPECT_FALSE(Parse(nested(40), {.max_depth = 39}));
}

// 1.0 and 1e2 are whole in value yet give no integer, because to_int64 goes by the form of the
// literal. The 1e400 and 1e-400 rows reach the out-of-range path of to_double.
TEST(Value, NumberAndTypedReads) {
  struct Case {
    std::string literal;
    std::optional<std::int64_t> i;
    double d;
  } cases[] = {
      {"-5", -5, -5},
      {"9223372036854775807", INT64_MAX, 9223372036854775807.0},
      {"12345678901234567890", std::nullopt, 12345678901234567890.0},
      {"1.0", std::nullopt, 1},
      {"1e2", std::nullopt, 100},
      {"1e400", std::nullopt, HUGE_VAL},
      {"-1e400", std::nullopt, -HUGE_VAL},
      {"1e-400", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    Value v = Value::Number(c.literal);
    EXPECT_EQ(v.to_int64(), c.i) << c.literal;
    EXPECT_EQ(v.to_double(), c.d) << c.literal;
  }

  Result<Value> doc = Parse(R"({"s":"x","b":true,"n":7,"f":2.5})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->find("s")->as_string().value(), "x");
  EXPECT_EQ(doc->find("b")->as_bool().value(), true);
  EXPECT_EQ(doc->find("n")->as_int64().value(), 7);
  EXPECT_EQ(doc->find("f")->as_double().value(), 2.5);
  // Another kind is reported by its kind name, whereas a number that is no integer is reported by
  // its literal, as the next line expects.
  EXPECT_EQ(doc->find("s")->as_int64().error().message(), "expected integer, got string");
  EXPECT_EQ(doc->find("f")->as_int64().error().message(), "expected integer, got 2.5");
  EXPECT_EQ(doc->find("n")->as_string().error().message(), "expected string, got number");
  EXPECT_EQ(doc->find("missing"), nullptr);
  EXPECT_EQ(doc->find("s")->find("x"), nullptr);
}

// Random and mutated documents: the reader must never crash or hang, and
// whatever it accepts must write and read back to the same value.
TEST(Parse, RandomInputs) {
  const std::string seeds[] = {
      R"({"results":[{"title":"a<b","score":1.0,"positions":[1,2],"parsed_url":["https","x"]}],"n":null})",
      R"([1e2,-0.5,"\u00e9\ud83d\ude00",true,false,{"":{}}])",
      "\"\xF0\x9F\x98\x80\xFF\"",
  };
  const char alphabet[] = "{}[]\":,.-+eE0123456789truefalsn \\u\xC3\xA9\xFF";
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(12345);
  // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap around for zero.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    // Even rounds damage a valid seed with one to four edits, which stays close to real documents;
    // odd rounds string together up to 63 characters from the alphabet.
    if (round % 2 == 0) {
      s = seeds[pick(std::size(seeds))];
      const std::size_t edits = 1 + pick(4);
      // An erase can empty the text, after which pick(s.size()) would have no valid range.
      for (std::size_t e = 0; e < edits && !s.empty(); ++e) {
        const std::size_t at = pick(s.size());
        switch (pick(3)) {
          case 0: s[at] = static_cast<char>(pick(256)); break;
          case 1: s.erase(at, 1); break;
          // The - 1 leaves out the terminating zero of the alphabet.
          default: s.insert(at, 1, alphabet[pick(sizeof alphabet - 1)]); break;
        }
      }
    } else {
      const std::size_t len = pick(64);
      for (std::size_t i = 0; i < len; ++i) s += alphabet[pick(sizeof alphabet - 1)];
    }
    Result<Value> v = Parse(s);
    // A refusal is a fine outcome here; only accepted text has to survive the round trip.
    if (!v) continue;
    Result<std::string> out = Write(*v);
    ASSERT_TRUE(out) << s;
    Result<Value> again = Parse(*out);
    ASSERT_TRUE(again) << *out;
    // Holds even for input with bad bytes or repeated keys, since the first parse has already
    // replaced or folded them.
    EXPECT_EQ(*again, *v) << s;
  }
}

}  // namespace
}  // namespace quarn::json
