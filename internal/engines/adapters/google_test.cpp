/*
 * Checks the Google engine at two levels: the pure parsing and mapping functions on literal or
 * fixture pages, then the whole engine against a local fake server. The classic parser is also
 * compared with a slow reference reading built on plain RE2 searches, over pages damaged at random
 * from a fixed seed. The engine tests share a fixture that points the engine at the fake server; a
 * test sets a route, runs a search and inspects the response or the recorded request. They also
 * pin the order of decisions: classic patterns first, today's page shapes next, and block-page
 * marks when neither gives a row.
 */
#include "internal/engines/adapters/google.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/html/text.h"
#include "internal/engines/adapters/google_organic.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

FakeResponse html(std::string body, int status = 200) {
  return FakeResponse::Text(status, std::move(body), "text/html; charset=UTF-8");
}

// Builds one classic result block. The target goes in unescaped, so percent signs in it reach the
// parser as escapes, and the "&amp;sa=U" after it ends the address, because the link pattern stops
// at the first '&' or quote.
std::string block(std::string_view target, std::string_view title) {
  return "<div class=\"MjjYud\"><div class=\"g\"><a href=\"/url?q=" + std::string(target) +
         "&amp;sa=U\"><span class=\"qrStP\">" + std::string(title) + "</span></a></div></div>\n";
}

TEST(GoogleParse, FixturePage) {
  std::string page = readTestdata("google/results.html");
  ASSERT_FALSE(page.empty());
  auto rows = parseGoogleResults(page, "rust borrow");
  // Six blocks: the second has no result link, the fourth and fifth lead to
  // ftp and to a path within the site; each still uses up its rank.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0].URL, "https://doc.rust-lang.example/book/ch04-02-references.html?hl=en");
  EXPECT_EQ(rows[0].Title, "References & Borrowing");
  // The snippet divs sit inside the block's nested markup.
  EXPECT_EQ(rows[0].Content, "A reference is like a pointer 'borrowed' Rules \"checked\" at compile time.");
  // With six blocks, block i scores 6 - i. The rows come from blocks 0, 2 and 5, hence 6, 4 and 1.
  EXPECT_EQ(rows[0].Score, 6);
  // The address is kept in its decoded form, so a non-ASCII character and a space stand in it as
  // they are.
  EXPECT_EQ(*rows[1].URL, "https://blog.example/\u2713 ownership");
  EXPECT_EQ(rows[1].Title, "Ownership, explained");
  EXPECT_EQ(rows[1].Content, "");
  EXPECT_EQ(rows[1].Score, 4);
  EXPECT_EQ(*rows[2].URL, "https://forum.example/t/42");
  // This block yields no title of its own, so the query passed above takes its place.
  EXPECT_EQ(rows[2].Title, "rust borrow");
  EXPECT_EQ(rows[2].Content, "Last block, runs to the end of the page");
  EXPECT_EQ(rows[2].Score, 1);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Engine, "google");
    EXPECT_EQ(r.Category, "general");
    EXPECT_EQ(r.Template, "default.html");
    EXPECT_EQ(r.Engines.items(), std::vector<std::string>{"google"});
    EXPECT_FALSE(r.Pubdate.has_value());
  }

  EXPECT_EQ(extractGoogleSuggestions(page),
            (std::vector<std::string>{"rust borrow checker", "rust lifetimes", "mutable & shared"}));
}

// Three blocks score 3, 2 and 1, and the 2 is lost with the middle block, whose link is not a
// "/url?q=" one. That block also shows that the class is found in the middle of a longer attribute
// value.
TEST(GoogleParse, ScoresCountSkippedBlocks) {
  std::string page = block("https://a.example/", "A") +
                     "<div class=\"x MjjYud y\"><a href=\"/search?q=other\">no result link</a></div>\n" +
                     block("https://c.example/", "C");
  auto rows = parseGoogleResults(page, "q");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Score, 3);
  EXPECT_EQ(rows[1].Score, 1);
  EXPECT_EQ(*rows[1].URL, "https://c.example/");
}

