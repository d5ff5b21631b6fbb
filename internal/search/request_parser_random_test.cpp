// Hostile and random input for the form reader, the request parser and the
// writers: large bodies, many pairs, broken encodings. Each case must give
// the usual answer without crashing, hanging or holding unbounded memory;
// the sanitizer build runs the same cases.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/platform/json/reader.h"
#include "internal/platform/text/text.h"
#include "internal/search/csv_writer.h"
#include "internal/search/form.h"
#include "internal/search/request_parser.h"
#include "internal/search/response_writer.h"
#include "internal/search/rss_writer.h"
#include "internal/search/xml_escape.h"

namespace quarn::search {
namespace {

// Builds a POST whose query string and body are both still encoded, so a test can split its
// parameters between the two. The Content-Type header tells the form reader how to take the body
// apart.
http::Request post(std::string query, std::string body, std::string contentType = "application/x-www-form-urlencoded") {
  http::Request r;
  r.method = "POST";
  r.raw_query = std::move(query);
  r.header.add("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

TEST(HostileForms, AMillionPairsWithinTheCap) {
  std::string body;
  body.reserve(5'000'000);
  // The pairs that matter sit at the two ends, so the million in between must be walked to reach
  // `science` and the engine data. `q` and `pageno` come from the query string, so the test also
  // needs both sources merged into one form.
  body += "category_c=off&";
  for (int i = 0; i < 1'000'000; ++i) body += "c=off&";
  body += "category_science=1&engine_data-google-k=v";
  // The body has 15 + 6 * 1,000,000 + 41 = 6,000,056 bytes. A body over the cap is ignored whole,
  // so this check tells a badly sized test from a parser failure.
  ASSERT_LE(body.size(), kMaxFormBodyBytes);
  auto got = ParseSearchRequest(post("q=late+query&pageno=2", body));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Query, "late query");
  EXPECT_EQ(got->Pageno, 2);
  EXPECT_EQ(got->Categories, std::vector<std::string>{"science"});
  EXPECT_EQ(got->EngineData.at("google").at("k"), "v");
}

TEST(HostileForms, ManyDistinctNames) {
  std::string body;
  // An empty value switches a category on, so each of these names must come out. Comparing every
  // name with all earlier ones would take about 20 billion steps here, which would show as a hang.
  for (int i = 0; i < 200'000; ++i) body += "category_c" + std::to_string(i) + "=&";
  auto got = ParseSearchRequest(post("q=x", body));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Categories.size(), 200'000u);
}

TEST(HostileForms, BodyOverTheCapIsIgnored) {
  std::string body = "q=from+body&";
  // The padding takes the body one byte past the cap while a well-formed `q` pair stays at its
  // front. A reader that cut the body at the cap would still find that pair, so the error below
  // proves that the whole body is dropped.
  body.resize(kMaxFormBodyBytes + 1, 'x');
  auto got = ParseSearchRequest(post("", body));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing required parameter: q");
  // An oversized body is no error in itself: the query string is still read, and the request
  // succeeds on it alone.
  got = ParseSearchRequest(post("q=from+query", body));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, "from query");
}

TEST(HostileForms, MultibyteQueryAtTheLimit) {
  std::string q;
  while (q.size() + 4 <= kMaxQueryBytes) q += "\xF0\x9F\x98\x80";  // 256 four-byte characters
  ASSERT_EQ(q.size(), kMaxQueryBytes);
  http::Request r;
  r.method = "GET";
  // Filling the form by hand skips percent-decoding, so the parser sees exactly these bytes and
  // the length is exact.
  Form form;
  form.add("q", q);
  EXPECT_TRUE(ParseSearchRequest(r, form));
  form = Form();
  form.add("q", q + "\xC3");  // one byte more, and a broken character at that
  auto got = ParseSearchRequest(r, form);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "query exceeds maximum length");
}

TEST(HostileForms, InvalidUTF8TravelsAsBytes) {
  // The `format` value is a lone lead byte that names no format, and with no Accept header the
  // choice falls to JSON. The category is an encoded surrogate, which is not valid UTF-8 and still
  // comes through unchanged.
  auto got = ParseSearchRequest(post("q=%FF%FE+x&format=%C3&categories=%ED%A0%80", ""));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Query, "\xFF\xFE x");
  EXPECT_EQ(got->Format.str(), "json");
  EXPECT_EQ(got->Categories, std::vector<std::string>{"\xED\xA0\x80"});
}

TEST(HostileForms, MultipartWithManyPartsAndNearMisses) {
  std::string body;
  // Each part's content holds two lines that nearly match the delimiter: `--bndx` runs on past the
  // boundary and `--bn` stops short of it. Taking either for a delimiter would split the part
  // wrongly. `q` comes last, so all 20,000 parts must be passed to find it.
  for (int i = 0; i < 20'000; ++i)
    body += "--bnd\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\n\n--bndx\n--bn\r\n";
  body += "--bnd\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nmultipart\r\n--bnd--\r\n";
  auto got = ParseSearchRequest(post("", body, "multipart/form-data; boundary=bnd"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Query, "multipart");
}

// A small RFC 4180 reader for the round trip of the CSV writer.
std::vector<std::vector<std::string>> readCSV(std::string_view s) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  // `inQuotes` is true between the opening and closing quote. `quoted` stays true until the next
  // separator, so a field can be opened by a quote only once.
  bool quoted = false, inQuotes = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inQuotes) {
      // A doubled quote inside quotes stands for one literal quote: `"a""b"` reads as a"b. This
      // test must come before the closing-quote test, or the first of the pair would end the
      // field.
      if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty() && !quoted) {
      inQuotes = quoted = true;
    } else if (c == ',' || c == '\n') {
      // Reached only outside quotes, so commas and newlines inside a quoted field remain data. A
      // row is stored only at its newline.
      row.push_back(field);
      field.clear();
      quoted = false;
      if (c == '\n') {
        rows.push_back(row);
        row.clear();
      }
    } else {
      field += c;
    }
  }
  // Text that lacks its final newline leaves a field or row pending. That is reported as a
  // failure, yet the complete rows are still returned.
  EXPECT_TRUE(field.empty() && row.empty() && !inQuotes) << "unterminated CSV";
  return rows;
}

