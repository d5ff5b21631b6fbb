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
      {" \t\n\v\f\r", ""},
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8", "x"},  // en quad, hair space, line separator
      {"\xC2\x85x\xE1\x9A\x80", "x"},                    // next line, ogham space mark
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                // zero-width space is not white space
      {"\xC2", "\xC2"},                                  // a cut sequence stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, TrimBytesTakesOnlyTheCutSet) {
  EXPECT_EQ(TrimBytes(" \tvalue \t", " \t"), "value");
  EXPECT_EQ(TrimBytes("\r value\n", " \t"), "\r value\n");
  EXPECT_EQ(TrimBytes(" \t ", " \t"), "");
  EXPECT_EQ(TrimLeftBytes("  a  ", " "), "a  ");
  EXPECT_EQ(TrimRightBytes("  a \r\n", " \r\n"), "  a");
}

TEST(Text, SplitCSV) {
  using Strings = std::vector<std::string>;
  const std::pair<std::string, Strings> cases[] = {
      {"", {}},
      {",,, ,", {}},
      {"a", {"a"}},
      {" a , b ,,c ", {"a", "b", "c"}},
      {"b,a,b", {"b", "a", "b"}},               // order and duplicates kept
      {"Google,google", {"Google", "google"}},  // no case folding
      {"\xC2\xA0x\xC2\xA0,y", {"x", "y"}},      // Unicode white space trimmed
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitCSV(in), want) << in;
}

TEST(Text, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("inf", "infinity"));
  EXPECT_FALSE(EqualFoldASCII("[", "{"));                // only letters fold
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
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
