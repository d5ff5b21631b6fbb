#include "internal/platform/text/text.h"

#include <gtest/gtest.h>

namespace quarn::text {
namespace {

TEST(Text, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"", ""},
      {" \xE2\x80\xA8 ", ""},
      {"\xff a \xff", "\xff a \xff"},  // invalid bytes are not space
      {" \xe2\x82", "\xe2\x82"},       // truncated sequence at the end is kept
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, ToLowerUnicodeAndInvalid) {
  EXPECT_EQ(ToLower("GoOgLe"), "google");
  EXPECT_EQ(ToLower("\xC3\x84pfel \xCE\xA3"), "\xC3\xA4pfel \xCF\x83");  // Ä -> ä, Σ -> σ
  EXPECT_EQ(ToLower("A\xffZ"), "a\xEF\xBF\xBDz");
}

TEST(Text, DecodeAndValidity) {
  EXPECT_TRUE(IsValidUTF8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xC3"), "a\xEF\xBF\xBD");
  std::string out;
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace quarn::text
