/*
 * Checks the parser, the region lookup and the whole engine in three layers. The parser tests call
 * the page functions directly on a stored page, a table of small markup cases, random pages and
 * very large ones. For the random pages the expected snippets come from a slow reference lookup
 * built on the same link extraction, so that comparison covers the snippet search and not the link
 * rules. The engine tests go through a fixture that points the engine at a local fake server, then
 * check the request it sent and how the reply's status and body become a response or an error.
 */
#include "internal/engines/adapters/duckduckgo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "internal/platform/html/text.h"
#include "internal/platform/url/values.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"

namespace quarn::engines::adapters {
namespace {

TEST(DuckDuckGoParse, FixturePage) {
  std::string page = readTestdata("duckduckgo/lite.html");
  ASSERT_FALSE(page.empty());
  auto rows = parseDuckDuckGoHTML(page);
  // The link within the site and the anchor holding only an image give no
  // rows; the redirect link is unwrapped to its target.
  ASSERT_EQ(rows.size(), 4u);
  // Indexing is in range only because the ASSERT on the row count has already ended the test on
  // any other size.
  EXPECT_EQ(*rows[0].URL, "https://www.privacytools.example/guide?a=1&b=2");
  EXPECT_EQ(rows[0].Title, "Privacy Tools & Guides");
  // Found through the escaped form inside the redirect link; entities stay.
  EXPECT_EQ(rows[0].Content, "Encryption &amp; anonymity tools, reviewed.");
  EXPECT_EQ(*rows[1].URL, "https://ssd.eff.example/");
  // That snippet's cell ends more than 2000 bytes after the link.
  EXPECT_EQ(rows[1].Content, "");
  // "%zz" is not a valid percent escape, so no target can be decoded and the redirect link itself
  // stays as the address, its "&amp;" included.
  EXPECT_EQ(*rows[2].URL, "https://duckduckgo.com/l/?uddg=%zz&amp;rut=2");
  EXPECT_EQ(rows[2].Content, "Kept as it came.");
  EXPECT_EQ(*rows[3].URL, "https://www.torproject.example/");
  EXPECT_EQ(rows[3].Content, "Browse privately.");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The scores run 4, 3, 2, 1. The subtraction is unsigned and would wrap for i above 4, which
    // the row count check rules out.
    EXPECT_EQ(rows[i].Score, static_cast<double>(4 - i));
    EXPECT_EQ(rows[i].Engine, "duckduckgo");
    EXPECT_EQ(rows[i].Category, "general");
    EXPECT_EQ(rows[i].Template, "default.html");
    EXPECT_EQ(rows[i].Engines.items(), std::vector<std::string>{"duckduckgo"});
  }
}

TEST(DuckDuckGoParse, LinkRules) {
  struct Case {
    std::string name, page;
    // The complete list in page order; empty means that no link may come out. The href and the
    // title are found separately: in the "later double-quoted" case the title A comes from the
    // marker's own anchor, while the address comes from the next one, because a double-quoted
    // value is preferred even past the closing tag.
    std::vector<std::pair<std::string, std::string>> links;  // href, title
  } cases[] = {
      {"no marker", "<a href=\"https://a.example/\">A</a>", {}},
      {"no tag end", "class='result-link' href=\"https://a.example/\"", {}},
      {"no closing anchor", "<a class='result-link' href=\"https://a.example/\">A", {}},
      {"single-quoted href", "<a class='result-link' href='https://a.example/'>A</a>", {{"https://a.example/", "A"}}},
      {"a later double-quoted href wins",
       "<a class='result-link' href='https://a.example/'>A</a><a href=\"https://later.example/\">x</a>",
       {{"https://later.example/", "A"}}},
      {"data-href counts",
       "<a class='result-link' data-href=\"https://d.example/\" href=\"https://h.example/\">D</a>",
       {{"https://d.example/", "D"}}},
      {"scan goes on inside a skipped link's anchor",
       "<a class='result-link' href=\"/lite/?q=x\">see <a class='result-link' href=\"https://b.example/\">B</a></a>",
       {{"https://b.example/", "B"}}},
      {"protocol-relative link", "<a class='result-link' href=\"//cdn.example/x\">X</a>", {}},
      {"redirect without target stays",
       "<a class='result-link' href=\"https://duckduckgo.com/l/?kh=-1\">K</a>",
       {{"https://duckduckgo.com/l/?kh=-1", "K"}}},
      {"uddg outside the redirect path",
       "<a class='result-link' href=\"https://x.example/?uddg=https%3A%2F%2Fy.example%2F%3Fa%3Db+c&z=1\">Y</a>",
       {{"https://y.example/?a=b c", "Y"}}},
      {"empty target", "<a class='result-link' href=\"//duckduckgo.com/l/?uddg=&amp;rut=1\">E</a>", {}},
      {"title entities and markup",
       "<a class='result-link' href=\"https://a.example/\"> <b>Q&amp;A</b> &lt;x&gt; </a>",
       {{"https://a.example/", "Q&A <x>"}}},
      {"title escaped twice",
       "<a class='result-link' href=\"https://a.example/\">&amp;lt;</a>",
       {{"https://a.example/", "<"}}},
      {"empty title skipped, scan resumes at its end",
       "<a class='result-link' href=\"https://a.example/\"><img src=\"i\"></a><a class='result-link' "
       "href=\"https://b.example/\">B</a>",
       {{"https://b.example/", "B"}}},
      // Markers without an href of their own all see the next one; only the
      // first of them takes it.
      {"shared href taken once",
       "<td class='result-link'>One</a><td class='result-link'>Two</a><a href=\"https://s.example/\">S</a>",
       {{"https://s.example/", "One"}}},
  };
  for (const auto& c : cases) {
    auto links = extractDuckDuckGoLinks(c.page);
    std::vector<std::pair<std::string, std::string>> got;
    // Copied into pairs so that whole lists can be compared with one equality check.
    for (auto& l : links) got.emplace_back(l.href, l.title);
    EXPECT_EQ(got, c.links) << c.name;
  }
}

// The snippet lookup written the slow, obvious way: one search of the whole
// page per link, then the 2000-byte window.
std::vector<std::string> naiveSnippets(std::string_view page) {
  std::vector<std::string> out;
  for (const auto& l : extractDuckDuckGoLinks(page)) {
    // The plain form is searched for in the whole page first, and the escaped form counts only
    // when the plain one is nowhere. With an escaped copy at byte 100 and a plain one at byte
    // 5000, the window starts at 5000.
    std::size_t pos = page.find(l.href);
    if (pos == std::string_view::npos) pos = page.find(url::QueryEscape(l.href));
    std::string snippet;
    if (pos != std::string_view::npos) {
      std::string_view w = page.substr(pos, 2000);
      // Each step hands npos on to the next, so a missing marker, tag end or closing tag leaves
      // the snippet empty. Searching inside the window means that "</td>" must fit in it
      // completely: a cell whose closing tag straddles byte 2000 does not count.
      std::size_t c = w.find("class='result-snippet'");
      std::size_t gt = c == std::string_view::npos ? c : w.find('>', c);
      std::size_t end = gt == std::string_view::npos ? gt : w.find("</td>", gt);
      // The search for "</td>" starts at the '>', so end is at least gt + 1 and the length cannot
      // wrap; an empty cell gives length 0.
      if (end != std::string_view::npos) snippet = html::stripHTML(w.substr(gt + 1, end - gt - 1));
    }
    // Pushed even when empty, so that entry i belongs to link i.
    out.push_back(snippet);
  }
  return out;
}

TEST(DuckDuckGoParse, SnippetsMatchOneSearchPerLink) {
  // Links that are prefixes and suffixes of each other, repeated, escaped
  // and plain, with snippets near and far.
  // Links sharing a long prefix take another way through the lookup than
  // links that do not, so both kinds of set are tried.
  const std::vector<std::vector<std::string>> sets = {
      {"h", "ht", "https://a.example/", "https://a.example/x", "https://a.ex", "https://b.example/a b", "tp", "s://a"},
      {"https://a.example/", "https://a.example/x", "https://a.example/xy", "https://a.ex", "https://b.example/a b",
       "https://a.example/x/https://a.example/"},
  };
  // The fixed seed gives the same pages on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    const auto& targets = sets[round % 2];
    std::string page;
    int parts = 1 + static_cast<int>(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      const std::string& t = targets[rng() % targets.size()];
      switch (rng() % 6) {
        case 0: page += "<a class='result-link' href=\"" + t + "\">T" + std::to_string(p) + "</a>"; break;
        case 1:
          // The page holds this target only in escaped form unless another part adds it plainly,
          // which exercises the second search.
          page += "<a class='result-link' href=\"//duckduckgo.com/l/?uddg=" + url::QueryEscape(t) + "&amp;r=1\">R</a>";
          break;
        case 2: {
          // Snippet text with the things markup removal must get right.
          static const std::vector<std::string> bits = {"<b>",   "</b>",     " ",  "\xC2\xA0",
                                                        "&amp;", ">",        "<i", "\xE2\x82",
                                                        "\xFF",  "\xC3\xA9", "x",  "\xF0\x9F\x98\x80"};
          // Up to seven pieces, among them a cut-off tag, a cut-off UTF-8 sequence and a byte that
          // is never valid in UTF-8.
          std::string text;
          for (int b = static_cast<int>(rng() % 8); b > 0; --b) text += bits[rng() % bits.size()];
          // The part number makes each cell's text distinct, so a snippet taken from the wrong
          // cell shows. The target inside the cell can be a link's first appearance; the window
          // then starts after this cell's marker and must look for a later one.
          page += "<td class='result-snippet'>S" + std::to_string(p) + text + " <b>" + t + "</b>" + text + "</td>";
          break;
        }
        // Filler of 0 to 2499 spaces puts cells on both sides of the 2000-byte limit.
        case 3: page += std::string(rng() % 2500, ' '); break;
        // Bare text can move a link's first appearance ahead of its own anchor.
        case 4: page += t; break;
        default: page += url::QueryEscape(t); break;
      }
    }
    auto rows = parseDuckDuckGoHTML(page);
    auto want = naiveSnippets(page);
    // Must be an ASSERT, since the loop below indexes want by row.
    ASSERT_EQ(rows.size(), want.size()) << page;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].Content, want[i]) << "row " << i << " of " << page;
  }
}