// The scheme is checked after decoding, so "%2Fpath" is refused just like "/path", while an
// address with a malformed escape is kept undecoded. A title span that holds nothing but "&nbsp;"
// still counts as a title and comes out empty; the query steps in when no title element matches at
// all. The doubly escaped "&amp;quot;" must end as a plain quote. An href on a tag other than a
// link gives no row.
TEST(GoogleParse, TargetsAndTitles) {
  struct Case {
    std::string name, page, url, title;  // url "" = no row
  } cases[] = {
      {"malformed escape kept", block("https://a.example/%zz", "T"), "https://a.example/%zz", "T"},
      {"plus is a space", block("https://a.example/a+b", "T"), "https://a.example/a b", "T"},
      {"path target", block("/path", "T"), "", ""},
      {"encoded path target", block("%2Fpath", "T"), "", ""},
      {"ftp target", block("ftp://a.example/", "T"), "", ""},
      {"empty title span", block("https://a.example/", "&nbsp;"), "https://a.example/", ""},
      {"entities in title", block("https://a.example/", " a &amp;quot;b&amp;quot; &#39;c&#39; "), "https://a.example/",
       "a \"b\" 'c'"},
      {"bare link titled with the query", "<div class=\"MjjYud\"><a href=\"/url?q=https://a.example/\">x</a></div>",
       "https://a.example/", "q"},
      {"link attribute not first",
       "<div class=\"MjjYud\"><a\nclass=\"l\" href=\"/url?q=https://a.example/&x=1\">x</a></div>", "https://a.example/",
       "q"},
      {"no link tag", "<div class=\"MjjYud\"><div href=\"/url?q=https://a.example/\">x</div></div>", "", ""},
  };
  for (const auto& c : cases) {
    auto rows = parseGoogleResults(c.page, "q");
    if (c.url.empty()) {
      EXPECT_TRUE(rows.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(*rows[0].URL, c.url) << c.name;
    EXPECT_EQ(rows[0].Title, c.title) << c.name;
  }
}

TEST(GoogleParse, NoBlocksAndHostilePages) {
  EXPECT_TRUE(parseGoogleResults("", "q").empty());
  EXPECT_TRUE(parseGoogleResults("<html><body>Our systems have detected unusual traffic</body></html>", "q").empty());

  // One mebibyte of bytes that look random but are the same in every run: each is bits 13 to 20 of
  // the index times a constant, so index 0 gives 0 and index 1 gives 187. Zero bytes and invalid
  // UTF-8 both occur, and neither parser may throw on them.
  std::string noise(1 << 20, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  EXPECT_NO_THROW(parseGoogleResults(noise, "q"));
  EXPECT_NO_THROW(extractGoogleSuggestions(noise));

  // Deep nesting, unclosed tags and attributes that never end.
  std::string deep;
  // Each piece is 40 bytes, so the page is 4,000,000 bytes long and still must give every row: the
  // parser itself does not stop at 131072 bytes, and the engine tests below check that limit. A
  // block ends where the next "<div" begins, which leaves "http" as its target. That passes the
  // scheme check, which looks at these four letters and nothing more.
  for (int i = 0; i < 100000; ++i) deep += "<div class=\"MjjYud\"><a href=\"/url?q=http";
  auto rows = parseGoogleResults(deep, "q");
  ASSERT_EQ(rows.size(), 100000u);
  EXPECT_EQ(*rows[0].URL, "http");
  // The href value runs to the end of the page without a closing quote. It still counts as a link,
  // and as no title element follows, the query becomes the title.
  std::string open = "<div class=\"MjjYud\"><a href=\"/url?q=https://a.example/" + std::string(1 << 20, 'x');
  rows = parseGoogleResults(open, "q");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "q");
}

TEST(GoogleParse, InvalidUTF8ReadsAsCharacters) {
  // A title cut in the middle of a character (as at the page limit) still
  // matches, and comes out as valid UTF-8.
  auto rows = parseGoogleResults(block("https://a.example/", "caf\xC3"), "q");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title, "caf\uFFFD");
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, the 'a' would become part of the escape.
  auto sugg = extractGoogleSuggestions(
      "<div class=\"ouy7Mc\"><a>\xFF"
      "a</a></div>");
  EXPECT_EQ(sugg, std::vector<std::string>{"\uFFFD"
                                           "a"});
}

TEST(GoogleParse, Snippets) {
  EXPECT_EQ(extractGoogleSnippet(""), "");
  // The middle div is passed over because its value is 2. The third matches although other
  // attributes stand on both sides of the key, and its inner tags are stripped before the texts
  // are joined.
  EXPECT_EQ(extractGoogleSnippet("<div data-sncf=\"1\">one</div><div data-sncf=\"2\">no</div>"
                                 "<div class=\"s\" data-sncf=\"1\" x>two <b>b</b></div>"),
            "one two b");
  // The text of a snippet ends at the line's first closing div.
  EXPECT_EQ(extractGoogleSnippet("<div data-sncf=\"1\">a\nb</div>"), "");
}

TEST(GoogleParse, Suggestions) {
  // Suggestions inside one pattern match swallow what lies between.
  std::string page =
      "<div class=\"ouy7Mc\"><span>x</span>\n<a href=\"/s\">first</a></div>"
      "<div class=\"ouy7Mc\"><a><b>nested</b></a></div><div class=\"ouy7Mc\"><a>after nested</a></div>"
      "<div class=\"ouy7Mc\"><a>first</a></div>";
  // The second div's link is followed by a tag instead of text, so the match that starts there
  // runs on to the next link with plain text, "after nested", and uses up the third div as well.
  // The last div gives "first" again, which is dropped as a repeat.
  EXPECT_EQ(extractGoogleSuggestions(page), (std::vector<std::string>{"first", "after nested"}));
}

// The page read the plain way: every pattern searched for with the
// expression alone, left to right.
struct ReferenceRow {
  std::string url, title, content;
  double score;
  // Lets whole vectors of rows be compared in one assertion. Exact equality of the scores is sound
  // because they are whole numbers converted to double.
  friend bool operator==(const ReferenceRow&, const ReferenceRow&) = default;
};

// In Latin-1 mode one byte is one character. In RE2's default UTF-8 mode a class such as [^<] does
// not match a stray byte like 0xC3, and titles holding one would be missed.
RE2::Options latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// Collects group 0 (the whole match) or group 1 of successive matches that do not overlap, each
// search resuming where the last match ended. A pattern must consume at least one byte, or the
// position would stop advancing; the ones used here start with a literal tag. The pieces point
// into the text, so the text must outlive them.
std::vector<re2::StringPiece> allMatches(const RE2& re, re2::StringPiece text, int group) {
  std::vector<re2::StringPiece> out;
  re2::StringPiece m[2];
  for (std::size_t pos = 0; pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2);) {
    out.push_back(m[group]);
    pos = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
  }
  return out;
}

