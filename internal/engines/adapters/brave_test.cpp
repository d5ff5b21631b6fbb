/*
 * Checks the Brave parsers in three ways: on fixed pages with known answers, on random pages
 * against RE2 versions of the same patterns, and through the engine with a fake server. The
 * functions whose names start with plain are the reference: they search with the regular
 * expressions directly, and expectAgreementOnRandomPages demands equal output from both sides. A
 * deliberate change to a matcher therefore needs the same change in its plain pattern. The random
 * pages come from fixed seeds, so a failing page turns up again on the next run.
 */
#include "internal/engines/adapters/brave.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <span>
#include <unordered_set>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/engines/adapters/adapter_test_support.h"
#include "tests/support/fake_server.h"
#include "tests/support/run_coroutine.h"
#include "internal/platform/html/text.h"

namespace quarn::engines::adapters {
namespace {

// A web block with a title link, followed by whatever `next` is.
std::string block(std::string_view href, std::string_view inner = "", std::string_view next = "") {
  // The block's own tag carries class "snippet", but the parser reads just what lies after that
  // tag, so this class gives no snippet. Passing another block as `next` chains them, and the
  // title is "T" throughout.
  return "<div class=\"snippet\" data-type=\"web\"><a class=\"result-title\" href=\"" + std::string(href) + "\">T</a>" +
         std::string(inner) + "</div>\n" + std::string(next);
}
// An opening tag is enough to complete the block before it, and being of type news it starts no
// block of its own.
constexpr std::string_view kNews = "<div class=\"n\" data-type=\"news\">";

TEST(BraveParse, FixturePageGivesEveryOtherBlock) {
  auto page = readTestdata("brave/results.html");
  auto rows = parseBraveResults(page);
  // Four web blocks in a row: each match swallows the opening of the block
  // after it, so the second and fourth give nothing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].URL, "https://one.example/traits?a=1&amp;b=2");  // link kept as written
  EXPECT_EQ(rows[0].Title, "Traits & Bounds");
  EXPECT_EQ(rows[0].Content, "Defining shared behaviour");
  EXPECT_EQ(rows[0].Thumbnail, "https://imgs.example/fav/one.png");
  EXPECT_EQ(rows[1].URL, "https://three.example/guide");
  // This row's text comes from the second choice, used when the snippet div is missing or blank.
  EXPECT_EQ(rows[1].Content, "From the description paragraph");
  EXPECT_EQ(rows[1].Thumbnail, "");
  for (const auto& r : rows) {
    EXPECT_EQ(r.Score, 1);
    // The template is left empty, unlike the "default.html" that Bing rows carry.
    EXPECT_EQ(r.Template, "");
    EXPECT_EQ(r.Engine, "brave");
    EXPECT_EQ(r.Category, "general");
    ASSERT_EQ(r.Engines.size(), 1u);
    EXPECT_EQ(r.Engines[0], "brave");
    EXPECT_FALSE(r.Pubdate);
  }
  EXPECT_EQ(extractBraveSuggestions(page),
            (std::vector<std::string>{"rust traits vs interfaces", "rust generics & traits"}));
}

// Each case lists the links expected in page order. In "same link twice" the page holds a, b, a
// and a news tag: the first match swallows the opening of b, so b is lost for that reason, and the
// third block matches but repeats a link already taken. One row remains.
TEST(BraveParse, BlockRules) {
  struct Case {
    std::string name, page;
    std::vector<std::string> urls;
  } cases[] = {
      {"lone block has no follower", block("https://a.example/"), {}},
      {"followed by news", block("https://a.example/", "", kNews), {"https://a.example/"}},
      {"same link twice",
       block("https://a.example/", "", block("https://b.example/", "", block("https://a.example/", "", kNews))),
       {"https://a.example/"}},
      {"relative link", block("/local", "", kNews), {}},
      {"no title link", "<div data-type=\"web\"><a href=\"https://a\">x</a></div> <div data-type=\"web\">", {}},
      {"stray non-UTF-8 byte inside", block("https://a.example/", "<p>caf\xe9</p>", kNews), {"https://a.example/"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : parseBraveResults(c.page)) got.push_back(*r.URL);
    EXPECT_EQ(got, c.urls) << c.name;
  }
}

// The class must come before src for a favicon to be found, so the same image with its attributes
// swapped gives "". In the span case the blank div matches first and is passed over because
// nothing is left after stripping.
TEST(BraveParse, SnippetAndFaviconFallbacks) {
  struct Case {
    std::string name, block, snippet, favicon;
  } cases[] = {
      {"span fallback", "<div class=\"snippet\"> </div><span class=\"x snippet-body\">from <b>span</b></span>",
       "from span", ""},
      {"nothing", "<p>plain</p>", "", ""},
      {"src before class", "<img src=\"https://f/x.png\" class=\"favicon\">", "", ""},
      {"favicon", "<img alt=\"\" class=\"site-favicon\" width=16 src=\"https://f/x.png\">", "", "https://f/x.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractBraveSnippet(c.block), c.snippet) << c.name;
    EXPECT_EQ(extractBraveFavicon(c.block), c.favicon) << c.name;
  }
}

class BraveTest : public EngineSearchTest {
 protected:
  BraveTest() {
    // The engine copies its endpoints when it is built, so the address has to be set first.
    env_.endpoints.brave = fake_.origin();
    engine_ = NewBraveEngine(env_);
  }

  Result<contracts::SearchResponse> search(std::string query, std::int64_t pageno = 1) {
    // The values "de", 2 and "week" leave no trace in the expected query, and Accept-Language is
    // expected to stay en-US.
    return run(pageRequest(std::move(query), pageno, "de", 2, "week"));
  }
};

// The parsers written the plain way, each pattern searched unanchored over
// its whole input, to hold the tag-anchored search against.
RE2::Options plainOptions() {
  RE2::Options o;
  // With Latin-1 every byte is one character, as it is for the hand-written matchers. In UTF-8
  // mode RE2 would not match a stray byte such as \xe9 with "." or [^>], and the two sides would
  // differ on such pages.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}
std::string_view plainView(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

std::string plainSnippet(std::string_view block) {
  // The patterns are static so that each is compiled once, not again for every one of the
  // thousands of random pages.
  static const RE2 div(R"re((?s)<div[^>]+class="snippet"[^>]*>(.*?)</div>)re", plainOptions());
  static const RE2 p(R"re((?s)<p[^>]+class="[^"]*description[^"]*"[^>]*>(.*?)</p>)re", plainOptions());
  static const RE2 span(R"re((?s)<span[^>]+class="[^"]*snippet[^"]*"[^>]*>(.*?)</span>)re", plainOptions());
  // The order matters: the first pattern whose text is non-empty after stripping wins. A match
  // that strips to nothing moves on to the next pattern, just as in extractBraveSnippet.
  for (const RE2* re : {&div, &p, &span}) {
    re2::StringPiece inner;
    if (!RE2::PartialMatch(re2::StringPiece(block.data(), block.size()), *re, &inner)) continue;
    std::string text = html::stripTags(plainView(inner));
    if (!text.empty()) return text;
  }
  return {};
}

std::string plainFavicon(std::string_view block) {
  static const RE2 re(R"re(<img[^>]+class="[^"]*favicon[^"]*"[^>]+src="([^"]+)")re", plainOptions());
  re2::StringPiece src;
  // No match and a missing address both read as "", since the pattern itself refuses an empty src.
  return RE2::PartialMatch(re2::StringPiece(block.data(), block.size()), re, &src) ? std::string(plainView(src)) : "";
}

// The block pattern gives the extent of a whole match but not where the content ends, so that end
// is found in a second step. Each row is flattened to link|title|snippet|favicon for comparison.
std::vector<std::string> plainRows(std::string_view page) {
  static const RE2 block(R"re((?s)<div[^>]+data-type="web"[^>]*>.*?</div>\s*<div[^>]+data-type="(?:web|news)")re",
                         plainOptions());
  static const RE2 end(R"re(</div>\s*<div[^>]+data-type="(?:web|news)")re", plainOptions());
  static const RE2 title(R"re(<a[^>]+class="result-title"[^>]+href="([^"]+)"[^>]*>([^<]+)</a>)re", plainOptions());
  std::vector<std::string> rows;
  std::unordered_set<std::string> taken;
  re2::StringPiece text(page.data(), page.size());
  re2::StringPiece match;
  for (std::size_t pos = 0; pos < text.size() && block.Match(text, pos, text.size(), RE2::UNANCHORED, &match, 1);) {
    std::size_t start = static_cast<std::size_t>(match.data() - text.data()), stop = start + match.size();
    // [^>] cannot cross a ">", so the first one after the start of the match closes the opening
    // tag.
    std::size_t from = page.find('>', start) + 1;
    // Walks the "</div>" places up to the first one that a web or news block follows, which is
    // where the lazy .*? stops. When find runs out it gives npos, which is not below stop, so the
    // loop ends.
    for (std::size_t close = page.find("</div>", from); close < stop; close = page.find("</div>", close + 1)) {
      if (!end.Match(text, close, text.size(), RE2::ANCHOR_START, nullptr, 0)) continue;
      std::string_view content = page.substr(from, close - from);
      re2::StringPiece link, name;
      // The insert stands last in the condition, so a link is recorded as taken just when the
      // block has a title link and the address begins with "http".
      if (RE2::PartialMatch(re2::StringPiece(content.data(), content.size()), title, &link, &name) &&
          plainView(link).starts_with("http") && taken.insert(std::string(plainView(link))).second)
        rows.push_back(std::string(plainView(link)) + "|" + html::stripTags(plainView(name)) + "|" +
                       plainSnippet(content) + "|" + plainFavicon(content));
      // One close belongs to each match, whether or not it gave a row.
      break;
    }
    // Continues in the middle of the follower's opening tag, which is what makes that follower
    // unavailable as a block of its own.
    pos = stop;
  }
  return rows;
}

std::vector<std::string> plainSuggestions(std::string_view page) {
  static const RE2 re(R"re((?s)<li[^>]+class="[^"]*suggestion[^"]*"[^>]*>.*?<a[^>]*>([^<]+)</a>)re", plainOptions());
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  re2::StringPiece input(page.data(), page.size()), text;
  // Each call moves input past the match, including its "</a>", so the next item is looked for
  // after the link just read. Empty and repeated texts are consumed in the same way.
  while (RE2::FindAndConsume(&input, re, &text)) {
    std::string s = html::stripTags(plainView(text));
    if (!s.empty() && seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Pages of up to `most` random pieces, each read by the parsers and by
// the plain patterns, which must agree on everything.
void expectAgreementOnRandomPages(std::span<const std::string_view> pieces, unsigned seed, int rounds, int most) {
  // The standard fixes the output of mt19937 for a given seed, and taking remainders avoids the
  // distribution classes, whose results differ between libraries. The same seed thus gives the
  // same pages everywhere.
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::string page;
    // Gives 0 to most - 1 pieces, so the empty page is among the possible inputs.
    const int n = static_cast<int>(rng() % static_cast<unsigned>(most));
    for (int k = 0; k < n; ++k) page += pieces[rng() % pieces.size()];
    std::vector<std::string> rows;
    // Joined with the same separator and field order as plainRows, so one comparison covers which
    // rows there are, their order and their four fields.
    for (const auto& r : parseBraveResults(page))
      rows.push_back(*r.URL + "|" + r.Title + "|" + r.Content + "|" + r.Thumbnail);
    ASSERT_EQ(rows, plainRows(page)) << page;
    ASSERT_EQ(extractBraveSuggestions(page), plainSuggestions(page)) << page;
    // The snippet and favicon readers also get the whole page, not just single blocks. That gives
    // them many more tags, and broken ones, than a block from the row reader would hold.
    ASSERT_EQ(extractBraveSnippet(page), plainSnippet(page)) << page;
    ASSERT_EQ(extractBraveFavicon(page), plainFavicon(page)) << page;
  }
}

TEST(BraveParse, AgreesWithThePlainPatternsOnRandomPages) {
  // Whole elements are mixed with fragments that build new tags when they meet: "<div ",
  // data-type="web" and ">" in a row make a block opening. A piece such as <p class=" leaves its
  // quote open, so the markup after it becomes part of the value.
  const std::string_view pieces[] = {"<div data-type=\"web\">",
                                     "<div class=\"r\" data-type=\"web\" id=\"x\">",
                                     "<div data-type=\"news\">",
                                     "</div>",
                                     "</div>\n <div data-type=\"web\">",
                                     "<a class=\"result-title\" href=\"https://a.example/1\">One</a>",
                                     "<a href=\"x\" class=\"result-title\" data-href=\"https://b.example/\">Two</a>",
                                     "<a class=\"result-title\">",
                                     "<a class=\"result-title\" href=\"ftp://c.example/\">Ftp</a>",
                                     "<img class=\"favicon\" src=\"f.png\">",
                                     "<img class=\"a>b favicon\" src=\"g.png\">",
                                     "<img src=\"h.png\" class=\"favicon\">",
                                     "<div class=\"snippet\">Snip <b>bold</b></div>",
                                     "<p class=\"x description\">Desc</p>",
                                     "<span class=\"snippet y\">Span</span>",
                                     "<li class=\"suggestion\"><a href=\"/s\">sugg</a></li>",
                                     "<li class=\"suggestion\">",
                                     "<a>other</a>",
                                     ">",
                                     "<",
                                     "\"",
                                     " ",
                                     "\n",
                                     "text ",
                                     "<p class=\"",
                                     "<div ",
                                     "data-type=\"web\"",
                                     "class=\"result-title\"",
                                     "<img class=\"",
                                     "<span>",
                                     "</span>",
                                     "</p>",
                                     "</a>"};
  // Runs 4000 pages of at most 39 pieces each.
  expectAgreementOnRandomPages(pieces, 20261220, 4000, 40);
}

// Pieces that make the patterns backtrack: a key given twice in one tag,
// values holding '>' or nothing, white space of every kind between
// blocks, tag names that start like the patterns' own, tags cut short.
TEST(BraveParse, AgreesWithThePlainPatternsOnBacktrackingMarkup) {
  const std::string_view pieces[] = {"<div data-type=\"web\" data-type=\"news\">",
                                     "<div x data-type=\"news\" data-type=\"web\">",
                                     "</div>\t\f\r <div data-type=\"web\" data-type=\"web\"",
                                     "</div><div data-type=\"web\"",
                                     "<divdata-type=\"web\">",
                                     "<a class=\"result-title\" class=\"result-title\" href=\"https://a/\" href=\"https://b/\">AB</a>",
                                     "<a class=\"result-title\" href=\"https://c/\" href=\"\">C</a>",
                                     "<a class=\"result-title\" href=\"https://d/>x\">D</a>",
                                     "<a class=\"result-title\"href=\"https://e/\">E<b>e</b></a>",
                                     "<a class=\"result-title\" href=\"https://f/\"></a>",
                                     "<abbr class=\"result-title\" href=\"https://g/\">G</a>",
                                     "<img class=\"favicon\" class=\"x\" src=\"s1\" src=\"\">",
                                     "<img class=\"x\" class=\"favicon>\" src=\"s2\">",
                                     "<img class=\"favicon\"src=\"s3\">",
                                     "<img class=\"favicon\" src=\"s4",
                                     "<param class=\"description\">Param</p>",
                                     "<p class=\"a\" class=\"description\">Two classes</p>",
                                     "<p class=\"description>\">Gt in class</p>",
                                     "<span class=\"snippet\"></span>",
                                     "<div class=\"snippet\" class=\"snippet\">Twice</div>",
                                     "<li class=\"suggestion\" class=\"suggestion\"><abbr>no</abbr><a>yes</a>",
                                     "<li class=\"x\" class=\"suggestion\">",
                                     "<a></a>",
                                     "<a href=\"/q\">q</a>",
                                     "<a>t<b>u</b></a>",
                                     "</div>",
                                     "</p>",
                                     "</span>",
                                     "</a>",
                                     ">",
                                     "<",
                                     "\"",
                                     " ",
                                     "words "};
  // Runs 6000 pages of at most 29 pieces, shorter than in the test above but more of them.
  expectAgreementOnRandomPages(pieces, 1220, 6000, 30);
}

TEST_F(BraveTest, SearchSendsBrowserRequestAndReadsPage) {
  fake_.route("/search", FakeResponse::Text(200, readTestdata("brave/results.html"), "text/html"));
  auto resp = search(" rust & traits");
  ASSERT_TRUE(resp) << resp.error().message();
  auto got = fake_.lastRequest();
  // The leading space is kept and sent as "+", and the ampersand is escaped so that it does not
  // split the query into two parameters.
  EXPECT_EQ(got.query, "q=+rust+%26+traits&offset=0&source=web");
  EXPECT_EQ(got.header.get("User-Agent"), kBraveBrowserUserAgent);
  EXPECT_EQ(got.header.get("Accept"), "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");
  EXPECT_EQ(got.header.get("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_EQ(resp->Query, " rust & traits");
  EXPECT_EQ(resp->NumberOfResults, 2);
  EXPECT_EQ(resp->Results.size(), 2u);
  EXPECT_EQ(resp->Suggestions.size(), 2u);
  // The list must be there and hold nothing, so a missing list fails as well.
  EXPECT_TRUE(resp->UnresponsiveEngines.present() && resp->UnresponsiveEngines.empty());

  // Offsets grow by 20 a page: (2 - 1) * 20 = 20 and (3 - 1) * 20 = 40.
  for (auto [page, offset] : {std::pair{2, "20"}, {3, "40"}}) {
    ASSERT_TRUE(search("x", page));
    EXPECT_EQ(fake_.lastRequest().query, std::string("q=x&offset=") + offset + "&source=web");
  }
}

TEST_F(BraveTest, StatusesAndHostileBodies) {
  fake_.route("/search", [](const testsupport::RecordedRequest& r) {
    // q comes first in the query, so its value runs from index 2 to the first "&". It is compared
    // in its escaped form, which works because the words searched below contain nothing to escape.
    std::string q = r.query.substr(2, r.query.find('&') - 2);
    if (q == "down") return FakeResponse::Text(503, std::string(100000, 'x'));
    // A 201 is a success by HTTP's rules, yet the engine must report it as an error.
    if (q == "created") return FakeResponse::Text(201, "");
    if (q == "huge") {
      // Ten megabytes of result blocks: only the first 131072 bytes count.
      FakeResponse big;
      std::string page;
      // Every block gets a link of its own from i, so no row is lost as a repeat, and each block
      // serves as follower to the one before it.
      for (int i = 0; page.size() < 10u << 20; ++i) page += block("https://r.example/" + std::to_string(i));
      big.body = page;
      return big;
    }
    if (q == "noise") {
      FakeResponse n;
      // Since 131 is odd, the product runs through all 256 byte values before it repeats, so
      // quotes and angle brackets occur in the noise but form no result block.
      for (unsigned i = 0; i < 300000; ++i) n.body += static_cast<char>((i * 131u) & 0xFFu);
      return n;
    }
    return FakeResponse::Text(200, "<html><body>challenge</body></html>", "text/html");
  });
  auto down = search("down");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "brave error: status 503");
  auto created = search("created");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "brave error: status 201");

  auto huge = search("huge");
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_GT(huge->Results.size(), 100u);
  // The shortest block is 100 bytes long, so at most 1310 fit into the 131072 bytes read. As every
  // other block gives a row, about 640 are expected, while the whole ten megabytes would give tens
  // of thousands.
  EXPECT_LT(huge->Results.size(), 131072u / block("https://r.example/0").size());
  auto noise = search("noise");
  ASSERT_TRUE(noise);
  EXPECT_TRUE(noise->Results.empty());
  // A challenge page sent with status 200 is an ordinary response without rows: the engine returns
  // no error for it.
  auto challenge = search("challenge");
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(challenge->Results.empty());
}

}  // namespace
}  // namespace quarn::engines::adapters