TEST(DuckDuckGoParse, HostilePagesStayLinear) {
  std::string noise(4 << 20, '\0');
  // Computed from the index, so the 4 MiB of noise are the same on every run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 11);
  EXPECT_TRUE(parseDuckDuckGoHTML(noise).empty());

  // Many markers, each with its own title, all before one long href value:
  // the value is given to one row, not copied into every one.
  std::string shared;
  for (int i = 0; i < 40000; ++i) shared += "<td class='result-link'>t</a>";
  // The value has no closing quote, so it runs to the end of the page. Copied for all 40000
  // markers, it would come to about 40 GB.
  shared += "<a href=\"https://x.example/" + std::string(1 << 20, 'y');
  auto rows = parseDuckDuckGoHTML(shared);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].URL->size(), std::string("https://x.example/").size() + (1u << 20));

  // Markers that never find a tag end or a closing anchor, and many links
  // whose lookups all miss.
  std::string open;
  for (int i = 0; i < 100000; ++i) open += "class='result-link' href='https://a.example/" + std::to_string(i) + "'";
  EXPECT_TRUE(parseDuckDuckGoHTML(open).empty());
  std::string many;
  for (int i = 0; i < 30000; ++i)
    many += "<a class='result-link' href=\"https://a.example/" + std::to_string(i) + "\">T</a><i>" + std::to_string(i);
  // The addresses all differ, so no marker loses its value to an earlier one and each gives a row,
  // though the page has no snippet cell.
  EXPECT_EQ(parseDuckDuckGoHTML(many).size(), 30000u);

  // 600000 tags opened and never closed: nesting depth must not matter to the parser.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<table><tr><td>";
  EXPECT_TRUE(parseDuckDuckGoHTML(deep).empty());
}

