/*
 * Runs WriteSearchResponse against a fresh http::ResponseWriter per case and inspects what it
 * recorded: status, headers and body. sample() provides one small response for the cases that need
 * content; the data formats, the exact JSON of an empty response, a failed serialization and the
 * refused formats each have their own test.
 */
#include "internal/search/response_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quarn::search {
namespace {

contracts::SearchResponse sample() {
  contracts::SearchResponse r;
  r.Query = "a<b>&c";
  r.NumberOfResults = 1;
  contracts::MainResult m;
  m.Title = "T";
  m.URL = "https://example.com/";
  m.Engine = "google";
  m.Score = 2;
  r.Results.push_back(m);
  return r;
}

TEST(WriteSearchResponse, DataFormats) {
  struct Case {
    std::string format;
    std::string contentType;
    std::string bodyStart;
  } cases[] = {
      {"json", "application/json; charset=utf-8", "{\"query\":\"a\\u003cb\\u003e\\u0026c\",\"number_of_results\":1,"},
      {"csv", "text/csv; charset=utf-8", "title,url,content,host,engine,score,type\nT,https://example.com/,,"},
      {"rss", "text/xml; charset=utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
  };
  for (const Case& c : cases) {
    http::ResponseWriter w;
    w.header().set("Content-Type", "text/html");  // replaced, not added to
    ASSERT_TRUE(WriteSearchResponse(w, c.format, sample())) << c.format;
    EXPECT_EQ(w.status(), 200) << c.format;
    EXPECT_EQ(w.header().values("Content-Type").size(), 1u) << c.format;
    EXPECT_EQ(w.header().get("Content-Type"), c.contentType) << c.format;
    // rfind with position 0 can match only at the very start, so this is a prefix test and the
    // rest of the body is left open.
    EXPECT_EQ(w.body().rfind(c.bodyStart, 0), 0u) << c.format << ": " << w.body();
    EXPECT_EQ(w.body().back(), '\n') << c.format;
  }
}

TEST(WriteSearchResponse, JSONIsCompactWithOneLineFeed) {
  http::ResponseWriter w;
  contracts::SearchResponse empty;
  ASSERT_TRUE(WriteSearchResponse(w, "json", empty));
  EXPECT_EQ(w.body(),
            "{\"query\":\"\",\"number_of_results\":0,\"results\":null,\"answers\":null,\"corrections\":null,"
            "\"infoboxes\":null,\"suggestions\":null,\"unresponsive_engines\":null}\n");
}

TEST(WriteSearchResponse, JSONFailureWritesNothing) {
  contracts::SearchResponse r = sample();
  // JSON has no number for infinity, so serialization fails before anything is written.
  r.Results[0].Score = std::numeric_limits<double>::infinity();
  http::ResponseWriter w;
  EXPECT_FALSE(WriteSearchResponse(w, "json", r));
  EXPECT_FALSE(w.wroteHeader());
  EXPECT_EQ(w.body(), "");
}

TEST(WriteSearchResponse, HTMLAndUnknownFormats) {
  http::ResponseWriter html;
  ASSERT_TRUE(WriteSearchResponse(html, "html", sample()));
  EXPECT_EQ(html.status(), 501);
  EXPECT_EQ(html.body(), "format=html not implemented yet");
  EXPECT_FALSE(html.header().has("Content-Type"));

  // The match is case-sensitive: "JSON" fails although "json" is accepted.
  for (std::string format : {"xml", "JSON", ""}) {
    http::ResponseWriter w;
    auto r = WriteSearchResponse(w, format, sample());
    ASSERT_FALSE(r) << format;
    EXPECT_EQ(r.error().message(), "unsupported format: " + format);
    EXPECT_FALSE(w.wroteHeader());
    EXPECT_TRUE(w.header().empty());
  }
}

}  // namespace
}  // namespace quarn::search
