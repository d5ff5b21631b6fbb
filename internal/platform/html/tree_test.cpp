/*
 * Parses small pages and compares what selectors, text and attributes give with what a browser
 * would build. Results are mostly compared as lists of id attributes, so one comparison covers
 * which elements matched, their order and duplicates. The later tests feed pages of a megabyte or
 * so that are costly to build, and check which of the two limits, if either, ended the parse.
 */
#include "internal/platform/html/tree.h"

#include <gtest/gtest.h>

namespace quarn::html {
namespace {

HTMLSelector sel(std::string_view css) {
  auto s = HTMLSelector::Compile(css);
  EXPECT_TRUE(s) << css << ": " << s.error().message();
  return std::move(*s);
}

// An element without an id becomes "?", so an unexpected match still shows up in the comparison.
std::vector<std::string> ids(const std::vector<HTMLNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.attr("id").value_or("?"));
  return out;
}

using Ids = std::vector<std::string>;

// The markup leans on repair: li2 closes li1, and the </div> after "second" closes d1 with li2
// still open. Both items therefore lie in d1, while d3 and the paragraphs lie outside it.
constexpr std::string_view kPage = R"(<html><body>
<div id=d1 class="x Nav"><section id=s1><article id=a1><h2><a id=l1 href="http://a">A</a></h2>
<div id=d2><span id=sp1 class="url  partner">u</span></div></article></section>
<li id=li1>item<li id=li2 class=x>second</div>
<h2><div id=d3><a id=l2 href=y>q</a><a id=l3>no href</a></div></h2>
<p id=p1>one<p id=p2>two
</body></html>)";

// In "div, .x", d1 matches both members but is listed once, and li2 matches by class alone.
// "div>a" leaves out l1, whose parent is an h2.
TEST(HTMLTree, SelectorsGiveDocumentOrderOnce) {
  auto doc = HTMLDocument::Parse(kPage);
  ASSERT_TRUE(doc);
  auto root = doc->root();
  struct Case {
    std::string_view css;
    Ids want;
  } cases[] = {
      {"section article", {"a1"}},
      // A group gives its matches in document order, an element matching
      // two members once.
      {"article, li, div", {"d1", "a1", "d2", "li1", "li2", "d3"}},
      {"div, .x", {"d1", "d2", "li2", "d3"}},
      {"span.url.partner", {"sp1"}},
      {"span[class*='url'][class*='partner']", {"sp1"}},
      {"a[href]", {"l1", "l2"}},
      {"div>a", {"l2", "l3"}},
      {"div >a", {"l2", "l3"}},
      {"p", {"p1", "p2"}},
      {"span.tooltip", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(root.select(sel(c.css))), c.want) << c.css;
}

TEST(HTMLTree, ScopedQueriesSeeAncestorsOutsideButNotSelf) {
  auto doc = HTMLDocument::Parse(kPage);
  ASSERT_TRUE(doc);
  auto divs = doc->root().select(sel("div"));
  // Stops the test on a mismatch, because the indexes below rely on 0, 1 and 2 being d1, d2 and
  // d3.
  ASSERT_EQ(ids(divs), (Ids{"d1", "d2", "d3"}));
  // d1 is a div but is not inside itself.
  EXPECT_EQ(ids(divs[0].select(sel("div"))), (Ids{"d2"}));
  // The h2 of "h2 a" encloses d3 rather than lying inside it.
  auto link = divs[2].first(sel("h2 a"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->attr("id"), "l2");
  EXPECT_FALSE(divs[1].first(sel("a")));
  EXPECT_TRUE(divs[0].contains(sel("span.url.partner")));
  EXPECT_FALSE(divs[2].contains(sel("span")));
  EXPECT_EQ(divs[0].attr("class"), "x Nav");
  EXPECT_EQ(divs[0].attr("missing"), std::nullopt);
  EXPECT_EQ(divs[0].tag(), "div");
}

TEST(HTMLTree, TextIsDecodedConcatenatedAndBounded) {
  auto doc = HTMLDocument::Parse(
      "<div id=t> A &amp; <b>B</b><!-- hidden -->&eacute;&#x41;\xff <i>end</i></div>"
      "<div id=u title='a &quot;q&quot;'>\xc3\xa9\xc3\xa9\xc3\xa9</div>");
  ASSERT_TRUE(doc);
  auto divs = doc->root().select(sel("div"));
  ASSERT_EQ(divs.size(), 2u);
  // The literal is split after \xa9 because a hex escape takes in every hex digit that follows,
  // and "A" is one. The lone \xff byte reads as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(divs[0].text(),
            " A & B\xc3\xa9"
            "A\xef\xbf\xbd end");
  EXPECT_EQ(divs[1].attr("title"), "a \"q\"");
  // A limit inside a two-byte character cuts before it.
  EXPECT_EQ(divs[1].text(3), "\xc3\xa9");
  // The text is three characters of two bytes each, so 4 falls on a boundary and keeps two whole
  // ones.
  EXPECT_EQ(divs[1].text(4), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(divs[1].text(0), "");
}

TEST(HTMLTree, RepairsMarkupAsBrowsersDo) {
  auto doc =
      HTMLDocument::Parse("<ul><li>a<li>b</ul><p>x<div>y</div><table><tr><td>c<a href=z>d</table><b><i>e</b>f</i>");
  ASSERT_TRUE(doc);
  auto root = doc->root();
  // Unclosed items end at the next item; a div closes the open paragraph.
  EXPECT_EQ(root.select(sel("ul li")).size(), 2u);
  EXPECT_EQ(root.select(sel("p div")).size(), 0u);
  // The link is still open when </table> arrives, yet it stays inside its cell.
  EXPECT_EQ(root.select(sel("td a")).size(), 1u);
  auto is = root.select(sel("i"));
  ASSERT_EQ(is.size(), 2u);  // misnested formatting is reopened
  EXPECT_EQ(is[0].text(), "e");
  EXPECT_EQ(is[1].text(), "f");
}

// Each selector lacks an operand: nothing at all, a combinator or comma at an end, or two in a
// row. The message must quote the text as passed in, not its normalised form.
TEST(HTMLTree, InvalidSelectorsFail) {
  for (std::string_view css : {"", "   ", "a >", "> a", "a, , b", "a,", "a > > b", "a + ~ b"}) {
    auto s = HTMLSelector::Compile(css);
    ASSERT_FALSE(s) << css;
    EXPECT_EQ(s.error().message(), "invalid CSS selector \"" + std::string(css) + "\"");
  }
}

// Combinators and commas stay untouched inside quotes, brackets and parentheses, and so does a ">"
// escaped by a backslash.
TEST(HTMLTree, NormalizeSelector) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"a>b", "a > b"},
      {"  a \t\n b  ", "a b"},
      {"a,b ,  c", "a, b, c"},
      {"a+b~c", "a + b ~ c"},
      {"a[title='x>y, z']>b", "a[title='x>y, z'] > b"},
      {"li:nth-child(2n+1)", "li:nth-child(2n+1)"},
      {"a\\>b", "a\\>b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSelector(c.in), c.want) << c.in;
}

// Without the depth bound, the tree builder takes minutes over these pages.
TEST(HTMLTree, HostileNestingIsBounded) {
  struct Case {
    std::string name, unit;
    int count;
    bool cut;
  } cases[] = {
      {"nested divs", "<div class=a>", 100000, true},
      {"nested formatting", "<b>", 200000, true},
      {"nested svg", "<svg>", 100000, true},
      {"flat paragraphs", "<p>x", 100000, false},
      {"unclosed links", "<a href=http://x>", 100000, false},
  };
  // The flat pages repeat their tag as often, but each new <p> or <a> closes the one before, so
  // the depth stays small and nothing is cut.
  for (const auto& c : cases) {
    std::string page;
    for (int i = 0; i < c.count; ++i) page += c.unit;
    // A cut page never reaches this link: 512 divs of 13 bytes take under 7 KB of a 1.3 MB page.
    // The number of links found is therefore not checked.
    page += "<a href='http://end'>end</a>";
    auto doc = HTMLDocument::Parse(page);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->cutAtDepth(), c.cut) << c.name;
    auto links = doc->root().select(sel("div a, b a, a[href]"));
    for (const auto& l : links) (void)l.text(100);
    EXPECT_LE(doc->root().text(10).size(), 10u) << c.name;
  }
}