TEST(DuckDuckGoRegion, Table) {
  struct Case {
    // " DE-at " is trimmed and lower-cased to "de-at", then cut to "de", giving "de-de". "-" is
    // not blank but has nothing before the dash, so it gets "wt-wt" and not the "us-en" of an
    // empty language.
    std::string language, region;
  } cases[] = {
      {"auto", "us-en"},    {"", "us-en"},      {"  ", "us-en"},    {"en", "us-en"}, {"de", "de-de"},
      {"pt", "br-pt"},      {"pt-BR", "br-pt"}, {"zh", "cn-zh"},    {"sv", "wt-wt"}, {"all", "wt-wt"},
      {" DE-at ", "de-de"}, {"JA", "jp-jp"},    {"ko-KR", "kr-kr"}, {"-", "wt-wt"},
  };
  for (const auto& c : cases) EXPECT_EQ(duckduckgoRegion(c.language), c.region) << c.language;
}

class DuckDuckGoTest : public EngineSearchTest {
 protected:
  DuckDuckGoTest() {
    // Set before the engine is built from env_, so that the factory already sees the fake server's
    // address.
    env_.endpoints.duckduckgo_lite = fake_.origin();
    engine_ = NewDuckDuckGoEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::string language = "auto", std::int64_t pageno = 1) {
    // The 2 and "week" go into every request, yet the query string expected below holds just q and
    // kl, so neither may show up there. Note that pageRequest takes the page number before the
    // language.
    return run(pageRequest(std::move(query), pageno, std::move(language), 2, "week"));
  }
};

