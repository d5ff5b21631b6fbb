#include "internal/platform/json/writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/platform/json/reader.h"
#include "internal/platform/text/text.h"

namespace quarn::json {
namespace {

TEST(AppendString, Escapes) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Invalid UTF-8: a stray byte, a cut sequence, an overlong form, an
      // encoded surrogate, a value above U+10FFFF. One U+FFFD per bad byte.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Random texts of plain runs, multibyte characters, bytes to escape and
// broken sequences against an escaper that looks at one character at a
// time, in both forms of the replacement.
TEST(AppendString, RandomTextsAsOneCharacterAtATime) {
  const std::vector<std::string> pieces = {"a", "plain text of some length", "\xC3\xA9", "\xE3\x81\x82", "\xF0\x9F\x98\x80",
                                           "\xE2\x80\xA8", "\xE2\x80\xA9", "\"", "\\", "<", "&", "\n", "\x01",
                                           "\x7f", "\xFF", "\xE2\x82", "\xC0\xAF"};
  auto reference = [](std::string_view s, bool escapeInvalid) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      char32_t cp;
      const std::size_t n = c < 0x80 ? 1 : text::DecodeUTF8(s, i, cp);
      if (c < 0x80) cp = c;
      if (n == 0) {
        out += escapeInvalid ? "\\ufffd" : "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      if (cp == '"' || cp == '\\') {
        out += '\\';
        out += static_cast<char>(cp);
      } else if (cp == '\n' || cp == '\r' || cp == '\t') {
        out += cp == '\n' ? "\\n" : cp == '\r' ? "\\r" : "\\t";
      } else if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
    }
    return out + "\"";
  };
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (int n = rng() % 12; n > 0; --n) in += pieces[rng() % pieces.size()];
    // Appended behind text already there, into a string with little room
    // or plenty, so that the room left before and after the copy varies.
    const std::string before(rng() % 40, '[');
    for (bool escapeInvalid : {true, false}) {
      for (std::size_t room : {0, 64, 4096}) {
        std::string out;
        out.reserve(room);
        out = before;
        AppendString(out, in, escapeInvalid ? InvalidUTF8::kEscape : InvalidUTF8::kReplace);
        ASSERT_EQ(out, before + reference(in, escapeInvalid)) << in << " " << room;
      }
    }
    std::string out = before;
    AppendStringAfter(out, ",\"key\":", in);
    ASSERT_EQ(out, before + ",\"key\":" + reference(in, true)) << in;
  }
}

// Each special byte at every offset of a long run, where the escaper reads
// a block of bytes at a time: the same text as escaping it alone between plain
// runs.
TEST(AppendString, SpecialBytesAtEveryOffsetOfALongRun) {
  const std::string_view specials[] = {
      "\"",   "\\",           "<", ">", "&", "\n", std::string_view("\0", 1), "\x1f", "\x7f", "\xC3\xA9",
      "\xFF", "\xE2\x80\xA8", " ", "~"};
  for (std::string_view special : specials) {
    std::string alone;
    AppendString(alone, special);
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t before = 0; before < 36; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33}) {
        const std::string in = std::string(before, 'a') + std::string(special) + std::string(after, 'z');
        std::string out = "[";  // appended to text already there
        AppendString(out, in);
        EXPECT_EQ(out, "[\"" + std::string(before, 'a') + inner + std::string(after, 'z') + "\"")
            << before << " " << after;
      }
    }
  }
}

TEST(AppendDouble, ShortestForms) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {12, "12"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {123.456e15, "123456000000000000"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
  }
  for (double bad : {HUGE_VAL, -HUGE_VAL, std::nan("")}) {
    std::string out = "x";
    Result<void> r = AppendDouble(out, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, "x");
    EXPECT_TRUE(r.error().message().starts_with("JSON cannot represent")) << r.error().message();
  }
}

// Whole numbers take a shortcut; they must come out as the digits of the
// shortest form do, on both sides of 2^53 where doubles stop holding
// every integer.
TEST(AppendDouble, WholeNumbersAsTheirShortestDigits) {
  std::mt19937_64 rng(11);
  std::vector<double> values = {1, -1, 9007199254740991.0, -9007199254740991.0, 9007199254740992.0,
                                9007199254740994.0, 1e16, 123456789012345678.0, 4503599627370497.0};
  for (int i = 0; i < 20000; ++i) {
    const int bits = static_cast<int>(rng() % 60);
    const double d = static_cast<double>(static_cast<std::int64_t>(rng() >> (64 - bits - 1)));
    values.push_back(i % 2 ? -d : d);
  }
  for (double d : values) {
    std::string fast, plain;
    ASSERT_TRUE(AppendDouble(fast, d));
    AppendPlainDouble(plain, d);
    EXPECT_EQ(fast, plain) << d;
  }
}

// The plain layout never switches to an exponent, at either end of the range.
TEST(AppendPlainDouble, NeverUsesAnExponent) {
  struct Case {
    double in;
    std::string_view want;
  } cases[] = {
      {-0.0, "-0"},        {1e23, "100000000000000000000000"}, {-1.5e21, "-1500000000000000000000"},
      {1e-7, "0.0000001"}, {-1.25e-8, "-0.0000000125"},        {123.456, "123.456"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendPlainDouble(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

// Every finite double reads back as itself from what AppendDouble writes.
TEST(AppendDouble, RoundTripsRandomValues) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Half of them in the range written without exponent.
    if (i % 2) d = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 120) - 90);
    if (!std::isfinite(d)) continue;
    std::string out;
    ASSERT_TRUE(AppendDouble(out, d));
    Result<Value> back = Parse(out);
    ASSERT_TRUE(back) << out;
    EXPECT_EQ(back->to_double(), d) << out;
  }
}

TEST(AppendValue, SortsKeysRecursivelyWhenAsked) {
  Result<Value> v = Parse(R"({"b":[{"z":1,"a":2}],"a":{"\u00e9":1,"a":2,"B":3},"":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v).value(), R"({"b":[{"z":1,"a":2}],"a":{"é":1,"a":2,"B":3},"":0})");
  EXPECT_EQ(Write(*v, {.sort_keys = true}).value(), R"({"":0,"a":{"B":3,"a":2,"é":1},"b":[{"a":2,"z":1}]})");
}

TEST(AppendValue, RefusesBrokenNumberLiterals) {
  for (const char* bad : {"", "01", "1.", ".5", "1e", "+1", "0x10", "Infinity", "1 "}) {
    Result<std::string> out = Write(Value(Array{Value::Number(bad)}));
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message(), std::string("invalid JSON number literal \"") + bad + "\"");
  }
  EXPECT_EQ(Write(Value::Number("-0.5E+07")).value(), "-0.5E+07");
}

TEST(Writer, PlacesSeparators) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.String("<");
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.Key("b");
  ASSERT_TRUE(w.Double(0.25));
  w.Key("c");
  ASSERT_TRUE(w.Value(Parse(R"({"y":1,"x":[true]})").value(), {.sort_keys = true}));
  w.Key("d");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(out, R"({"a":[-1,"\u003c",{},null],"b":0.25,"c":{"x":[true],"y":1},"d":false})");
}

}  // namespace
}  // namespace quarn::json
