#include "internal/search/csv_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/platform/json/reader.h"

namespace quarn::search {
namespace {

std::string csvOf(const contracts::SearchResponse& r) {
  std::string out;
  WriteFunc sink = [&](std::string_view d) -> Result<void> {
    out.append(d);
    return {};
  };
  EXPECT_TRUE(writeCSV(sink, r));
  return out;
}

constexpr std::string_view kHeader = "title,url,content,host,engine,score,type\n";

TEST(WriteCSV, EmptyResponseIsTheHeaderRow) {
  EXPECT_EQ(csvOf({}), kHeader);
  http::ResponseWriter w;
  w.header().set("Content-Type", "text/plain");
  ASSERT_TRUE(writeCSV(w, {}));
  EXPECT_EQ(w.header().get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), kHeader);
}

TEST(WriteCSV, RowsOfEveryKind) {
  contracts::SearchResponse r;
  contracts::MainResult a;
  a.Title = "Cats, dogs";
  a.URL = "https://user:pw@example.com:8443/p?q=1";
  a.Content = " starts with a blank";
  a.Engine = "google";
  a.Score = 1.5;
  r.Results.push_back(a);
  contracts::MainResult b;  // no URL, empty content
  b.Title = "say \"hi\"";
  b.Engine = "bing";
  r.Results.push_back(b);

  auto answers = json::Parse(
      R"([{"title":"T","url":"http://[::1]:80/x","content":"c","engine":"e","score":3},
          {"title":7,"score":"3"},
          {"score":0.25,"url":"mailto:a@b.c"}])");
  ASSERT_TRUE(answers);
  for (const json::Value& v : *answers->if_array()) r.Answers.push_back(*v.if_object());
  r.Suggestions.push_back("sugg");
  r.Corrections.push_back("line\nbreak");

  EXPECT_EQ(csvOf(r), std::string(kHeader) +
                          "\"Cats, dogs\",https://user:pw@example.com:8443/p?q=1,\" starts with a blank\","
                          "example.com:8443,google,1.5,result\n"
                          "\"say \"\"hi\"\"\",,,,bing,0,result\n"
                          "T,http://[::1]:80/x,c,[::1]:80,e,3,answer\n"
                          ",,,,,,answer\n"
                          ",mailto:a@b.c,,,,0.25,answer\n"
                          "sugg,,,,,,suggestion\n"
                          "\"line\nbreak\",,,,,,correction\n");
}

TEST(AppendCSVRow, Quoting) {
  struct Case {
    std::string field;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},          // no-break space
      {"\xE3\x80\x80ideo", "\"\xE3\x80\x80ideo\""},  // ideographic space
      {"trail ", "trail "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"\xFF bad", "\xFF bad"},  // invalid UTF-8 is no white space
  };
  for (const Case& c : cases) {
    std::string out;
    const std::string_view fields[] = {c.field};
    appendCSVRow(out, fields);
    EXPECT_EQ(out, c.want + "\n") << c.field;
  }
}

TEST(FormatFloat, PlainShortestForm) {
  struct Case {
    double d;
    std::string want;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {0, "0"},
      {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      // Large values keep only their shortest digits, padded with zeros.
      {1e23, "100000000000000000000000"},
      {1.2345678901234567e19, "12345678901234567000"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFloat(c.d), c.want) << c.want;
  EXPECT_EQ(formatFloat(std::numeric_limits<double>::max()).size(), 309u);
  std::string tiny = formatFloat(-std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny.rfind("-0.000", 0), 0u);
  EXPECT_EQ(tiny.back(), '5');
}

TEST(ScoreString, Values) {
  struct Case {
    std::string json;  // "" for an absent value
    std::string want;
  } cases[] = {
      {"", ""},       {"3", "3"},
      {"-12", "-12"}, {"9007199254740993", "9007199254740993"},  // integer digits kept exactly
      {"2.5", "2.5"}, {"1e2", "100"},
      {"1.0", "1"},   {"1e-7", "0.0000001"},
      {"1e400", ""},  {"\"3\"", ""},
      {"true", ""},   {"null", ""},
      {"[1]", ""},    {"{\"a\":1}", ""},
  };
  for (const Case& c : cases) {
    if (c.json.empty()) {
      EXPECT_EQ(scoreString(nullptr), c.want);
      continue;
    }
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(scoreString(&*v), c.want) << c.json;
  }
  auto eighth = json::Value::FromDouble(0.125);
  ASSERT_TRUE(eighth);
  EXPECT_EQ(scoreString(&*eighth), "0.125");
}

TEST(HostFromURL, Hosts) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://example.com/a", "example.com"},
      {"https://user:secret@example.com:8080/p", "example.com:8080"},
      {"http://user@host", "host"},
      {"http://[2001:db8::1]:443/", "[2001:db8::1]:443"},
      {"//cdn.example.net/x.js", "cdn.example.net"},
      {"  https://spaced.example/ ", ""},  // the untrimmed text does not parse
      {"/relative/path", ""},
      {"mailto:someone@example.com", ""},
      {"", ""},
      {" \t", ""},
      {"http://[::1/", ""},
      {"http://host:port/", ""},
      {"http://bad\x01host/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostFromURL(c.url), c.want) << c.url;
}

TEST(BufferedWriter, ChunksAndStopsAtTheFirstFailure) {
  std::vector<std::size_t> chunks;
  WriteFunc sink = [&](std::string_view d) -> Result<void> {
    chunks.push_back(d.size());
    return {};
  };
  {
    BufferedWriter w(sink);
    ASSERT_TRUE(w.write(std::string(4000, 'a')));
    ASSERT_TRUE(w.write(std::string(200, 'b')));  // fills the buffer: one 4096 chunk
    ASSERT_TRUE(w.write(std::string(10000, 'c')));
    ASSERT_TRUE(w.flush());
  }
  std::size_t total = 0;
  for (std::size_t n : chunks) {
    EXPECT_LE(n, 10000u);
    total += n;
  }
  EXPECT_EQ(chunks.front(), 4096u);
  EXPECT_EQ(total, 14200u);

  // A failing client: the row that hits the failure reports it, nothing
  // after it is attempted, and the final flush's error is not reported twice.
  int calls = 0;
  WriteFunc failing = [&](std::string_view) -> Result<void> {
    ++calls;
    return Fail("write tcp: broken pipe");
  };
  contracts::SearchResponse big;
  for (int i = 0; i < 500; ++i) {
    contracts::MainResult m;
    m.Title = std::string(100, 't');
    big.Results.push_back(m);
  }
  auto r = writeCSV(failing, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write tcp: broken pipe");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quarn::search