// Follows the rules of parseGoogleResults in their plainest form: find the opening tags, cut the
// page between them, then search each block separately. It is the yardstick for the real parser,
// so a deliberate change to the patterns or the fallback order there has to be made here too.
std::vector<ReferenceRow> referenceRows(std::string_view page, std::string_view query) {
  static const RE2 open(R"re(<div[^>]*class="[^"]*MjjYud[^"]*"[^>]*>)re", latin1Options());
  static const RE2 link(R"re(<a[^>]+href="(/url\?q=[^"&]+))re", latin1Options());
  static const RE2 span(R"re(<span[^>]*class="[^"]*qrStP[^"]*"[^>]*>([^<]+)</span>)re", latin1Options());
  static const RE2 role(R"re(<a[^>]+role="link"[^>]*>([^<]+)<)re", latin1Options());
  static const RE2 snippet(R"re(<div[^>]+data-sncf="1"[^>]*>(.*?)</div>)re", latin1Options());
  re2::StringPiece text(page.data(), page.size());
  auto opens = allMatches(open, text, 0);
  std::vector<ReferenceRow> rows;
  for (std::size_t i = 0; i < opens.size(); ++i) {
    // The matches point into the page itself, so the end of one opening tag and the start of the
    // next give the block's bounds directly. The last block runs to the end of the page.
    const char* from = opens[i].data() + opens[i].size();
    const char* to = i + 1 < opens.size() ? opens[i + 1].data() : page.data() + page.size();
    re2::StringPiece block(from, static_cast<std::size_t>(to - from));
    re2::StringPiece g[2];
    if (!link.Match(block, 0, block.size(), RE2::UNANCHORED, g, 2)) continue;
    // Seven is the length of "/url?q=", which the group includes.
    std::string raw(g[1].data() + 7, g[1].size() - 7);
    auto decoded = url::QueryUnescape(raw);
    std::string target = decoded ? *decoded : raw;
    // Comparing at most four characters makes a shorter target simply unequal, without a separate
    // length check.
    if (target.compare(0, 4, "http") != 0) continue;
    std::string title(query);
    // The order matters: the role="link" text is tried when no title span matches, and g then
    // holds the group of whichever pattern succeeded. If both fail, the title stays the query.
    if (span.Match(block, 0, block.size(), RE2::UNANCHORED, g, 2) ||
        role.Match(block, 0, block.size(), RE2::UNANCHORED, g, 2))
      title = text::ToValidUTF8(html::stripTags(std::string_view(g[1].data(), g[1].size())));
    std::string content;
    // Without the (?s) flag a dot does not match a line feed, so a div whose text breaks over two
    // lines before its closing tag gives no snippet.
    for (auto piece : allMatches(snippet, block, 1)) {
      std::string part = text::ToValidUTF8(html::stripTags(std::string_view(piece.data(), piece.size())));
      // Dropping empty texts before the join keeps a div without text from leaving a double space.
      if (part.empty()) continue;
      if (!content.empty()) content += ' ';
      content += part;
    }
    // The score counts opening tags, not rows, so blocks skipped by the continue statements above
    // still lower the rank of later ones.
    rows.push_back({text::ToValidUTF8(target), title, content, static_cast<double>(opens.size() - i)});
  }
  return rows;
}

std::vector<std::string> referenceSuggestions(std::string_view page) {
  // Here (?s) is set, so the lazy part may cross line feeds and even other divs on its way to a
  // link that holds plain text.
  static const RE2 suggestion(R"re((?s)<div[^>]*class="[^"]*ouy7Mc[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>)re",
                              latin1Options());
  std::vector<std::string> out;
  for (auto piece : allMatches(suggestion, re2::StringPiece(page.data(), page.size()), 1)) {
    std::string s = text::ToValidUTF8(text::TrimSpace(html::stripTags(std::string_view(piece.data(), piece.size()))));
    // Repeats are judged on the final text, after stripping, trimming and UTF-8 repair. The first
    // occurrence keeps its place, which preserves page order.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

TEST(GoogleParse, SameAsPlainExpressionSearch) {
  // Result blocks and suggestions built from their pieces, then damaged at
  // random: pieces dropped, repeated or swapped for stray markup (values
  // holding '>' or '<', repeated class attributes, keys outside tags,
  // unclosed tags, line feeds, and now and then a run longer than the
  // matchers look at in one go).
  const std::vector<std::vector<std::string>> shapes = {
      {"<div",
       " class=\"",
       "g MjjYud",
       "\"",
       ">",
       "<a",
       " data-x=\"1\"",
       " href=\"/url?q=",
       "https://a.example/",
       "&amp;sa=U",
       "\"",
       ">",
       "<span",
       " class=\"",
       "qrStP",
       "\"",
       ">",
       "Title",
       "</span>",
       "</a>",
       "<div",
       " data-sncf=\"1\"",
       ">",
       "<span>",
       "snip",
       "</span>",
       "</div>",
       "</div>"},
      {"<div class=\"MjjYud\">", "<a href=\"/url?q=", "http%3A%2F%2Fb.example%2F%3Fq%3D1", "\">", "<a",
       " role=\"link\"", " href=\"#\"", ">", "Other", "</a>", "<div data-sncf=\"1\">", "two", "</div>"},
      {"<div", " class=\"", "ouy7Mc", "\"", ">", "\n", "<a", " href=\"/s\"", ">", "related", "</a>", "</div>"},
  };
  // The long run must stay last and ">" first, because the insertion step below picks them out by
  // position.
  const std::vector<std::string> stray = {
      ">",
      "<",
      "\"",
      "\n",
      "&",
      "<a",
      "<div",
      "<span",
      " class=\"x\"",
      " class=\"",
      "MjjYud",
      "qrStP",
      "ouy7Mc",
      " role=\"link\"",
      " data-sncf=\"1\"",
      " href=\"/url?q=",
      "</div>",
      "</span>",
      "</a>",
      " id=\"a>b\"",
      "\xC3",
      "ftp://c.example/",
      "/x",
      "&amp;",
      std::string(17000, 'z'),
  };
  // The fixed seed and the standard's exact definition of mt19937 give the same 3000 pages on
  // every run, so a failure can be repeated. Taking remainders directly avoids the library
  // distributions, whose results may differ between implementations.
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> tokens;
    // A page starts as one to four shapes, so blocks of both kinds can follow each other and run
    // into one another once damaged.
    for (int b = 1 + static_cast<int>(rng() % 4); b > 0; --b) {
      const auto& shape = shapes[rng() % shapes.size()];
      tokens.insert(tokens.end(), shape.begin(), shape.end());
    }
    // Zero to three changes: some pages stay intact, and the others stay close enough to real
    // markup for the patterns still to match in part.
    for (int d = static_cast<int>(rng() % 4); d > 0; --d) {
      std::size_t at = rng() % tokens.size();
      switch (rng() % 3) {
        case 0: tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at)); break;
        // Inserting a copy of an element of the same vector is allowed: the standard requires
        // insert to cope with an argument that lives inside the container.
        case 1: tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens[at]); break;
        default: {
          std::size_t pick = rng() % stray.size();
          // Keeps the 17000-byte run rare, as it makes pages long and slow to search. Nine times
          // out of ten it is replaced by ">", so with 25 stray pieces it goes in about once in 250
          // insertions.
          if (pick + 1 == stray.size() && rng() % 10 != 0) pick = 0;
          tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), stray[pick]);
          break;
        }
      }
      // The next change would take a remainder by the number of tokens, which must not be zero.
      if (tokens.empty()) break;
    }
    std::string page;
    for (const auto& t : tokens) page += t;
    std::vector<ReferenceRow> got;
    for (const auto& r : parseGoogleResults(page, "q")) got.push_back({*r.URL, r.Title, r.Content, r.Score});
    // The page is printed on a mismatch, and the assertion ends the test at the first differing
    // page.
    ASSERT_EQ(got, referenceRows(page, "q")) << page;
    ASSERT_EQ(extractGoogleSuggestions(page), referenceSuggestions(page)) << page;
  }
}

