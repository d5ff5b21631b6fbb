#include "internal/platform/json/fields.h"

#include <gtest/gtest.h>

namespace quarn::json::fields {
namespace {

// The error text of a failed read; "<no error>" when the read succeeded.
template <typename T>
std::string errorOf(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

// Both error styles, for every reader: what engines' error texts show.
TEST(Fields, WrongKindInBothStyles) {
  auto doc = parseJsonBody(R"({"n":1.5,"s":"x","o":{},"a":[1],"b":true,"z":null})");
  ASSERT_TRUE(doc) << doc.error().message();
  const boost::json::object& o = doc->value().get_object();
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"string", errorOf(readString(o, "top", "n")), "top.n: expected string, got number"},
      {"int", errorOf(readInt(o, "", "n")), "n: expected integer, got number"},
      {"object", errorOf(readObject(o, "a.b", "s")), "a.b.s: expected object, got string"},
      {"array", errorOf(readArray(o, "", "o")), "o: expected array, got object"},
      {"quoted string", errorOf(readString(o, "ignored", "n", Style::Quoted)), "cannot read \"n\": not a string"},
      {"quoted int", errorOf(readInt(o, "", "n", Style::Quoted)), "cannot read \"n\": not an integer"},
      {"quoted number", errorOf(readNumber(o, "", "s", Style::Quoted)), "cannot read \"s\": not a number"},
      {"quoted bool", errorOf(readBool(o, "", "s", Style::Quoted)), "cannot read \"s\": not a boolean"},
      {"quoted list", errorOf(readArray(o, "", "s", Style::Quoted)), "cannot read \"s\": not a list"},
      {"quoted string list", errorOf(readStringList(o, "", "a", Style::Quoted)),
       "cannot read \"a\": not a list of strings"},
      {"quoted object", errorOf(asObject(o.at("s"), "items", Style::Quoted)), "cannot read \"items\": not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Fields, MissingAndNullReadAsZero) {
  auto doc = parseJsonBody(R"({"z":null,"n":7,"b":true,"l":["a",null]})");
  ASSERT_TRUE(doc);
  const boost::json::object& o = doc->value().get_object();
  for (const char* key : {"z", "missing"}) {
    EXPECT_EQ(*readString(o, "", key), "");
    EXPECT_EQ(*readInt(o, "", key), 0);
    EXPECT_EQ(*readNumber(o, "", key), 0.0);
    EXPECT_EQ(*readBool(o, "", key), false);
    EXPECT_EQ(*readObject(o, "", key), nullptr);
    EXPECT_EQ(*readArray(o, "", key), nullptr);
    EXPECT_TRUE(readStringList(o, "", key)->empty());
  }
  EXPECT_EQ(*readInt(o, "", "n"), 7);
  EXPECT_EQ(*readNumber(o, "", "n"), 7.0);
  EXPECT_TRUE(*readBool(o, "", "b"));
  EXPECT_EQ(*readStringList(o, "", "l"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(*asObject(o.at("z"), "x"), nullptr);
  EXPECT_FALSE(parseJsonBody("{"));
}

}  // namespace
}  // namespace quarn::json::fields