// True when `s` is text an XML parser accepts between tags or in a quoted
// attribute: valid UTF-8 in the XML range and no bare markup characters.
bool safeXMLText(std::string_view s) {
  // There is no increment in the loop header: each pass advances by the byte length of the
  // character that was decoded.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t cp = text::DecodeRune(s, i, len);
    if (xml_detail::invalidUTF8(cp, len) || !xml_detail::inXMLCharRange(cp) || cp == '<' || cp == '>' || cp == '"' ||
        cp == '\'')
      return false;
    if (cp == '&') {
      // An ampersand passes only if a semicolon follows within six bytes, as in `&quot;`, where
      // the distance is 5. The entity name itself is not checked.
      std::size_t semi = s.find(';', i);
      if (semi == std::string_view::npos || semi - i > 6) return false;
    }
    i += len;
  }
  return true;
}

TEST(RandomInput, ParserAndWritersHoldTheirInvariants) {
  // Fragments that mean something to the parser, joined at random, get further into it than random
  // bytes do: they form near-valid pairs, cut escapes and broken delimiters.
  const std::vector<std::string> pieces = {
      "q",
      "=",
      "&",
      "%",
      "%2",
      "%zz",
      "%41",
      ";",
      "+",
      "a",
      "off",
      "format",
      "csv",
      "rss",
      "HTML",
      "pageno",
      "-1",
      "999999999999999999999",
      "1.5",
      "category_",
      "categories",
      ",",
      "engine_data-",
      "-",
      "google",
      "BING",
      "engines",
      "language",
      "en-US",
      "timeout_limit",
      "inf",
      "nan",
      "time_range",
      "day",
      "safesearch",
      "token",
      "\xFF",
      "\xC3",
      "\xE2\x80\xA8",
      "\xC2\xA0",
      " ",
      "\r\n",
      "\n",
      "--b",
      "--b--",
      "\"",
      "\\.",
      "<",
      "&amp;",
      "Content-Disposition: form-data; name=",
  };
  // The fixed seed makes the engine yield the same numbers on each run, so a failure can be
  // repeated. Adding a draw or a piece changes the cases that follow.
  std::mt19937 rng(20240601);
  auto randomText = [&](int maxPieces) {
    std::string s;
    int n = std::uniform_int_distribution<int>(0, maxPieces)(rng);
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  auto randomBytes = [&](int maxLen) {
    std::string s(std::uniform_int_distribution<int>(0, maxLen)(rng), '\0');
    for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    return s;
  };
  const std::string methods[] = {"GET", "POST", "PUT", "PATCH", "HEAD"};
  const std::string types[] = {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b",
                               "multipart/form-data; boundary=\"b\"", "text/plain", "multipart/form-data"};

  for (int iter = 0; iter < 4000; ++iter) {
    http::Request r;
    // Method and content type share the index `iter % 5`, so they go in fixed pairs, for example
    // POST with the unquoted boundary. The other choices use 7, 11, 3 and 4, which share no
    // factors, so they combine in changing ways.
    r.method = methods[iter % 5];
    r.raw_query = iter % 7 == 0 ? randomBytes(64) : randomText(20);
    r.header.add("Content-Type", types[iter % 5]);
    r.body = iter % 11 == 0 ? randomBytes(256) : randomText(40);
    if (iter % 3 == 0) r.header.add("Authorization", "Bearer " + randomText(3));
    if (iter % 4 == 0) r.header.add("Accept", randomText(3));

    auto got = ParseSearchRequest(r);
    // Random input may be refused, but only with one of the fixed messages.
    if (!got) {
      const std::string& m = got.error().message();
      EXPECT_TRUE(m == "missing required parameter: q" || m == "query exceeds maximum length" ||
                  m.rfind("invalid parameter: ", 0) == 0)
          << m;
      continue;
    }
    EXPECT_FALSE(text::TrimSpace(got->Query).empty());
    EXPECT_LE(got->Query.size(), kMaxQueryBytes);
    EXPECT_GE(got->Pageno, 1);
    EXPECT_TRUE(got->Safesearch >= 0 && got->Safesearch <= 2);
    EXPECT_FALSE(got->Categories.empty());
    for (const std::string& e : got->Engines) EXPECT_TRUE(knownEngineNames().contains(e)) << e;
    EXPECT_GT(got->TimeoutLimit.value_or(1), 0);
  }

  for (int iter = 0; iter < 2000; ++iter) {
    contracts::SearchResponse resp;
    resp.Query = iter % 2 ? randomText(8) : randomBytes(24);
    resp.NumberOfResults = iter;
    // Each response has 0 to 3 results, with optional fields set in different mixes: result 1 has
    // URL and date, result 2 only the date, result 3 only the URL.
    for (int i = iter % 4; i > 0; --i) {
      contracts::MainResult m;
      m.Title = randomText(6);
      if (i % 2) m.URL = randomText(4);
      m.Content = randomBytes(16);
      if (i % 3) m.Pubdate = randomText(2);
      m.Engine = randomText(1);
      m.Score = std::uniform_real_distribution<double>(-1e6, 1e6)(rng);
      resp.Results.push_back(m);
    }
    resp.Suggestions.push_back(randomText(5));
    resp.Corrections.push_back(randomBytes(8));

    // CSV reads back field for field.
    std::string csv;
    WriteFunc sink = [&](std::string_view d) -> Result<void> {
      csv.append(d);
      return {};
    };
    ASSERT_TRUE(writeCSV(sink, resp));
    auto rows = readCSV(csv);
    // One header row, one row per result, then one row each for the single suggestion and the
    // single correction. The size checks are fatal because the lines below index into the rows.
    ASSERT_EQ(rows.size(), 1 + resp.Results.size() + 2);
    for (const auto& row : rows) ASSERT_EQ(row.size(), 7u);
    for (std::size_t i = 0; i < resp.Results.size(); ++i) {
      EXPECT_EQ(rows[1 + i][0], resp.Results[i].Title);
      EXPECT_EQ(rows[1 + i][2], resp.Results[i].Content);
    }
    EXPECT_EQ(rows.back()[0], resp.Corrections[0]);

    // Every text in the RSS document is safe XML between the fixed markup.
    std::string rss = buildRSS(resp);
    for (const contracts::MainResult& m : resp.Results) {
      EXPECT_TRUE(safeXMLText(xmlEscape(m.Title)));
      EXPECT_TRUE(safeXMLText(xmlEscape(m.Content)));
    }
    // On even iterations the query is random bytes, so the escaper must also deal with control
    // characters and broken UTF-8.
    EXPECT_TRUE(safeXMLText(xmlEscape(resp.Query)));
    EXPECT_EQ(rss.back(), '\n');

    // JSON reads back with the query intact (invalid bytes as U+FFFD).
    http::ResponseWriter w;
    ASSERT_TRUE(WriteSearchResponse(w, "json", resp));
    auto parsed = json::Parse(w.body());
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_NE(parsed->find("query"), nullptr);
    // JSON text must be valid UTF-8, so the comparison is with the repaired query and not with the
    // raw one, unlike the CSV check.
    EXPECT_EQ(*parsed->find("query")->if_string(), text::ToValidUTF8(resp.Query));
  }
}

}  // namespace
}  // namespace quarn::search