// Today's full page: direct links with <h3> titles in result blocks,
// beside an ad, a "People also ask" block, links back into Google, and
// markup quoted in a script and a style sheet.
constexpr const char* kFullPage = R"(<html><head><style>.related-question-pair .g{}</style></head><body>
<div id="tads"><a data-rw="https://www.googleadservices.com/pagead/aclk?x" href="https://ad.example/"><h3>Ad</h3></a></div>
<div class="MjjYud"><div class="g"><a jsname="UWckNb" href="https://a.example/x?a=1&amp;b=2"><br><h3 class="LC20lb">A &amp; B</h3><cite>a.example</cite></a>
<div data-sncf="1"><div class="VwiC3b yXK7lf"><span>First <em>snippet</em></span></div></div></div></div>
<script>var s='<a href="https://script.example/"><h3>In a script</h3></a>';</script>
<div class="MjjYud"><div class="wQiwMc related-question-pair" data-q="Why?"><a href="https://question.example/"><h3>Asked</h3></a></div></div>
<div class="MjjYud"><a href="https://www.google.com/search?q=more"><h3>Google search</h3></a><a href="/search?q=x"><h3>More results</h3></a></div>
<div class="MjjYud"><a href="https://c.example/"><h3>C</h3></a><div data-sncf="1">Only a data-sncf text</div></div>
<div class="MjjYud"><a href="https://e.example/"><h3>E without description</h3></a></div>
<div class="MjjYud"><a href="https://f.example/"><h3>F</h3></a><div class="VwiC3b"><div>nested</div></div><div class="VwiC3b">F text</div></div>
</body></html>)";

