/*
 * Checks the folding of search responses by feeding small hand-built input to MergeResponses,
 * Merger and KeySet and comparing the outcome with literal values or with an independent
 * reference. The references are the text module's lower-casing, the URL parser and
 * std::unordered_set, so a shortcut in the merge that strays from the plain way of doing the work
 * shows up as a mismatch. The two randomised tests seed their generator with a constant, so a
 * failure repeats on the next run.
 */
#include "internal/search/merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_set>

#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"

namespace quarn::search {
namespace {

using contracts::MainResult;
using contracts::SearchResponse;

// std::nullopt builds a row without a link. The score takes no part in the duplicate key, so a
// case can use it to tell which of two equal rows survived.
MainResult row(std::string engine, std::string title, std::optional<std::string> url, double score = 0) {
  MainResult r;
  r.Engine = std::move(engine);
  r.Title = std::move(title);
  r.URL = std::move(url);
  r.Score = score;
  return r;
}

// The other lists stay as a default SearchResponse has them; a test that needs them fills them
// afterwards.
SearchResponse withRows(std::vector<MainResult> rows) {
  SearchResponse r;
  r.Results = contracts::List<MainResult>(std::move(rows));
  return r;
}

TEST(Merge, NothingGivesEmptyPresentLists) {
  // The braces give an empty vector, so the lists found below come from the merge's own starting
  // state and not from any input.
  auto m = MergeResponses({});
  EXPECT_EQ(m.Query, "");
  EXPECT_EQ(m.NumberOfResults, 0);
  EXPECT_TRUE(m.Results.present() && m.Answers.present() && m.Corrections.present() && m.Infoboxes.present() &&
              m.Suggestions.present() && m.UnresponsiveEngines.present());
}

TEST(Merge, DuplicatesFoldedPerEngineOnly) {
  // Nine rows go in and five stay. The https link, and the one with a query under the title "GO",
  // share the first row's key, since scheme, query and title case do not count. The bing row and
  // the path with a trailing slash have keys of their own. Rows without a link, or with a relative
  // one, fold as well when engine and title agree.
  auto a =
      withRows({row("google", "Go", "http://example.com/a", 3), row("google", "Go", "https://example.com/a", 9),
                row("bing", "Go", "http://example.com/a"), row("google", "GO", "http://example.com/a?x=1"),
                row("google", "Go", "http://example.com/a/"), row("google", "No link", std::nullopt),
                row("google", "No link", std::nullopt), row("google", "Rel", "/rel"), row("google", "Rel", "/rel")});
  auto m = MergeResponses({a});
  ASSERT_EQ(m.Results.size(), 5u);
  EXPECT_EQ(m.Results[0].Score, 3);  // the dropped duplicate leaves the first untouched
  EXPECT_EQ(m.Results[1].Engine, "bing");
  EXPECT_EQ(*m.Results[2].URL, "http://example.com/a/");
  EXPECT_EQ(m.Results[3].Title, "No link");
  EXPECT_EQ(*m.Results[4].URL, "/rel");
}

TEST(Merge, KeyUsesHostAsWrittenAndDecodedPath) {
  // Scheme, user, query and fragment leave no trace in the key. The port and the capitals of the
  // host stay, and "%20" becomes a space.
  EXPECT_EQ(resultDedupKey(row("Google", "ÄB", "https://user@Example.com:8080/a%20b?q#f")),
            "google|äb|Example.com:8080/a b");
  // "%zz" is no valid escape, so the link does not parse and its own text takes the place of host
  // and path.
  EXPECT_EQ(resultDedupKey(row("g", "t", "%zz")), "g|t|%zz");
  // Titles long enough to be lower-cased sixteen bytes at a time, with a
  // letter beyond ASCII early and late.
  EXPECT_EQ(resultDedupKey(row("E", "ABCDEFGHIJKLMNOPQRSTUVWXYZ@[`{", "/")), "e|abcdefghijklmnopqrstuvwxyz@[`{|/");
  EXPECT_EQ(resultDedupKey(row("E", "ÄBCDEFGHIJKLMNOPQRSTUVWXYZ", "/")), "e|äbcdefghijklmnopqrstuvwxyz|/");
  EXPECT_EQ(resultDedupKey(row("E", "ABCDEFGHIJKLMNOPQRSTUVWXYZÄ", "/")), "e|abcdefghijklmnopqrstuvwxyzä|/");
}

// Titles of every length up to a few blocks, with capitals everywhere and
// one letter beyond ASCII or none, lower-cased as the text module does.
TEST(Merge, KeyLowerCasesTitlesOfEveryLength) {
  for (std::size_t n = 0; n < 50; ++n) {
    // With at == n the title stays pure ASCII. A smaller value swaps one byte for a two-byte
    // letter, so the title grows to n + 1 bytes: n = 3 and at = 1 turn "AzZ" into "AÄZ".
    for (std::size_t at = 0; at <= n; ++at) {
      std::string title;
      // '@' and '[' sit directly before 'A' and after 'Z' in ASCII, so a range test that is off by
      // one would turn them into '`' and '{'.
      for (std::size_t i = 0; i < n; ++i) title += static_cast<char>("AzZ@[a`{"[i % 8]);
      if (at < n) title.replace(at, 1, "\xc3\x84");
      EXPECT_EQ(resultDedupKey(row("EnGiNe", title, "/")), "engine|" + text::ToLower(title) + "|/") << title;
    }
  }
}

// Plain links are keyed without the full URL parser; every link, plain or
// not, must get the key the parser gives.
TEST(Merge, KeyOfEveryLinkIsWhatTheParserReads) {
  const std::vector<std::string> starts = {"https://", "http://", "HTTP://", "ftp://", "//", "", "https:", "http:///"};
  const std::vector<std::string> hosts = {
      "example.com", "Ex-am_ple~.org", "user@h.com",   "h.com:8080", "h.com:x", "[::1]",
      "h%41.com",    "h%zz",           "\xc3\xa9.com", "a b",        "",        "h\x01"};
  const std::vector<std::string> tails = {"",       "/",      "/a b",  "/a%20b", "/%zz",   "/a+b", "/\x01", "/\xc3\xa9",
                                          "/a/b/",  "?x=%zz", "?q",    "#f",     "#%zz",   "#%41", "#a?b",  "?a#%2",
                                          "/p?q#r", "/\x7f",  "?\x02", "#\x1f",  "/a;b,c", "/*",   "@x",    ":80/p",
                                          // Long enough to be read sixteen bytes at a time.
                                          "/abcdefghijklmnopqrstuvwxyz", "?abcdefghijklmnop%41qrstuvwxyz",
                                          "#abcdefghijklmnopqrstuvwxyz\x01"};
  // Eight starts, twelve hosts and twelve draws make 1152 links. For a given seed std::mt19937
  // yields the same sequence on every platform.
  std::mt19937 rng(7);
  for (const auto& start : starts) {
    for (const auto& host : hosts) {
      for (int n = 0; n < 12; ++n) {
        std::string link = start + host;
        // Adds zero to three tails without regard to what came before, so "?q" followed by "/a b"
        // puts a slash inside the query.
        for (int k = rng() % 4; k > 0; --k) link += tails[rng() % tails.size()];
        std::string want = link;
        // The expected key stays the link itself when parsing fails or finds no host, which is the
        // fallback resultURLKey has to share.
        if (auto parsed = url::Parse(link); parsed && !parsed->host().empty()) want = parsed->host() + parsed->path();
        EXPECT_EQ(resultURLKey(row("e", "t", link)), want) << link;
      }
    }
  }
  EXPECT_EQ(resultURLKey(row("e", "t", std::nullopt)), "");
}

TEST(Merge, CountsTextsAnswersAndPairs) {
  SearchResponse a, b;
  a.Query = "";
  b.Query = "q";
  a.NumberOfResults = 1200;
  b.NumberOfResults = 40;
  a.Corrections = {"foo", "Foo", "foo"};
  b.Corrections = {"foo"};
  a.Suggestions = {"s"};
  b.Suggestions = {"s", "t"};
  // Both objects hold the same members in a different order, and the merge must see one answer in
  // them.
  json::Object answer{{"answer", json::Value("42")}, {"url", json::Value(nullptr)}};
  json::Object reordered{{"url", json::Value(nullptr)}, {"answer", json::Value("42")}};
  a.Answers = {answer};
  b.Answers = {reordered};
  a.Infoboxes = {answer};
  b.Infoboxes = {answer};
  a.UnresponsiveEngines = {{"bing", "timeout"}};
  b.UnresponsiveEngines = {{"bing", "timeout"}};
  // The larger count wins, 1200 and not the sum 1240, and the query comes from the second response
  // because the first has none. Texts are compared exactly, so "Foo" stays beside "foo".
  auto m = MergeResponses({a, b});
  EXPECT_EQ(m.Query, "q");
  EXPECT_EQ(m.NumberOfResults, 1200);
  EXPECT_EQ(m.Corrections.items(), (std::vector<std::string>{"foo", "Foo"}));
  EXPECT_EQ(m.Suggestions.items(), (std::vector<std::string>{"s", "t"}));
  EXPECT_EQ(m.Answers.size(), 1u);
  // Infoboxes and failure pairs are kept even when they repeat, unlike answers.
  EXPECT_EQ(m.Infoboxes.size(), 2u);
  EXPECT_EQ(m.UnresponsiveEngines.size(), 2u);
}

TEST(Merge, OneAtATimeTellsTheNewRowsAndEndsWithTheSameMerge) {
  auto first = withRows({row("wikipedia", "Cat", "https://en.wikipedia.org/wiki/Cat")});
  first.Corrections.push_back("cat");
  // The first two rows differ in scheme alone and share a key, so this response adds two rows, not
  // three.
  auto second = withRows({row("crossref", "Cat", "https://doi.org/1"), row("crossref", "Cat", "http://doi.org/1"),
                          row("crossref", "Dog", "https://doi.org/2")});
  // The upstream instance answers again for wikipedia: its row is old.
  auto third =
      withRows({row("wikipedia", "cat", "http://en.wikipedia.org/wiki/Cat"), row("bing", "Cat", "https://c/")});
  third.NumberOfResults = 30;
  third.Corrections.push_back("cat");

  Merger m;
  EXPECT_EQ(m.Add(first), 1u);
  EXPECT_EQ(m.Add(second), 2u);
  EXPECT_EQ(m.Add(third), 1u);
  // New rows go to the end of the list; a caller that shows the last Add-count rows depends on
  // that.
  EXPECT_EQ(m.partial().Results[m.partial().Results.size() - 1].Engine, "bing");
  const auto whole = MergeResponses({first, second, third});
  // Called on an lvalue, Result() copies, so the merger keeps its state.
  const auto stepwise = m.Result();
  ASSERT_EQ(stepwise.Results.size(), whole.Results.size());
  for (std::size_t i = 0; i < whole.Results.size(); ++i) {
    EXPECT_EQ(stepwise.Results[i].Engine, whole.Results[i].Engine);
    EXPECT_EQ(stepwise.Results[i].URL, whole.Results[i].URL);
  }
  EXPECT_EQ(stepwise.NumberOfResults, 30);
  EXPECT_EQ(stepwise.Corrections.size(), 1u);
  EXPECT_TRUE(stepwise.Answers.present() && stepwise.UnresponsiveEngines.present());
}

// The key set against the standard set: short keys from a small alphabet
// repeat often, the empty key included, and the table grows past what was
// reserved for it several times.
TEST(Merge, KeySetHoldsWhatAStandardSetHolds) {
  std::mt19937 rng(3);
  KeySet keys;
  // Keys of up to three letters out of five allow 1 + 5 + 25 + 125 = 156 different ones, far more
  // than the four reserved and far fewer than the 5000 tries, so both growth and repeats occur.
  keys.reserve(4, 16);
  std::unordered_set<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    std::string key;
    for (int n = rng() % 4; n > 0; --n) key += static_cast<char>('a' + rng() % 5);
    // The key is appended, not assigned, because the kept keys lie in front of it in the same
    // buffer. If a refused key were not taken back, the next one would begin with its bytes.
    keys.pending() += key;
    ASSERT_EQ(keys.addPending(), want.insert(key).second) << key;
  }
  EXPECT_EQ(keys.size(), want.size());
}

}  // namespace
}  // namespace quarn::search