// Text split by tags the tree builder drops is appended to one node piece
// by piece; without the storage bound a megabyte of it takes gigabytes and
// a minute. A large page of ordinary markup stays whole.
TEST(HTMLTree, TextSplitByStrayTagsIsBounded) {
  struct Case {
    std::string name, prefix, unit;
    bool cut;
  } cases[] = {
      {"stray end tags", "<body>", "x</zz>", true},
      {"stray end tags in a table", "<body><table>", "x</zz>", true},
      {"repeated html tags", "<body>", "x<html>", true},
      {"ordinary paragraphs", "<body>", "<p class=r><a href='http://a/'>x</a> text</p>", false},
  };
  for (const auto& c : cases) {
    // With one byte of text per six-byte unit, copying the whole text for each piece adds up to 1
    // + 2 + ... + n bytes, which passes 32 MiB at about 8,200 pieces of some 175,000.
    std::string page = c.prefix;
    while (page.size() < (std::size_t{1} << 20)) page += c.unit;
    auto doc = HTMLDocument::Parse(page);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->cutAtTextLimit(), c.cut) << c.name;
    EXPECT_FALSE(doc->cutAtDepth()) << c.name;
    EXPECT_LE(doc->root().text(10).size(), 10u) << c.name;
  }
}

TEST(HTMLTree, EmptyAndBinaryInputParse) {
  std::string noise;
  // 7919 is odd, so the low byte runs through all 256 values every 256 steps, NUL and "<"
  // included.
  for (unsigned i = 0; i < 70000; ++i) noise += static_cast<char>((i * 7919u) & 0xFFu);
  // The explicit length 3 keeps the NUL bytes, at which a plain C string would end.
  for (const std::string& page : {std::string(), std::string("\0\0<", 3), noise}) {
    auto doc = HTMLDocument::Parse(page);
    ASSERT_TRUE(doc);
    (void)doc->root().select(sel("article, li, div"));
    EXPECT_GE(doc->nodeCount(), 4u);  // document, html, head, body
  }
}

}  // namespace
}  // namespace quarn::html