// The no-JavaScript page: "/url?q=" links with the title in an <h3>.
constexpr const char* kBasicPage =
    R"(<div><div class="Gx5Zad fP1Qef xpd"><div class="egMi0 kCrYT"><a href="/url?q=https://a.example/p%3Fx%3D1&amp;sa=U&amp;ved=x"><div class="DnJfK"><h3 class="zBAuLc"><div class="BNeawe vvjwJb">Title A</div></h3><div class="BNeawe UPmit">a.example</div></div></a></div><div class="kCrYT"><div><div class="BNeawe s3v9rd AP7Wnd"><div><div class="v9i61e"><div class="BNeawe s3v9rd AP7Wnd">Snippet <b>A</b></div></div><div class="BNeawe s3v9rd"><a href="/url?q=https://a.example/more">More</a></div></div></div></div></div></div>
<div class="Gx5Zad"><a href="/url?q=/search%3Fq%3Dx&amp;sa=U"><h3>Relative</h3></a></div>
<div class="Gx5Zad"><a href="/url?q=https://maps.google.com/maps%3Fq%3Dcafe&amp;sa=U"><h3>Map</h3></a></div>
<div class="Gx5Zad"><a href="/url?q=https://b.example/%zz&amp;sa=U"><h3>B</h3></a></div>)";

// Counting from 0, the titled links are the ad, "A & B", the question, the two links into Google,
// "C", "E" and "F". With n = 8, "A & B" at 1 scores 7, and "C", "E" and "F" at 5, 6 and 7 score 3,
// 2 and 1.
TEST(GoogleOrganic, FullPage) {
  // The classic patterns see blocks but no "/url?q=" link in them.
  EXPECT_TRUE(parseGoogleResults(kFullPage, "q").empty());
  auto rows = parseGoogleOrganicResults(kFullPage);
  // Eight links with titles (the one in the script is not markup); the
  // ad, the question, and the two links back into Google give no row.
  struct Want {
    std::string url, title, content;
    double score;
  } want[] = {
      {"https://a.example/x?a=1&b=2", "A & B", "First snippet", 7},
      {"https://c.example/", "C", "Only a data-sncf text", 3},
      {"https://e.example/", "E without description", "", 2},
      {"https://f.example/", "F", "F text", 1},
  };
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(*rows[i].URL, want[i].url) << i;
    EXPECT_EQ(rows[i].Title, want[i].title) << i;
    // The first description div of "F" holds another div, which makes organicSnippet forget it and
    // take the next one, "F text". "C" has no description div and falls back to its data-sncf
    // text. "E" has neither before the next block begins, so it stays empty instead of borrowing
    // the text of "F".
    EXPECT_EQ(rows[i].Content, want[i].content) << i;
    EXPECT_EQ(rows[i].Score, want[i].score) << i;
    EXPECT_EQ(rows[i].Engine, "google");
    EXPECT_EQ(rows[i].Category, "general");
    EXPECT_EQ(rows[i].Template, "default.html");
  }
}

// The page has no classic block at all. Its titled links are "Title A", "Relative", "Map" and "B",
// so n is 4 and the two rows score 4 and 1. The "More" link holds no <h3> and takes no rank. The
// relative target fails the scheme check once decoded, and the map lookup counts as Google's own.
TEST(GoogleOrganic, NoJavaScriptPage) {
  EXPECT_TRUE(parseGoogleResults(kBasicPage, "q").empty());
  auto rows = parseGoogleOrganicResults(kBasicPage);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0].URL, "https://a.example/p?x=1");
  EXPECT_EQ(rows[0].Title, "Title A");
  // The outer description div contains further divs and is given up; the innermost one is the
  // first to close without a div inside it.
  EXPECT_EQ(rows[0].Content, "Snippet A");
  EXPECT_EQ(rows[0].Score, 4);
  // An address that does not decode is kept as it stands, as the classic
  // reading keeps it.
  EXPECT_EQ(*rows[1].URL, "https://b.example/%zz");
  EXPECT_EQ(rows[1].Score, 1);
}

TEST(GoogleOrganic, HostilePages) {
  EXPECT_TRUE(parseGoogleOrganicResults("").empty());
  // Titles that never close, links that never end, and a great many of
  // both: every row still comes from a closed <h3> inside a link.
  std::string page;
  // The links are never closed, so each new link tag has to end the one before it.
  for (int i = 0; i < 50000; ++i) page += "<div class=\"MjjYud\"><a href=\"https://a.example/\"><h3>t</h3>";
  page += "<a href=\"https://b.example/\"><h3>never closed";
  auto rows = parseGoogleOrganicResults(page);
  ASSERT_EQ(rows.size(), 50000u);
  // The final link never reaches a closing </h3>, so it is not recorded and does not count towards
  // n; otherwise the first row would score 50001.
  EXPECT_EQ(rows.front().Score, 50000);
  std::string unclosed = "<a href=\"https://a.example/" + std::string(1 << 20, 'x');
  EXPECT_TRUE(parseGoogleOrganicResults(unclosed).empty());
  auto cut = parseGoogleOrganicResults("<a href=\"https://a.example/\"><h3>caf\xC3</h3></a>");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Title, "caf\uFFFD");
}

