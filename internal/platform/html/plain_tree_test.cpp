#include "internal/platform/html/plain_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/platform/html/tree.h"

namespace quarn::html {
namespace {

// Every element of a page in document order as one line each: name,
// element count inside, class and href (decoded, or "-"), text.
std::vector<std::string> plainLines(const PlainTree& t) {
  std::vector<std::string> out;
  for (PlainTree::Index i = 1; i < t.size(); ++i) {
    out.push_back(std::string(t.name(i)) + " " + std::to_string(t.last(i) - i) + " " +
                  t.attr(i, "class").value_or("-") + " " + t.attr(i, "href").value_or("-") + " [" + t.text(i, 1000) +
                  "]");
  }
  return out;
}

bool frameOrDeclaration(const std::string& tag) {
  return tag == "html" || tag == "head" || tag == "body" || tag.starts_with("!");
}

// The same from the full tree, without its html, head and body elements
// (nor the doctype, which its queries also give).
std::vector<std::string> fullLines(std::string_view page) {
  auto doc = HTMLDocument::Parse(page);
  auto all = HTMLSelector::Compile("*");
  if (!doc || !all) return {"no tree"};
  std::vector<std::string> out;
  for (const HTMLNode& n : doc->root().select(*all)) {
    std::string tag = n.tag();
    if (frameOrDeclaration(tag)) continue;
    std::size_t inside = 0;
    for (const HTMLNode& d : n.select(*all)) {
      if (!frameOrDeclaration(d.tag())) ++inside;
    }
    out.push_back(tag + " " + std::to_string(inside) + " " + n.attr("class").value_or("-") + " " +
                  n.attr("href").value_or("-") + " [" + n.text(1000) + "]");
  }
  return out;
}

TEST(PlainTree, ReadsPlainMarkupAsTheFullTreeDoes) {
  // clang-format off
  const std::string_view pieces[] = {
      "<!DOCTYPE html>", "<html lang=en>", "<head>", "</head>", "<body class=\"b\">", "</body>", "</html>",
      "<title>T &amp; t</title>", "<meta charset=\"utf-8\">", "<style>.a>b{x:'<p>'}</style>",
      "<script>if(a<b)x=\"</div>\";</script>", "<script>var s='</scr'+'ipt>';</SCRIPT >", "<!-- c <p> -->",
      "<?pi x?>", "<section>", "</section>", "<article class=\"result\">", "</article>", "<div>", "<div class=nav>",
      "<DIV CLASS='Footer x'>", "</div>", "</DIV>", "<h2>", "</h2>", "<h3>", "</h3>", "<p>", "<p class=\"desc\">",
      "</p>", "<ul>", "</ul>", "<li>", "</li>", "<a href=\"https://a.example/?x=1&amp;y=2\">", "<a href=/rel>",
      "<a>", "</a>", "<span class=\"url partner\">", "<span class=\"tooltip\">", "<span class=\"URL Partner\">",
      "<span class=\"result-url\tpartner-link\">", "<span>", "</span>", "<b>", "</b>", "<em>", "</em>",
      "<br>", "<br/>", "<img src=x alt=\"\">", "<input disabled type=text>", "</img>", "<div/>", "<dl>", "<dd>",
      "</dd>", "<object>", "</object>", "<custom-el x>", "</custom-el>", "text ", "caf\xC3\xA9 ", "\xE6\x9D\xB1 ",
      "a < b ", "x > y ", "&amp; ", "&lt;&gt; ", "&quot;&apos; ", "&nbsp;", "&#39;", "&#x41;&#X42;", "&copy; ",
      "&amp ", "&#0;", "& ", "\n", "  ", "\t", "<table><tr><td>", "<pre>", "<textarea>", "<select><option>",
      "<form>", "<form action=\"/\" method=get class=search>", "</form>", "<FORM>", "</Form>", "<button>",
      "<button type=\"submit\" class=go>", "</button>", "<label for=q>", "</label>",
      "<input type=\"text\" name=\"q\" value=\"a &amp; b\">", "<input type=hidden name=l value=en/>", "</input>",
      "<hr>", "<link rel=icon href=\"/f.ico\">",
      "<nobr>", "<svg>", "\r\n", "<!-->", "</br>", "</ p>", "<a href=\"x\"class=y>", "<a title=\"a>b\">",
      "</div >", "</span\t>", "<p class=\"a&amp;b\" class=c>", "<span class>",
  };
  // Elements as opening and closing tags, nested at random around pieces.
  const std::pair<std::string_view, std::string_view> elements[] = {
      {"<section>", "</section>"}, {"<article class=\"r\">", "</article>"}, {"<div class='x nav'>", "</div>"},
      {"<h2>", "</h2>"}, {"<p>", "</p>"}, {"<ul>", "</ul>"}, {"<li>", "</li>"}, {"<a href=\"https://h/\">", "</a>"},
      {"<span class=\"url partner\">", "</span>"}, {"<b>", "</b>"}, {"<dl><dt>", "</dt></dl>"},
      {"<object>", "</object>"}, {"<main>", "</main>"}, {"<Span>", "</SPAN>"}, {"<form action=\"/\">", "</form>"},
      {"<button type=submit>", "</button>"}, {"<label>", "</label>"}, {"<header>", "</header>"}};
  // clang-format on
  std::mt19937 rng(20261220);
  auto nested = [&](auto& self, int depth) -> std::string {
    std::string out;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      if (depth > 0 && rng() % 2) {
        const auto& [open, close] = elements[rng() % std::size(elements)];
        out += std::string(open) + self(self, depth - 1) + (rng() % 12 ? std::string(close) : "");
      } else {
        out += pieces[rng() % std::size(pieces)];
      }
    }
    return out;
  };
  int plain = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string page;
    if (round % 2) {
      page = nested(nested, 6);
    } else {
      for (int k = static_cast<int>(rng() % 24); k > 0; --k) page += pieces[rng() % std::size(pieces)];
    }
    auto tree = PlainTree::Parse(page);
    if (!tree) continue;
    ++plain;
    ASSERT_EQ(plainLines(*tree), fullLines(page)) << page;
  }
  // Enough of the pages are plain for the comparison to mean something.
  EXPECT_GT(plain, 1000);
}