TEST_F(DuckDuckGoTest, RequestAndResults) {
  fake_.route("/lite/", FakeResponse::Text(200, readTestdata("duckduckgo/lite.html"), "text/html; charset=UTF-8"));
  auto resp = search(" privacy & tools", "de");
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  EXPECT_EQ(got.path, "/lite/");
  // The leading space is sent as '+' and not trimmed, and the '&' must be escaped or it would end
  // the q value early.
  EXPECT_EQ(got.query, "q=+privacy+%26+tools&kl=de-de");
  EXPECT_EQ(got.header.get("User-Agent"), "quarn/0.1 (compatible; +https://github.com/quarn/quarn)");
  EXPECT_EQ(resp->Query, " privacy & tools");
  EXPECT_EQ(resp->NumberOfResults, 4);
  EXPECT_EQ(resp->Results.size(), 4u);
  // A list that is present but empty is distinct from an absent one, so both conditions are
  // checked.
  EXPECT_TRUE(resp->Suggestions.present() && resp->Suggestions.empty());
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());

  // Every page asks for the first page of results.
  ASSERT_TRUE(search(" privacy & tools", "de", 2));
  // got is a copy taken after the first search, so this compares the two requests.
  EXPECT_EQ(fake_.lastRequest().target, got.target);
}

TEST_F(DuckDuckGoTest, StatusesAndBodies) {
  fake_.route("/lite/", FakeResponse::Text(503, std::string(100000, 'x')));
  auto down = search("x");
  ASSERT_FALSE(down);
  // The message carries the status alone and nothing of the 100000-byte body.
  EXPECT_EQ(down.error().message(), "duckduckgo upstream error: status 503");

  // The body holds a link the parser would accept, which shows that a 202 is refused by its status
  // whatever the page contains.
  fake_.route("/lite/", FakeResponse::Text(202, "<a class='result-link' href=\"https://a.example/\">A</a>"));
  auto accepted = search("x");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().message(), "duckduckgo upstream error: status 202");

  // A challenge page with status 200 is an answer without results.
  fake_.route("/lite/", FakeResponse::Text(200, "<html><form id=\"challenge-form\"></form></html>", "text/html"));
  auto challenge = search("x");
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(challenge->Results.empty());
  EXPECT_TRUE(challenge->UnresponsiveEngines.empty());

  FakeResponse huge;
  huge.header.set("Content-Type", "text/html");
  // A 10 MiB body must still end in a successful answer without rows, not in an error.
  huge.generated_body_size = 10u << 20;
  fake_.route("/lite/", huge);
  auto big = search("x");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_TRUE(big->Results.empty());
}

}  // namespace
}  // namespace quarn::engines::adapters