// A host counts as Google's when "google." is followed by one label, or by two of which the first
// has at most three letters. So "co.jp" passes, while "example.com" fails on its seven-letter
// label and "com.evil.example" on its three labels. "ai.google" has nothing after the name and
// "notgoogle.com" has no label boundary before it, so neither matches.
TEST(GoogleOrganic, GoogleOwnLinks) {
  struct Case {
    std::string url;
    bool own;
  } cases[] = {
      {"https://www.google.com/search?q=x", true},
      {"https://WWW.GOOGLE.COM/search", true},
      {"https://google.de/url?q=https://a.example/", true},
      {"https://www.google.co.jp/imgres?imgurl=x", true},
      {"https://www.google.com.br/aclk?sa=l", true},
      {"https://maps.google.com/maps?q=cafe", true},
      {"https://www.google.com/maps/place/Cafe", true},
      {"https://www.google.com/maps?q=cafe", true},
      {"https://translate.google.com/translate?u=https://a.example/", true},
      {"https://www.googleadservices.com/pagead/aclk?x", true},
      {"https://ad.doubleclick.net/x", true},
      {"https://webcache.googleusercontent.com/search?q=cache:x", true},
      // Google's own sites as organic results, and look-alikes.
      {"https://www.google.com/", false},
      {"https://www.google.com/maps", false},
      {"https://maps.google.com/", false},
      {"https://www.google.com/imghp?hl=EN", false},
      {"https://cloud.google.com/use-cases/free-ai-tools", false},
      {"https://ai.google/", false},
      {"https://support.google.com/websearch", false},
      {"https://google.example.com/search", false},
      {"https://www.google.com.evil.example/search", false},
      {"https://notgoogle.com/search", false},
      {"https://a.example/search", false},
      {"not an address", false},
  };
  // On a Google host the first path segment decides. "maps" is special: alone on www it is an
  // ordinary site, but a further segment, a query or the maps subdomain makes it a lookup. "imghp"
  // is not among the listed segments and stays a result.
  for (const auto& c : cases) EXPECT_EQ(isGoogleOwnLink(c.url), c.own) << c.url;
}