TEST(PlainTree, RefusesMarkupThatNeedsRepairOrAnotherMode) {
  const std::string_view refused[] = {
      "<div><span></div>",                        // end tag of an element that is not the last opened
      "<p>a<div>b</div>",                         // a block start closes the paragraph
      "<ul><li>a<li>b</ul>",                      // a list item closes the one before
      "<a href=x>a<a href=y>b</a>",               // nested links are taken apart
      "<h2>a<h3>b</h3></h2>",                     // a heading closes the one before
      "<table><tr><td>x</table>",                 // tables move their stray content
      "<form><div><form>x</form></div></form>",   // a form inside an open form is dropped
      "<p>a<form></form></p>",                    // a form closes the paragraph
      "<form><div></form></div>",                 // a form end tag leaves what it holds open
      "<button>a<button>b</button></button>",     // a button closes the open one
      "<form><select><option>a</select></form>",  // options are read in a mode of their own
      "<pre>\nx</pre>",                           // a leading newline is dropped
      "<textarea><b></textarea>",                 // read as text
      "<p>&copy;</p>",                            // a reference outside the common ones
      "<p>&amp</p>",                              // one without its semicolon
      "<p>&#128;</p>",                            // a numeric one that is read as another character
      "<p title=\"a\"x=\"b\">",                   // attributes run together
      "<p title=a\"b>",                           // a quote inside a bare value
      "<p",                                       // a tag the page ends in
      "<!-->",                                    // a comment closed at once
      "<script><!--<script></script>",            // script text in its escaped state
      "</ p>",                                    // an end tag without a name
      "a\rb",                                     // carriage returns are rewritten
      std::string_view("a\0b", 3),                // NUL is dropped
      "caf\xE9",                                  // invalid UTF-8
  };
  for (std::string_view page : refused) EXPECT_FALSE(PlainTree::Parse(page)) << page;
  std::string deep;
  for (std::size_t i = 0; i <= kMaxPlainDepth; ++i) deep += "<div>";
  EXPECT_FALSE(PlainTree::Parse(deep));
  EXPECT_TRUE(PlainTree::Parse(deep.substr(5)));
}

// The search form at the top of a result page, read in the one pass.
TEST(PlainTree, ReadsASearchForm) {
  const std::string_view pages[] = {
      "<!DOCTYPE html><html><head><title>q</title></head><body><header><form action=\"/\" method=\"get\">"
      "<label for=\"q\">Search</label><input type=\"text\" id=\"q\" name=\"q\" value=\"rust &amp; traits\">"
      "<input type=\"hidden\" name=\"l\" value=\"en\"><button type=\"submit\">Go</button></form></header>"
      "<p>after</p></body></html>",
      "<p>a</p><form><p><label>Query <input name=q></label><button>Go</button></p></form><form><hr></form>",
      "<button><form><input></form></button><p>a<button>b</button></p>",
  };
  for (std::string_view page : pages) {
    auto tree = PlainTree::Parse(page);
    ASSERT_TRUE(tree) << page;
    EXPECT_EQ(plainLines(*tree), fullLines(page)) << page;
  }
}

}  // namespace
}  // namespace quarn::html
