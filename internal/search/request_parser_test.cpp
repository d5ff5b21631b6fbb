/*
 * Checks each parameter of a search request on its own: which values are accepted, what they
 * become, and which fixed error the rest give. Most tests walk a table of cases, append each case
 * to a minimal valid query, parse it, and compare either the error text or the resulting field.
 * Table values are therefore usually in URL-encoded form and pass through the form reader first;
 * the test of `q` itself fills a Form by hand instead. Access tokens and engine names are also
 * tested through their own functions. The tests share no mutable state and can run in any order.
 */
#include "internal/search/request_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace quarn::search {
namespace {

using ::testing::ElementsAre;

// The query is stored undecoded, so in the tables below `+` and `%20` both mean a space, and a
// real plus sign has to be written `%2B`.
http::Request get(std::string query) {
  http::Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  return r;
}

// Runs the parse and returns the error text, or "" on success.
std::string parseError(const http::Request& r) {
  auto got = ParseSearchRequest(r);
  // An empty string means success, so a caller that expects an error must also check that the text
  // is not empty.
  return got ? std::string() : got.error().message();
}

TEST(ParseSearchRequest, DefaultsForAPlainQuery) {
  auto got = ParseSearchRequest(get("q=cats"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Format.str(), "json");
  EXPECT_EQ(got->Query, "cats");
  EXPECT_EQ(got->Pageno, 1);
  EXPECT_EQ(got->Safesearch, 0);
  // Time range and timeout are left unset when absent, while language and categories get real
  // default values.
  EXPECT_FALSE(got->TimeRange);
  EXPECT_FALSE(got->TimeoutLimit);
  EXPECT_EQ(got->Language, "auto");
  EXPECT_TRUE(got->Engines.empty());
  EXPECT_THAT(got->Categories, ElementsAre("general"));
  EXPECT_TRUE(got->EngineData.empty());
  EXPECT_EQ(got->AccessToken, "");
}

TEST(ParseSearchRequest, Format) {
  struct Case {
    std::string query;
    std::string accept;
    std::string want;
  } cases[] = {
      {"format=CSV", "", "csv"},
      {"format=rss", "text/html", "rss"},
      {"format=Json", "text/html", "json"},
      {"format=html", "", "html"},
      {"format=xml", "", "json"},
      {"format=xml", "application/xml,text/html;q=0.9,*/*", "html"},
      {"format=+json", "text/html", "html"},  // not trimmed
      {"", "", "json"},
      {"", "application/json", "json"},
      {"", "TEXT/HTML", "json"},  // the Accept test is case-sensitive
  };
  for (const Case& c : cases) {
    http::Request r = get("q=a&" + c.query);
    // An empty `accept` means that no header is sent at all, not a header with an empty value.
    if (!c.accept.empty()) r.header.add("Accept", c.accept);
    auto got = ParseSearchRequest(r);
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got->Format.str(), c.want) << c.query << " / " << c.accept;
  }
}

TEST(ParseSearchRequest, OnlyTheFirstAcceptHeaderCounts) {
  http::Request r = get("q=a");
  r.header.add("Accept", "application/json");
  r.header.add("Accept", "text/html");
  // Joining the two headers, or taking the last, would give HTML here.
  EXPECT_EQ(ParseSearchRequest(r)->Format.str(), "json");
}

TEST(ParseSearchRequest, Query) {
  const std::string threeByte = "\xE2\x82\xAC";  // the euro sign
  std::string fourHundred;
  // 400 characters of three bytes make 1200 bytes, over the limit of 1024, although the character
  // count is well below it. This fails if the limit is ever counted in characters.
  for (int i = 0; i < 400; ++i) fourHundred += threeByte;
  struct Case {
    std::string q;  // raw, unescaped; the test escapes nothing but '&', '=', '%' and '+'
    std::string wantError;
  } cases[] = {
      {"", "missing required parameter: q"},
      {"  ", "missing required parameter: q"},
      {"\xC2\xA0\t", "missing required parameter: q"},  // no-break space and tab are blank
      {std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "query exceeds maximum length"},
      {fourHundred, "query exceeds maximum length"},  // 400 characters, 1200 bytes
      {std::string(1023, ' '), "missing required parameter: q"},
      {std::string(2000, ' '), "missing required parameter: q"},  // blank wins over length
  };
  for (const Case& c : cases) {
    http::Request r;
    r.method = "GET";
    Form form;
    // Added straight to the form, the value needs no escaping and its length is exactly what the
    // parser measures.
    form.add("q", c.q);
    auto got = ParseSearchRequest(r, form);
    // Success maps to an empty string, so one comparison covers both the accepted and the refused
    // cases.
    EXPECT_EQ(got ? "" : got.error().message(), c.wantError) << c.q.size() << " bytes";
  }
}

TEST(ParseSearchRequest, QueryIsKeptUntrimmedAndDecoded) {
  // `%26` is decoded only after the pairs are split, so it becomes part of the value and does not
  // end it. The outer spaces survive, because trimming serves only to detect a blank query.
  auto got = ParseSearchRequest(get("q=%20cats+%26+dogs%20"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, " cats & dogs ");
}

TEST(ParseSearchRequest, NumericParameters) {
  // Both numbers are trimmed whole decimal integers with an optional sign. `safesearch=+1` is
  // really a space and 1, while `pageno=%2B7` carries a true plus. The largest 64-bit value is
  // accepted and the next one refused, neither wrapped nor clamped. `-0` is zero and so lies
  // within 0 to 2. In rows with an error the two numbers are not read.
  struct Case {
    std::string query;
    std::string wantError;
    std::int64_t pageno;
    int safesearch;
  } cases[] = {
      {"pageno=", "", 1, 0},
      {"pageno=%203%20", "", 3, 0},
      {"pageno=%2B7", "", 7, 0},
      {"pageno=9223372036854775807", "", INT64_MAX, 0},
      {"pageno=9223372036854775808", "invalid parameter: pageno", 0, 0},
      {"pageno=0", "invalid parameter: pageno", 0, 0},
      {"pageno=-2", "invalid parameter: pageno", 0, 0},
      {"pageno=two", "invalid parameter: pageno", 0, 0},
      {"pageno=1.0", "invalid parameter: pageno", 0, 0},
      {"pageno=0x10", "invalid parameter: pageno", 0, 0},
      {"pageno=%2B", "invalid parameter: pageno", 0, 0},
      {"safesearch=2", "", 1, 2},
      {"safesearch=-0", "", 1, 0},
      {"safesearch=+1", "", 1, 1},
      {"safesearch=-1", "invalid parameter: safesearch", 0, 0},
      {"safesearch=3", "invalid parameter: safesearch", 0, 0},
      {"safesearch=99999999999999999999", "invalid parameter: safesearch", 0, 0},
      {"safesearch=on", "invalid parameter: safesearch", 0, 0},
      // The steps run in order: the first failing one decides.
      {"pageno=0&safesearch=9", "invalid parameter: pageno", 0, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseSearchRequest(get("q=a&" + c.query));
    if (!c.wantError.empty()) {
      EXPECT_EQ(got ? "" : got.error().message(), c.wantError) << c.query;
      continue;
    }
    ASSERT_TRUE(got) << c.query << ": " << got.error().message();
    EXPECT_EQ(got->Pageno, c.pageno) << c.query;
    EXPECT_EQ(got->Safesearch, c.safesearch) << c.query;
  }
}

TEST(ParseSearchRequest, TimeRange) {
  // Absent, empty and `None` all mean no range. Values are trimmed but compared with case, so
  // `+year+` is accepted while `Day` and `none` are errors.
  struct Case {
    std::string value;
    std::optional<std::string> want;
    bool ok;
  } cases[] = {
      {"", std::nullopt, true},      {"None", std::nullopt, true}, {"%20None%20", std::nullopt, true},
      {"day", "day", true},          {"week", "week", true},       {"month", "month", true},
      {"+year+", "year", true},      {"Day", std::nullopt, false}, {"none", std::nullopt, false},
      {"hour", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = ParseSearchRequest(get("q=a&time_range=" + c.value));
    if (!c.ok) {
      EXPECT_EQ(got ? "" : got.error().message(), "invalid parameter: time_range") << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->TimeRange, c.want) << c.value;
  }
}

TEST(ParseSearchRequest, TimeoutLimit) {
  // The accepted syntax is that of floating-point text. A hexadecimal value needs a binary
  // exponent: `0x1p-2` is 1 * 2^-2 = 0.25, but `0x10` is refused. The result must be above zero,
  // which rules out `1e-400` once it has rounded to 0.
  struct Case {
    std::string value;
    std::optional<double> want;
    bool ok;
  } cases[] = {
      {"2.5", 2.5, true},
      {"None", std::nullopt, true},
      {"", std::nullopt, true},
      {"%203%20", 3.0, true},
      {".5", 0.5, true},
      {"5.", 5.0, true},
      {"1e1", 10.0, true},
      {"%2B1E-1", 0.1, true},
      {"0x1p-2", 0.25, true},
      {"1e-400", std::nullopt, false},  // rounds to zero
      {"0", std::nullopt, false},
      {"-0.1", std::nullopt, false},
      {"-inf", std::nullopt, false},
      {"NaN", std::nullopt, false},  // no time limit is "not a number" seconds long
      {"1e400", std::nullopt, false},
      {"1,5", std::nullopt, false},
      {"1_0", std::nullopt, false},
      {"0x10", std::nullopt, false},
      {"soon", std::nullopt, false},
      {".", std::nullopt, false},
      {"1e", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto got = ParseSearchRequest(get("q=a&timeout_limit=" + c.value));
    if (!c.ok) {
      EXPECT_EQ(got ? "" : got.error().message(), "invalid parameter: timeout_limit") << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value << ": " << got.error().message();
    // The comparison is exact, so `+1E-1` must give the very double that the literal 0.1 denotes.
    EXPECT_EQ(got->TimeoutLimit, c.want) << c.value;
  }
  // Infinity written out is accepted and kept as a set value, whereas `1e400` in the table, too
  // large for a double, is an error.
  auto inf = ParseSearchRequest(get("q=a&timeout_limit=Infinity"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(inf->TimeoutLimit && std::isinf(*inf->TimeoutLimit));
}

TEST(ParseSearchRequest, Language) {
  // `auto` has four letters and cannot match the language pattern, so it has to be accepted
  // separately; `all` fits the pattern as it is. The primary part must be lower case and the
  // region exactly two letters, hence `EN` and `en-usa` fail while `en-us` and `pt-BR` keep their
  // spelling.
  struct Case {
    std::string value;
    std::string want;  // "" for the error
  } cases[] = {
      {"", "auto"},    {"auto", "auto"},   {"all", "all"},    {"en", "en"},    {"en-us", "en-us"}, {"pt-BR", "pt-BR"},
      {"fil", "fil"},  {"%20de%20", "de"}, {"EN", ""},        {"en_US", ""},   {"english", ""},    {"e", ""},
      {"en-", ""},     {"en-usa", ""},     {"en-u1", ""},     {"en%0A", "en"},  // trimmed before the match
      {"en%0Aus", ""}, {"Auto", ""},       {"\xC3\xA9n", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseSearchRequest(get("q=a&language=" + c.value));
    if (c.want.empty()) {
      EXPECT_EQ(got ? "" : got.error().message(), "invalid parameter: language") << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->Language, c.want) << c.value;
  }
}

TEST(ParseSearchRequest, EnginesAreFilteredAndLowerCased) {
  // Blank and unknown names vanish without an error, and the repeated `google` stays in its place.
  auto got = ParseSearchRequest(get("q=a&engines=Google,%20,nosuch,BING,google"));
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Engines, ElementsAre("google", "bing", "google"));
  // U+212A KELVIN SIGN lower-cases to an ASCII k.
  got = ParseSearchRequest(get("q=a&engines=wi%E2%84%AAipedia,ddg_images"));
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Engines, ElementsAre("wikipedia", "ddg_images"));
}

TEST(ParseSearchRequest, Categories) {
  // Names come from the `categories` list and from `category_<name>` switches, and a switch set to
  // off also removes a listed name. When nothing is left, `general` takes over, as with
  // `categories=news&category_news=off`. The name after the prefix is not trimmed, so
  // `category_%20d` gives " d".
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"categories=news,images&category_images=off", {"news"}},
      {"category_science=on", {"science"}},
      {"category_science=off", {"general"}},
      {"category_science=", {"science"}},           // an empty value switches it on
      {"category_science=OFF", {"science"}},        // only "off" exactly switches off
      {"category_science=%20off%20", {"general"}},  // the value is trimmed
      {"categories=news&category_news=off", {"general"}},
      {"categories=news&category_=off&category=off", {"news"}},
      {"categories=News,+news+,news", {"News", "news"}},  // as written, once each
      {"categories=+,+", {"general"}},
      {"category_it=on&category_it=off", {"it"}},  // the first value decides
      {"categories=a&category_b=1&category_c=off&category_%20d=1", {"a", "b", " d"}},
  };
  for (const Case& c : cases) {
    auto got = ParseSearchRequest(get("q=a&" + c.query));
    ASSERT_TRUE(got) << c.query;
    // Order is left open, but the match is otherwise exact: a name returned twice would fail.
    EXPECT_THAT(got->Categories, ::testing::UnorderedElementsAreArray(c.want)) << c.query;
  }
}

TEST(ParseSearchRequest, EngineData) {
  // The first dash after the prefix ends the engine name and the rest is the key, so
  // `google-some-key` gives `google` and `some-key`. Without that dash the parameter is skipped.
  // For a repeated key the first value wins. Engine names are not checked against the catalogue,
  // either part may be empty, and values are not trimmed.
  auto got = ParseSearchRequest(
      get("q=a&engine_data-google-some-key=%20v%20&engine_data-google=x&engine_data-bing-k=1&engine_data-bing-k=2"
          "&engine_data-nosuch-k=&engine_data--k=e&engine_data-bing-=empty"));
  ASSERT_TRUE(got);
  using Inner = std::map<std::string, std::string>;
  std::map<std::string, Inner> want = {
      {"google", Inner{{"some-key", " v "}}},
      {"bing", Inner{{"k", "1"}, {"", "empty"}}},
      {"nosuch", Inner{{"k", ""}}},
      {"", Inner{{"k", "e"}}},
  };
  EXPECT_EQ(got->EngineData, want);
}

TEST(ParseAccessToken, PlacesInOrder) {
  // A blank X-Search-Token passes the search on to the next place, but a Bearer header with
  // anything after its seven-byte prefix ends it, even if only spaces follow and the token becomes
  // empty. The word Bearer is matched with case.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string want;
  } cases[] = {
      {{{"Authorization", "Bearer abc"}, {"X-Search-Token", "xst"}}, "token=t", "abc"},
      {{{"Authorization", "Basic dXNlcg=="}}, "token=t", "t"},
      {{{"Authorization", "bearer abc"}}, "token=t", "t"},
      {{{"Authorization", "Bearer "}}, "token=t", "t"},  // seven bytes: no token in it
      {{{"Authorization", "Bearer  abc  "}}, "", "abc"},
      {{{"Authorization", "Bearer    "}}, "token=t", ""},  // a Bearer header is a hit even when blank
      {{{"Authorization", "Bearerabc"}, {"X-Search-Token", " xst "}}, "", "xst"},
      {{{"X-Search-Token", "  "}, {"X-Brave-Access-Token", "brave"}}, "token=t", "brave"},
      {{{"X-Brave-Access-Token", ""}}, "token=%20t%20", "t"},
      {{}, "token=+", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    http::Request r = get(c.query);
    for (const auto& [k, v] : c.headers) r.header.add(k, v);
    EXPECT_EQ(parseAccessToken(r), c.want) << c.query;
  }
}

TEST(KnownEngineNames, TheCatalogue) {
  // Pins the catalogue size, so adding or removing an engine means changing this number as well.
  EXPECT_EQ(knownEngineNames().size(), 15u);
  EXPECT_TRUE(knownEngineNames().contains("qwant_images"));
  EXPECT_THAT(validateEngines({"YouTube", "yahoo", "Brave", "BraveAPI"}), ElementsAre("youtube", "brave", "braveapi"));
}

TEST(ParseSearchRequest, ErrorsCarryNoInput) {
  // Messages are fixed: nothing from the request leaks into them.
  for (std::string q : {"q=a&pageno=%3Cscript%3E", "q=a&language=%3Cb%3E", "q=a&time_range=%3Cx%3E"}) {
    std::string err = parseError(get(q));
    EXPECT_EQ(err.find('<'), std::string::npos) << err;
    // The prefix check proves that the parse did fail. On success the text would be empty, and the
    // search for `<` would pass without testing anything.
    EXPECT_EQ(err.rfind("invalid parameter: ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace quarn::search