// The first three cases are decided by the address alone, with an empty page. The later ones use
// an ordinary search address, so the page text has to decide.
TEST(GoogleOrganic, Interstitials) {
  const std::string search = "https://www.google.com/search?q=x";
  // This link is put both on a bare page and on one with the results container; the id="search"
  // attribute is what tells the two apart.
  const std::string enablejs =
      "<noscript><meta content=\"0;url=/httpservice/retry/enablejs?sei=x\" http-equiv=\"refresh\"></noscript>";
  struct Case {
    std::string name, url, page;
    bool interstitial;
  } cases[] = {
      {"consent host", "https://consent.google.com/ml?continue=x", "", true},
      {"consent host abroad", "https://consent.google.de/", "", true},
      {"enable-JavaScript address", "https://www.google.com/httpservice/retry/enablejs?sei=x", "", true},
      {"block page form", search, "<form id=\"captcha-form\" action=\"index\" method=\"post\">", true},
      {"block page message", search, "Our systems have detected unusual traffic from your computer network.", true},
      {"consent form", search, "<form action=\"https://consent.google.com/save\" method=\"POST\">", true},
      {"enable-JavaScript page", search, "<html>" + enablejs + "</html>", true},
      {"results page with the same link", search, "<html>" + enablejs + "<div id=\"search\"></div></html>", false},
      {"page without results", search, "<html><div id=\"search\">did not match any documents</div></html>", false},
      {"nothing", "", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detectGoogleInterstitial(c.url, c.page), c.interstitial) << c.name;
}

// The two values treat the same input differently. hl trims first, so two spaces become "en",
// while lr keeps them and gives "lang_  ". For "AUTO-de", hl compares the whole value and keeps
// "auto-de", but lr looks at the part before the '-', finds "auto" and comes out empty.
TEST(GoogleMapping, LanguageAndSafeSearch) {
  struct Case {
    std::string language, hl, lr;
  } cases[] = {
      {"auto", "en", ""},      {"", "en", ""},
      {"  ", "en", "lang_  "}, {"en-US", "en-us", "lang_en"},
      {"de", "de", "lang_de"}, {"all", "all", "lang_all"},
      {"-x", "-x", ""},        {"AUTO-de", "auto-de", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(googleHL(c.language), c.hl) << c.language;
    EXPECT_EQ(googleUILanguage(c.language), c.lr) << c.language;
  }
  EXPECT_EQ(googleSafeSearchLevel(0), "off");
  EXPECT_EQ(googleSafeSearchLevel(1), "medium");
  EXPECT_EQ(googleSafeSearchLevel(2), "high");
  EXPECT_EQ(googleSafeSearchLevel(7), "medium");
}

// The host is compared without regard to case or port, the path with regard to case but after
// decoding, so "%73orry" matches and "Sorry" does not. A path match holds on any host, which the
// engine tests rely on when the fake server redirects to its own "/sorry" path. The unclosed
// bracket makes the last address unparsable.
TEST(GoogleMapping, BlockPageAddress) {
  struct Case {
    std::string url;
    bool sorry;
  } cases[] = {
      {"https://sorry.google.com/index?continue=x", true},
      {"https://SORRY.google.com:443/", true},
      {"https://www.google.com/sorry/index?continue=x", true},
      {"http://127.0.0.1:8080/sorry", true},
      {"https://www.google.com/search?q=sorry", false},
      {"https://www.google.com/Sorry/index", false},
      {"https://www.google.com/%73orry/index", true},
      {"", false},
      {"http://[::1/sorry", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detectGoogleSorry(c.url), c.sorry) << c.url;
}

// Runs the real engine against a fake server on the local machine. The endpoint is set before the
// engine is built, so the engine is created with the fake server's address.
class GoogleTest : public EngineSearchTest {
 protected:
  GoogleTest() {
    env_.endpoints.google = fake_.origin();
    engine_ = NewGoogleEngine(env_);
  }

  // Takes the safe-search level before the language, while pageRequest takes them the other way
  // round. The defaults go out as start=0, safe=medium, hl=en and an empty lr.
  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1, int safe = 1,
                                           std::string language = "auto") {
    return run(pageRequest(std::move(query), pageno, std::move(language), safe));
  }
};

// The start offset is ten times the page number less one, so page 3 gives 20. For the largest page
// number the product would overflow, and the offset stays at the largest 64-bit value instead. The
// query is sent untrimmed, with spaces as '+' and '&' as "%26", and an empty lr is still sent as a
// key.
TEST_F(GoogleTest, RequestShape) {
  fake_.route("/search", html(readTestdata("google/results.html")));
  struct Case {
    std::string query;
    std::int64_t pageno;
    int safe;
    std::string language, wire;
  } cases[] = {
      {"rust", 1, 1, "auto", "q=rust&filter=0&start=0&hl=en&lr=&safe=medium"},
      {" a b&c ", 3, 0, "en-US", "q=+a+b%26c+&filter=0&start=20&hl=en-us&lr=lang_en&safe=off"},
      {"x", 2, 2, "de", "q=x&filter=0&start=10&hl=de&lr=lang_de&safe=high"},
      {"x", 1, 1, "all", "q=x&filter=0&start=0&hl=all&lr=lang_all&safe=medium"},
      {"x", INT64_MAX, 1, "auto", "q=x&filter=0&start=9223372036854775807&hl=en&lr=&safe=medium"},
  };
  for (const auto& c : cases) {
    auto resp = search(c.query, c.pageno, c.safe, c.language);
    ASSERT_TRUE(resp) << resp.error().message();
    auto got = fake_.lastRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/search");
    EXPECT_EQ(got.query, c.wire);
    EXPECT_EQ(got.header.get("User-Agent"), "Quarn/0.1 (compatible; +https://github.com/quarn/quarn)");
    EXPECT_EQ(got.header.get("Accept"), "*/*");
    EXPECT_EQ(got.header.get("Cookie"), "CONSENT=YES+");
    EXPECT_EQ(resp->Query, c.query);
  }
}

TEST_F(GoogleTest, ResultsAndSuggestions) {
  fake_.route("/search", html(readTestdata("google/results.html")));
  auto resp = search("rust borrow");
  ASSERT_TRUE(resp) << resp.error().message();
  // The count is that of the rows returned, not of the six blocks on the page.
  EXPECT_EQ(resp->NumberOfResults, 3);
  ASSERT_EQ(resp->Results.size(), 3u);
  EXPECT_EQ(resp->Suggestions.size(), 3u);
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());
  EXPECT_TRUE(resp->Answers.present() && resp->Corrections.present() && resp->Infoboxes.present());
}

// The redirect's final address marks the block page, since this body holds none of the marks
// searched for in page text. That outranks the status: 429 and 503 here still give a successful
// response with the engine listed as unresponsive, not an error.
TEST_F(GoogleTest, BlockPageIsASoftFailure) {
  fake_.route("/search", FakeResponse::Redirect("/sorry/index?continue=x"));
  for (int status : {200, 429, 503}) {
    fake_.route("/sorry/index", html("<html>unusual traffic</html>", status));
    auto resp = search("rust");
    ASSERT_TRUE(resp) << status;
    EXPECT_TRUE(resp->Results.empty());
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u);
    EXPECT_EQ(resp->UnresponsiveEngines[0],
              (contracts::UnresponsiveEngine{"google", "blocked by Google (CAPTCHA/sorry page)"}));
    EXPECT_EQ(resp->Query, "rust");
  }
}

