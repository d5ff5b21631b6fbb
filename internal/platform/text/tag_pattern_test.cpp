/*
 * Checks that finders with a memory answer as fresh searches do, and that the matchers built on
 * them try values in a greedy pattern's order. Random texts and starts drive the first check, a
 * table of tags the second.
 */
#include "internal/platform/text/tag_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quarn::text {
namespace {

// The finders remember their last answer; searches from any order of
// starts must still give what a fresh search gives.
TEST(TagPattern, FindersAgreeWithPlainSearchesFromAnyStart) {
  // The fixed seed gives the same texts and starts on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const std::size_t n = rng() % 60;
    for (std::size_t i = 0; i < n; ++i) text += "ab<>"[rng() % 4];
    LiteralFinder lit(text, "b<");
    // Accepting a '<' only before '>' makes this the same as a search for "<>", which gives the
    // expected value below.
    AnchorFinder anchors(text, "<", [&](std::size_t at) { return at + 1 < text.size() && text[at + 1] == '>'; });
    for (int q = 0; q < 40; ++q) {
      // Starts reach one past the size, where the answer must be npos.
      const std::size_t from = rng() % (text.size() + 2);
      ASSERT_EQ(lit.find(from), text.find("b<", from)) << text << " from " << from;
      ASSERT_EQ(anchors.find(from), text.find("<>", from)) << text << " from " << from;
    }
  }
}

TEST(TagPattern, TagsAndQuotedValues) {
  struct Case {
    std::string name, text;
    std::size_t tagEnd;  // of tagHolding(text, 0, "<div", "k=1"), npos for none
    std::string values;  // quoted values of class holding "w", as tried
  } cases[] = {
      {"key and word", "<div k=1 class=\"w\">", 18, "w;"},
      {"key right after the name", "<divk=1>", std::string_view::npos, ""},
      {"no closing bracket", "<div k=1 class=\"w\"", std::string_view::npos, "w;"},
      {"two classes, last first", "<div class=\"w1\" class=\"w2\" k=1>", 30, "w2;w1;"},
      {"value without the word", "<div class=\"x\" class=\"aw\">", std::string_view::npos, "aw;"},
      {"value holding a bracket", "<div class=\"a>w\">k=1>", std::string_view::npos, "a>w;"},
      {"unclosed value", "<div class=\"w", std::string_view::npos, ""},
  };
  for (const auto& c : cases) {
    // Both calls share these finders. With two classes the closing quote is sought from 23, then
    // from 12, which takes the backward branch and finds 14.
    MarkupFinders f(c.text);
    EXPECT_EQ(tagHolding(c.text, 0, "<div", "k=1", f), c.tagEnd) << c.name;
    std::string got;
    // Returning false refuses each value, so all are tried and recorded, and the whole match
    // fails.
    EXPECT_FALSE(quotedValueHolding(c.text, 0, "<div", "class=\"", "w", f, [&](std::size_t b, std::size_t e) {
      got += c.text.substr(b, e - b) + ";";
      return false;
    })) << c.name;
    EXPECT_EQ(got, c.values) << c.name;
  }
}

}  // namespace
}  // namespace quarn::text
