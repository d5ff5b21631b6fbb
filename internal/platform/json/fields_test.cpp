#include "internal/platform/json/fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// `v` without the members whose names are not in `keep`, at every depth.
boost::json::value withoutOtherMembers(const boost::json::value& v, std::span<const std::string_view> keep) {
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(withoutOtherMembers(e, keep));
    return out;
  }
  if (!v.is_object()) return v;
  boost::json::object out;
  for (const auto& m : v.get_object()) {
    if (std::find(keep.begin(), keep.end(), std::string_view(m.key())) != keep.end())
      out[m.key()] = withoutOtherMembers(m.value(), keep);
  }
  return out;
}

// Random documents of nested objects and arrays whose keys repeat, with
// escapes, long strings and numbers of every kind: the document parsed
// with kept members is the whole one with the other members taken out, and
// a broken document fails with the same text either way.
TEST(Fields, KeptMembersAreWhatTheWholeDocumentHolds) {
  // Keys long enough to reach the handler in parts, kept and not.
  const std::string longKey(5000, 'k'), otherLongKey(5000, 'o');
  const std::array<std::string_view, 3> keep = {"a", "b\xc3\xa9", longKey};
  std::mt19937 rng(9);
  const std::vector<std::string> scalars = {"1", "-0", "1.5e3", "18446744073709551615", "-9223372036854775808",
                                            "1e400", "true", "null", R"("x\"\n\u2028")",
                                            "\"" + std::string(5000, 'y') + "\\n\""};
  const std::vector<std::string> keys = {"a", "b\\u00e9", "c", longKey, otherLongKey};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const unsigned pick = rng() % 6;
    if (depth > 4 || pick < 2) return scalars[rng() % scalars.size()];
    std::string out;
    const int n = static_cast<int>(rng() % 4);
    if (pick < 4) {
      out += '{';
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        out += "\"" + keys[rng() % keys.size()] + "\":" + value(depth + 1);
      }
      return out + '}';
    }
    out += '[';
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += value(depth + 1);
    }
    return out + ']';
  };
  for (int i = 0; i < 400; ++i) {
    const std::string text = " " + value(0) + " ";
    auto whole = parseJsonBody(text);
    auto kept = parseJsonBody(text, keep);
    ASSERT_TRUE(whole && kept) << text.substr(0, 200);
    EXPECT_EQ(kept->value(), withoutOtherMembers(whole->value(), keep)) << text.substr(0, 200);

    std::string broken = text;
    switch (i % 4) {
      case 0: broken.resize(rng() % text.size()); break;
      case 1: broken += "{}"; break;
      case 2: broken[rng() % broken.size()] = '\x01'; break;
      case 3: broken = std::string(40, '[') + text + std::string(40, ']'); break;
    }
    auto wholeBroken = parseJsonBody(broken, 32);
    auto keptBroken = parseJsonBody(broken, keep, 32);
    ASSERT_EQ(bool(wholeBroken), bool(keptBroken)) << broken.substr(0, 200);
    if (!wholeBroken) {
      EXPECT_EQ(keptBroken.error().message(), wholeBroken.error().message());
    }
  }
}

}  // namespace
}  // namespace quarn::json::fields

namespace quarn::json::fields {
namespace {

// Names to keep that are looked up together: names of one length and
// first byte, names whose length and first byte add up alike, the empty
// name, and a list longer than the lookup indexes; every key of the
// document is one of them or differs from one in a single byte.
TEST(Fields, KeptMembersAmongNamesThatLookAlike) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("n" + std::to_string(i));
  const std::vector<std::vector<std::string>> lists = {
      {"ab", "ac", "b", "ax", ""}, {"url", "uri", "urls", "title"}, many};
  for (const auto& list : lists) {
    const std::vector<std::string_view> keep(list.begin(), list.end());
    std::string doc = "{";
    for (const std::string& name : list) {
      for (const std::string& key : {name, name + "x", "x" + name, name.empty() ? "y" : name.substr(1)}) {
        if (doc.size() > 1) doc += ',';
        doc += "\"" + key + "\":{\"" + key + "\":[\"" + key + "\"]}";
      }
    }
    doc += '}';
    auto whole = parseJsonBody(doc);
    auto kept = parseJsonBody(doc, keep);
    ASSERT_TRUE(whole && kept) << doc;
    EXPECT_EQ(kept->value(), withoutOtherMembers(whole->value(), keep)) << doc;
    EXPECT_FALSE(kept->value().get_object().empty());
  }
}

}  // namespace
}  // namespace quarn::json::fields

namespace quarn::json::fields {
namespace {

// The lookup finds what the library's finds, in objects small enough to be
// scanned and larger ones, for keys present, absent, empty, null-valued and
// differing from a member's only in the last byte or in length.
TEST(Fields, FindIsTheLibrarysLookup) {
  for (std::size_t size : {0, 1, 5, 16, 17, 40}) {
    boost::json::object o;
    for (std::size_t i = 0; i < size; ++i) o["key" + std::to_string(i)] = i % 3 == 0 ? boost::json::value() : i;
    if (size > 0) o[""] = "empty";
    for (std::string_view key : {"key0", "key1", "key4", "key16", "key39", "key", "key00", "kez1", "", "x"}) {
      EXPECT_EQ(find(o, key), o.if_contains(key)) << size << " " << key;
    }
  }
}

}  // namespace
}  // namespace quarn::json::fields

namespace quarn::json::fields {
namespace {

// Nesting deeper than the parse holds in place, kept and passed over at
// every level, reads as the whole document does.
TEST(Fields, KeptMembersOfDeeplyNestedDocuments) {
  const std::array<std::string_view, 1> keep = {"a"};
  for (int depth : {31, 32, 33, 100}) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += i % 2 ? "[1,{\"b\":[2]}," : "{\"b\":3,\"a\":";
    doc += "\"x\"";
    for (int i = depth - 1; i >= 0; --i) doc += i % 2 ? "]" : "}";
    auto whole = parseJsonBody(doc);
    auto kept = parseJsonBody(doc, keep);
    ASSERT_TRUE(whole && kept) << depth;
    EXPECT_EQ(kept->value(), withoutOtherMembers(whole->value(), keep)) << depth;
  }
}

}  // namespace
}  // namespace quarn::json::fields
