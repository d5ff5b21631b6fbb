#include "internal/platform/url/values.h"

#include <gtest/gtest.h>

namespace quarn::url {
namespace {

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"cats & dogs", "cats+%26+dogs", "cats%20&%20dogs"},
      {"all:cats", "all%3Acats", "all:cats"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"/;,?#%", "%2F%3B%2C%3F%23%25", "%2F%3B%2C%3F%23%25"},
      {"!*'()\"<>", "%21%2A%27%28%29%22%3C%3E", "%21%2A%27%28%29%22%3C%3E"},
      {"é\x01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in) << c.in;
    EXPECT_EQ(PathUnescape(c.path).value(), c.in) << c.in;
  }
}

TEST(EscapeTest, Unescape) {
  EXPECT_EQ(QueryUnescape("a+b%2Bc%2b").value(), "a b+c+");
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  for (const char* bad : {"%", "%4", "%zz", "a%g1", "100%"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid URL escape \"%")) << r.error().message();
    EXPECT_FALSE(PathUnescape(bad)) << bad;
  }
}

TEST(ParseQueryTest, PairsInOrder) {
  auto p = ParseQuery("q=a+b&engines=google%2Cbing&q=second&flag&empty=&=novalue&&x=1=2");
  EXPECT_FALSE(p.error);
  const Values want{
      {"q", "a b"}, {"engines", "google,bing"}, {"q", "second"}, {"flag", ""}, {"empty", ""}, {"", "novalue"},
      {"x", "1=2"}};
  EXPECT_EQ(p.values, want);
}

TEST(ParseQueryTest, MalformedPairsSkippedOthersKept) {
  const std::pair<std::string, Values> cases[] = {
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a=1&%zz=2&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"a=1&b=2;&c=3", {{"a", "1"}, {"c", "3"}}},
      {"a=%", {}},
  };
  for (const auto& [in, want] : cases) {
    auto p = ParseQuery(in);
    EXPECT_TRUE(p.error) << in;
    EXPECT_EQ(p.values, want) << in;
  }
  EXPECT_EQ(ParseQuery("a=1;b").error->message(), "invalid semicolon separator in query");
}

TEST(ValuesTest, EncodeSortsNamesKeepsValueOrder) {
  Values v;
  v.add("q", "cats & dogs");
  v.add("format", "json");
  v.add("engine_data-google-k", "v");
  v.add("categories", "general");
  v.add("b", "2");
  v.add("b", "1");
  EXPECT_EQ(v.encode(), "b=2&b=1&categories=general&engine_data-google-k=v&format=json&q=cats+%26+dogs");
  EXPECT_EQ(Values{}.encode(), "");
  // Round trip through the parser.
  EXPECT_EQ(ParseQuery(v.encode()).values.all("q"), std::vector<std::string>{"cats & dogs"});
}

TEST(ValuesTest, SetGetErase) {
  Values v{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  EXPECT_EQ(v.get("a"), "1");
  EXPECT_EQ(v.get("missing"), "");
  EXPECT_EQ(v.find("missing"), nullptr);
  v.set("a", "x");
  EXPECT_EQ(v, (Values{{"a", "x"}, {"b", "2"}}));
  v.set("c", "y");
  v.erase("b");
  EXPECT_EQ(v, (Values{{"a", "x"}, {"c", "y"}}));
}

}  // namespace
}  // namespace quarn::url