TEST_F(GoogleTest, StatusAndBodyLimits) {
  fake_.route("/search", html(std::string(100000, 'x'), 429));
  auto limited = search("rust");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "google error: status 429");

  // Even with a readable result in the body, a 204 answer is reported as an error.
  fake_.route("/search", html(block("https://a.example/", "A"), 204));
  auto noContent = search("rust");
  ASSERT_FALSE(noContent);
  EXPECT_EQ(noContent.error().message(), "google error: status 204");

  // Only the first 131072 bytes of a page are read.
  std::string page = block("https://a.example/", "A") + block("https://b.example/", "B");
  // Pads the page to 131062 bytes, so just ten bytes of the third block, "<div class", fall within
  // the limit and its opening tag is incomplete.
  page += std::string(131072 - page.size() - 10, ' ');
  page += block("https://cut.example/", "Cut");
  page += std::string(200000 - page.size(), ' ');
  fake_.route("/search", html(page));
  auto cut = search("rust");
  ASSERT_TRUE(cut) << cut.error().message();
  ASSERT_EQ(cut->Results.size(), 2u);
  // The cut block does not count towards the ranks either; had it been seen, the first row would
  // score 3.
  EXPECT_EQ(cut->Results[0].Score, 2);

  FakeResponse huge;
  huge.header.set("Content-Type", "text/html");
  // Ten mebibytes, well past what is read: an oversized body is cut short and parsed, not turned
  // into an error.
  huge.generated_body_size = 10u << 20;
  fake_.route("/search", huge);
  auto big = search("rust");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->Results.empty());
}

TEST_F(GoogleTest, TodaysPagesPastTheClassicLimit) {
  // Full pages put their first result after 160 KB; they are read up to
  // 2 MiB, and a result beyond that is cut off.
  std::string result = "<div class=\"MjjYud\"><a href=\"https://late.example/\"><h3>Late</h3></a></div>";
  std::string page = std::string(300000, ' ') + result;
  fake_.route("/search", html(page));
  auto late = search("rust");
  ASSERT_TRUE(late) << late.error().message();
  ASSERT_EQ(late->Results.size(), 1u);
  EXPECT_EQ(*late->Results[0].URL, "https://late.example/");
  EXPECT_EQ(late->NumberOfResults, 1);

  // The padding is exactly 2 MiB, so the result begins at the first byte past the limit. An empty
  // outcome is not taken for a block, and the engine is not listed as unresponsive.
  fake_.route("/search", html(std::string(2u << 20, ' ') + result));
  auto beyond = search("rust");
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_TRUE(beyond->Results.empty());
  EXPECT_TRUE(beyond->UnresponsiveEngines.empty());

  // A classic block before the classic limit wins: today's shapes are read
  // only when the classic patterns find nothing.
  fake_.route("/search", html(block("https://classic.example/", "Classic") + page));
  auto classic = search("rust");
  ASSERT_TRUE(classic) << classic.error().message();
  // The page also holds the "Late" result, within reach of the second reading. One row shows that
  // the two readings are alternatives and are never merged.
  ASSERT_EQ(classic->Results.size(), 1u);
  EXPECT_EQ(*classic->Results[0].URL, "https://classic.example/");
}

TEST_F(GoogleTest, InterstitialsAreBlocks) {
  const contracts::UnresponsiveEngine blocked{"google", "blocked by Google (CAPTCHA/sorry page)"};
  const std::string captcha = "<html><form id=\"captcha-form\" action=\"index\"></form></html>";
  struct Case {
    std::string name;
    FakeResponse answer;
  } cases[] = {
      {"block page served at the search address", html(captcha)},
      {"block page with an error status", html(captcha, 429)},
      {"consent page", html("<form action=\"https://consent.google.com/save\"></form>")},
      {"redirect to the enable-JavaScript page", FakeResponse::Redirect("/httpservice/retry/enablejs?sei=1")},
  };
  fake_.route("/httpservice/retry/enablejs", html("<html>Please click here</html>"));
  // The 429 case differs from the plain 429 in StatusAndBodyLimits by the CAPTCHA form in its
  // body, which turns the error into a soft failure. In the redirect case the body says nothing
  // useful, and the final address decides.
  for (const auto& c : cases) {
    fake_.route("/search", c.answer);
    auto resp = search("rust");
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().message();
    EXPECT_TRUE(resp->Results.empty()) << c.name;
    ASSERT_EQ(resp->UnresponsiveEngines.size(), 1u) << c.name;
    EXPECT_EQ(resp->UnresponsiveEngines[0], blocked) << c.name;
  }

  // A results page that quotes the block page's words is still results.
  fake_.route("/search", html("<a href=\"https://a.example/\"><h3>Why Google says it detected unusual traffic "
                              "from your computer network</h3></a>" +
                              captcha));
  auto quoted = search("unusual traffic");
  ASSERT_TRUE(quoted) << quoted.error().message();
  // The page holds both the quoted message and the CAPTCHA form, so detectGoogleInterstitial would
  // answer true for it. One parsed row is enough to keep that check from overruling the results.
  EXPECT_EQ(quoted->Results.size(), 1u);
  EXPECT_TRUE(quoted->UnresponsiveEngines.empty());
}

// A connection closed without an answer is a real error, unlike a block page. The comparison stops
// after the host, leaving the port and the rest of the message open.
TEST_F(GoogleTest, TransportErrors) {
  fake_.route("/search", FakeResponse::Misbehaving(testsupport::Misbehavior::CloseWithoutAnswer));
  auto failed = search("rust");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("GET http://127.0.0.1"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace quarn::engines::adapters
