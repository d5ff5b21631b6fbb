/*
 * Checks the text functions on small inputs with their exact outputs, and stripHTML also against a
 * slower model. The model keeps a single in-tag flag and decodes one code point at a time, so the
 * span-copying version must give the same bytes on thousands of random strings.
 */
#include "internal/platform/html/text.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/platform/text/text.h"

namespace quarn::html {
namespace {

struct Case {
  std::string in, want;
};

TEST(HtmlText, StripTags) {
  // The second case depends on decoding order: "&amp;quot;" first becomes "&quot;", then a quote
  // mark. The last keeps "&lt;" and "&gt;", which stripTags does not decode.
  Case cases[] = {
      {"  <b>Tom</b> &amp;&nbsp;Jerry  ", "Tom & Jerry"},
      {"&amp;quot;", "\""},
      {"a < b", "a < b"},   // no closing bracket: nothing removed
      {"x<br\n/>y", "xy"},  // a tag may span lines
      {"&lt;i&gt; &#39;q&#39;", "&lt;i&gt; 'q'"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTags(c.in), c.want) << c.in;
}

TEST(HtmlText, StripHTML) {
  // In "1 > 0" the stray bracket goes but the spaces on both sides stay, hence two in the result.
  Case cases[] = {
      {" <a href=\"x\">link</a> text ", "link text"},
      {"before < never closed", "before"},
      {"&amp; stays", "&amp; stays"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"1 > 0", "1  0"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripHTML(c.in), c.want) << c.in;
}

// The rule stripHTML keeps, one code point at a time: '<' opens a tag, '>'
// closes it, both are dropped, text outside tags is kept, a byte that is
// not valid UTF-8 becomes U+FFFD.
std::string stripHTMLByRunes(std::string_view s) {
  std::string out;
  bool inTag = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t cp = text::DecodeRune(s, i, len);
    if (cp == '<') {
      inTag = true;
    } else if (cp == '>') {
      // Also reached outside a tag, so a stray '>' is dropped without changing the state.
      inTag = false;
    } else if (!inTag) {
      // A U+FFFD already in the input decodes to the same value but is three bytes long; length 1
      // marks an invalid byte.
      if (cp == text::kReplacementChar && len == 1) text::AppendRune(out, cp);
      else out.append(s.substr(i, len));
    }
    i += len;
  }
  return std::string(text::TrimSpace(out));
}

TEST(HtmlText, StripHTMLAgreesWithTheRuleOnRandomText) {
  const std::string_view pieces[] = {"<",        ">",        "<b>",  "</b>",         " ",     "\n", "plain words ",
                                     "\xC3\xA9", "\xE2\x82", "\xFF", "\xEF\xBF\xBD", "&amp;", "a",  "0123456789abcdef"};
  // The fixed seed repeats the same strings on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261220);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) in += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(stripHTML(in), stripHTMLByRunes(in)) << in;
  }
}

TEST(HtmlText, HtmlUnescape) {
  EXPECT_EQ(htmlUnescape("&amp;lt;"), "<");
  EXPECT_EQ(htmlUnescape(" &quot;a&quot; &gt; "), " \"a\" > ");
}

TEST(HtmlText, ExtractAttr) {
  // With no href=" present, the single-quoted form is found, but the value still runs to the first
  // double quote, past its own closing quote.
  EXPECT_EQ(extractAttr("<a href='x' class=\"y\">", "href"), "x' class=");
  // The search ignores name boundaries, so it matches inside data-href.
  EXPECT_EQ(extractAttr("<a data-href=\"d\" href=\"h\">", "href"), "d");
  EXPECT_EQ(extractAttr("<a href=\"open", "href"), "open");
  EXPECT_EQ(extractAttr("<a>", "href"), "");
}

TEST(HtmlText, ExtractImgSrc) {
  EXPECT_EQ(extractImgSrc("<source src=\"a.png\">"), "");
  // The search starts at "<img", which skips the earlier src.
  EXPECT_EQ(extractImgSrc("<p src=\"no\"><img alt=\"\" src=\"b.png\">"), "b.png");
}

}  // namespace
}  // namespace quarn::html
