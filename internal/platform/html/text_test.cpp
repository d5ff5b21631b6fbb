#include "internal/platform/html/text.h"

#include <gtest/gtest.h>

namespace quarn::html {
namespace {

struct Case {
  std::string in, want;
};

TEST(HtmlText, StripTags) {
  Case cases[] = {
      {"  <b>Tom</b> &amp;&nbsp;Jerry  ", "Tom & Jerry"},
      {"&amp;quot;", "\""},
      {"a < b", "a < b"},            // no closing bracket: nothing removed
      {"x<br\n/>y", "xy"},           // a tag may span lines
      {"&lt;i&gt; &#39;q&#39;", "&lt;i&gt; 'q'"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTags(c.in), c.want) << c.in;
}

TEST(HtmlText, StripHTML) {
  Case cases[] = {
      {" <a href=\"x\">link</a> text ", "link text"},
      {"before < never closed", "before"},
      {"&amp; stays", "&amp; stays"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"1 > 0", "1  0"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripHTML(c.in), c.want) << c.in;
}

TEST(HtmlText, HtmlUnescape) {
  EXPECT_EQ(htmlUnescape("&amp;lt;"), "<");
  EXPECT_EQ(htmlUnescape(" &quot;a&quot; &gt; "), " \"a\" > ");
}

TEST(HtmlText, ExtractAttr) {
  EXPECT_EQ(extractAttr("<a href='x' class=\"y\">", "href"), "x' class=");
  EXPECT_EQ(extractAttr("<a data-href=\"d\" href=\"h\">", "href"), "d");
  EXPECT_EQ(extractAttr("<a href=\"open", "href"), "open");
  EXPECT_EQ(extractAttr("<a>", "href"), "");
}

TEST(HtmlText, ExtractImgSrc) {
  EXPECT_EQ(extractImgSrc("<source src=\"a.png\">"), "");
  EXPECT_EQ(extractImgSrc("<p src=\"no\"><img alt=\"\" src=\"b.png\">"), "b.png");
}

}  // namespace
}  // namespace quarn::html
