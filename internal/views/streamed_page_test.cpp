/*
 * Checks that a results page sent in parts shows the same as one rendered in a single go. whole()
 * renders a model with RenderSearch, while stream() sends the same model through StreamedPage:
 * Begin for the frame, Rows and Progress for each batch, End for the rest. The joined parts pass
 * through AsWholePage before they are compared with whole(). The other tests look at single parts:
 * what the first and last hold, and what a batch of rows adds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/views/render.h"
#include "tests/support/streamed_page.h"

namespace quarn::views {
namespace {

using contracts::MainResult;
using contracts::SearchResponse;

MainResult row(std::string tmpl, std::string title, std::string url, std::string engine = "test") {
  MainResult r;
  r.Template = std::move(tmpl);
  r.Title = std::move(title);
  r.URL = std::move(url);
  // Built from r.Title, since title itself has been moved from by now.
  r.Content = "about " + r.Title;
  r.Engine = std::move(engine);
  return r;
}

std::string whole(const PageData& p) {
  http::ResponseWriter w;
  auto ok = RenderSearch(w, p);
  EXPECT_TRUE(ok) << ok.error().message();
  return w.body();
}

struct Parts {
  std::vector<std::string> parts;
  std::string joined() const {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
  }
};

// The page of `last` sent the way the search handler sends it: the frame
// from a model without the answer, then the rows in batches of `batch`
// with a progress update after each, then the closing part.
Parts stream(const PageData& last, std::size_t batch) {
  Parts out;
  // The frame's model has only what is known before an engine answers: query, page number,
  // category and, set next, the source address. Counts, answers and corrections come with the full
  // model given to End.
  PageData frame = FromResponse(SearchResponse{}, last.Query, last.Pageno, last.ActiveCategory, "", "");
  frame.SourceURL = last.SourceURL;
  std::string part;
  auto page = StreamedPage::Begin(frame, 3, part);
  EXPECT_TRUE(page) << page.error().message();
  if (!page) return out;
  out.parts.push_back(std::move(part));
  std::size_t answered = 0;
  for (std::size_t i = 0; i < last.Results.size(); i += batch) {
    // part was moved from, which leaves its content unspecified; clear() makes it empty before
    // more text is appended.
    part.clear();
    std::span<const ResultView> rows(last.Results);
    // The last batch may be short: 4 rows in batches of 3 give spans of 3 and 1.
    auto ok = page->Rows(rows.subspan(i, std::min(batch, rows.size() - i)), part);
    EXPECT_TRUE(ok) << ok.error().message();
    // The batch number stands in for the engines answered, so it can pass the 3 announced, as it
    // does when 4 rows are sent one by one.
    page->Progress(++answered, 3, part);
    out.parts.push_back(std::move(part));
  }
  part.clear();
  auto ok = page->End(last, part);
  EXPECT_TRUE(ok) << ok.error().message();
  out.parts.push_back(std::move(part));
  return out;
}

// Every kind of results block: items of each kind with corrections,
// answers and a count; image grids with rows they leave out and with none
// they show; the no-results notice, and answers that replace it.
TEST(StreamedPage, JoinedPartsShowWhatTheWholePageShows) {
  SearchResponse mixed;
  mixed.Results.push_back(row("default.html", "First & <best>", "https://a.example/x?y=1"));
  mixed.Results.push_back(row("videos.html", "A film", "https://v.example/w"));
  mixed.Results.push_back(row("images", "A picture", "https://i.example/p"));
  mixed.Results.push_back(row("default.html", "Last", "https://z.example/"));
  // Index 2 is the "images" row pushed above; row() sets no thumbnail, so it is added here.
  mixed.Results[2].Thumbnail = "https://i.example/t.png";
  mixed.NumberOfResults = 1200;
  mixed.Corrections.push_back("kats");
  mixed.Answers.push_back(json::Object{{"answer", json::Value("Cats purr")}});

  SearchResponse imagesNone;
  imagesNone.Results.push_back(row("default.html", "Not a picture", "https://n.example/"));

  SearchResponse answersOnly;
  answersOnly.Answers.push_back(json::Object{{"answer", json::Value("Just an answer")}});

  struct Case {
    const char* name;
    SearchResponse resp;
    std::string category;
    std::int64_t pageno;
  };
  const Case cases[] = {
      {"mixed rows", mixed, "", 1},
      {"image search", mixed, "images", 3},
      {"image search without image rows", imagesNone, "images", 1},
      {"nothing found", SearchResponse{}, "news", 7},
      {"answers only", answersOnly, "", 1},
  };
  for (const auto& c : cases) {
    PageData last = FromResponse(c.resp, "cats & \"dogs\"", c.pageno, c.category, "", "");
    last.SourceURL = "https://src.example/";
    // One row at a time puts a part boundary after each row, while three at a time groups them.
    // Both must end in the same page.
    for (std::size_t batch : {1u, 3u}) {
      Parts parts = stream(last, batch);
      auto shown = testsupport::AsWholePage(parts.joined());
      ASSERT_TRUE(shown) << c.name << ": " << shown.error().message();
      EXPECT_EQ(*shown, whole(last)) << c.name << ", batches of " << batch;
    }
  }
}

TEST(StreamedPage, FirstPartIsTheFrameWithSearchBoxAndTabs) {
  PageData last = FromResponse(SearchResponse{}, "cats", 1, "news", "", "");
  Parts parts = stream(last, 1);
  // Without rows the loop in stream() does not run, which leaves the frame and the closing part.
  ASSERT_EQ(parts.parts.size(), 2u);
  const std::string& first = parts.parts[0];
  EXPECT_NE(first.find("<title>cats — quarn</title>"), std::string::npos);
  EXPECT_NE(first.find("name=\"q\" value=\"cats\""), std::string::npos);
  EXPECT_NE(first.find("class=\"category-tab active\" role=\"tab\">News"), std::string::npos);
  EXPECT_NE(first.find("Searching 3 engines"), std::string::npos);
  // The first part stops just inside the results container, so that the rows sent next fall into
  // it.
  EXPECT_TRUE(first.ends_with("<div id=\"urls\" role=\"main\">\n")) << first.substr(first.size() - 80);
  EXPECT_EQ(first.find("<footer"), std::string::npos);
  // The closing part holds the count, paging and the end of the document.
  EXPECT_NE(parts.parts[1].find("class=\"pagination\""), std::string::npos);
  EXPECT_TRUE(parts.parts[1].ends_with("</html>\n"));
}

TEST(StreamedPage, RowsPartHoldsOnlyItsRowsAndAProgressScript) {
  PageData last = FromResponse(SearchResponse{}, "cats", 1, "", "", "");
  std::string part;
  auto page = StreamedPage::Begin(last, 2, part);
  ASSERT_TRUE(page);
  // Drops the frame that Begin wrote, so the checks below see just the rows and the progress
  // update.
  part.clear();
  SearchResponse resp;
  resp.Results.push_back(row("default.html", "One", "javascript:alert(1)"));
  PageData rows = FromResponse(resp, "cats", 1, "", "", "");
  ASSERT_TRUE(page->Rows(rows.Results, part));
  page->Progress(1, 2, part);
  EXPECT_TRUE(part.starts_with("<article class=\"result\">")) << part;
  // The row is shown, but its script address must not reach the page.
  EXPECT_EQ(part.find("javascript:"), std::string::npos);
  EXPECT_NE(part.find("1 of 2 engines answered"), std::string::npos);
  EXPECT_EQ(page->rowsSent(), 1u);
  // More answers than announced never read "3 of 2".
  std::string more;
  page->Progress(3, 2, more);
  EXPECT_NE(more.find("3 of 3 engines answered"), std::string::npos);
}

}  // namespace
}  // namespace quarn::views
