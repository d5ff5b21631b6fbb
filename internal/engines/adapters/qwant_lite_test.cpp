/*
 * Compares the two ways of reading a lite page: parseQwantLite, which can do without the full
 * element tree when the markup needs no repair, and parseQwantLiteFullTree, which builds it each
 * time. Both must give the same rows in the same order, or the same error. The full-tree reader
 * serves as the reference, so the test checks agreement rather than particular rows. Pages come
 * from one fixture and from random sequences of fragments that include broken markup.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/engines/adapters/qwant.h"
#include "internal/platform/html/plain_tree.h"

namespace quarn::engines::adapters {
namespace {

// Flattens the rows, or the error, into lines that compare and print easily. An error becomes a
// single line starting with "error: ", so two failures with different messages count as a
// difference. A missing address shows as "<absent>", apart from an empty one.
std::vector<std::string> rowLines(const Result<std::vector<contracts::MainResult>>& rows) {
  if (!rows) return {"error: " + rows.error().message()};
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(r.Title + " | " + r.Content + " | " + r.URL.value_or("<absent>"));
  return out;
}

// Lite pages put together from result articles, advertisements, link lists
// and page furniture, some of them broken, read both ways.
TEST(QwantLite, PlainTreeGivesTheRowsOfTheFullTree) {
  // clang-format off
  const std::string_view pieces[] = {
      "<article class=\"result\"><h2><a href=\"https://a.example/p\">A &amp; a</a></h2>"
      "<span class=\"url partner\"> https://a.example/p </span><p class=\"desc\">Snippet <b>A</b></p></article>",
      "<article><span class=\"tooltip\">Ad</span><h2><a href=\"https://ad.example/\">Ad</a></h2>"
      "<span class=\"url partner\">https://ad.example/</span></article>",
      "<article><h2><a href=\"https://b.example/\">B</a></h2><span class=\"result-url partner-x\">https://b.example/"
      "</span></article>",
      "<article><h2><a href=\"https://v.example/\">Video</a></h2><p>found later</p></article>",
      "<article><a href=\"https://c.example/\">no heading</a><span class=\"URL PARTNER\">https://c.example/</span>"
      "</article>",
      "<section>", "</section>", "<section class=\"results\">",
      "<ul class=\"more\">", "</ul>",
      "<li><a href=\"https://l.example/1\">List one</a><span> from a span </span></li>",
      "<li><a href=\" https://l.example/2 \">Two <b>b</b></a><p>para</p></li>",
      "<li><a href=\"/relative\">Relative</a></li>", "<li><a href=\"https://www.qwant.com/x\">Own</a></li>",
      "<li><a href=\"https://doubleclick.net/c\">Click</a></li>", "<li><a href=\"https://p.example/\">Privacy</a></li>",
      "<li><a>no href</a></li>", "<li><a href=\"https://e.example/\">  </a></li>",
      "<div class=\"navbar\"><a href=\"https://n.example/\">Nav</a></div>",
      "<div class=\"site-Footer\"><a href=\"https://f.example/\">Footer</a></div>",
      "<div class=\"canvas\"><a href=\"https://canvas.example/\">Canvas &#39;x&#39;</a><p>canvas text</p></div>",
      "<div>", "</div>", "<p>", "</p>", "<h2>", "</h2>", "<a href=\"https://x.example/\">", "</a>", "<br>",
      "<!DOCTYPE html>", "<!doctype HTML >", "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">",
      "<span class=\"Url Partner\">https://d.example/</span>", "<html lang=\"en\"><head><title>q - Lite</title><style>.a>b{}</style></head><body>",
      "</body></html>", "<!-- <article> -->", "caf\xC3\xA9 \xE6\x9D\xB1 ", "text &nbsp; ", "&copy;", "\n  ",
      "<li>", "<table><tr><td>",
      "<header><form action=\"/\" method=\"get\"><label for=\"q\">Search</label><input type=\"text\" name=\"q\" "
      "value=\"rust &amp; traits\"><button type=\"submit\">Search</button></form></header>",
      "<form action=\"/\">", "</form>", "<button>", "<button type=\"submit\">Go</button>", "</button>",
      "<label>Query <input name=\"q\"></label>", "<input type=\"hidden\" name=\"l\" value=\"en\">",
      "<select name=\"l\"><option>en</option></select>",
      // Class values with references, a second class attribute, a class
      // without a value, end tags with space or capitals.
      "<article><h2><a href=\"https://r.example/\">Ref</a></h2><span class=\"url&#32;partner\" class=\"x\">"
      "https://r.example/</span></article>",
      "<article><span class=\"tool&#x74;ip\">Ad</span><h2><a href=\"https://t.example/\">T</a></h2>"
      "<span CLASS=url class=\"partner\">https://t.example/</span></article>",
      "<li><span class>empty</span><a href=\"https://s.example/\">S</a></li >", "</div >", "</SPAN>", "</p\n>",
  };
  // clang-format on
  // The fixture has the shape of a real page, search form included, and
  // needs no repair.
  const std::string fixture = readTestdata("qwant/lite.html");
  // Without this check the fixture could end up in the full tree both times, and the comparison
  // after it would set that reader against itself.
  EXPECT_TRUE(html::PlainTree::Parse(fixture));
  EXPECT_EQ(rowLines(parseQwantLite(fixture)), rowLines(parseQwantLiteFullTree(fixture)));
  // The fixed seed makes every run build the same pages, so a failure can be repeated.
  std::mt19937 rng(1220);
  int plain = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    // Between 0 and 29 pieces, repeats allowed; a round with 0 tests the empty page. Many opening
    // tags are drawn separately from their end tags, so elements may stay open or close twice.
    for (int k = static_cast<int>(rng() % 30); k > 0; --k) page += pieces[rng() % std::size(pieces)];
    if (html::PlainTree::Parse(page)) ++plain;
    // Stops at the first page on which the readers differ and prints its markup, which is enough
    // to reproduce the case.
    ASSERT_EQ(rowLines(parseQwantLite(page)), rowLines(parseQwantLiteFullTree(page))) << page;
  }
  // More than 300 of the 3000 pages, one in ten, must parse as a plain tree; if nearly all needed
  // repair, the rounds would hardly exercise the short way.
  EXPECT_GT(plain, 300);
}

}  // namespace
}  // namespace quarn::engines::adapters
