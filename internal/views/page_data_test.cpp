/*
 * Checks the page model that FromResponse builds: paging, the fixed tables, the request's filters,
 * and the rows, answers and infoboxes taken from the response. Each test fills a SearchResponse by
 * hand, calls FromResponse and compares fields of the returned PageData; no template is rendered.
 * The link rule, the decoding of character references and the choice of item template are tested
 * through the same call, on rows made to trigger them.
 */
#include "internal/views/page_data.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/views/test_rows.h"

namespace quarn::views {
namespace {

using contracts::MainResult;
using contracts::SearchResponse;
using viewstest::row;

// Only the number of rows matters to the callers, so all rows are identical; 0 gives a response
// without results.
SearchResponse withResults(int n) {
  SearchResponse resp;
  for (int i = 0; i < n; ++i) resp.Results.push_back(row("default.html", "t", "https://a.example/"));
  return resp;
}

TEST(FromResponse, Paging) {
  struct Case {
    std::int64_t page;
    std::int64_t prev, next;
    std::int64_t first;  // first button; ten in all
  };
  // Pages 5 and 6 are the turning point: the window starts at 1 up to page 5, then at 6 - 4 = 2.
  // Page 1 has itself as its previous page.
  const Case cases[] = {
      {1, 1, 2, 1}, {2, 1, 3, 1}, {5, 4, 6, 1}, {6, 5, 7, 2}, {50, 49, 51, 46},
  };
  for (const auto& c : cases) {
    PageData p = FromResponse(withResults(1), "q", c.page, "", "", "");
    EXPECT_EQ(p.Pageno, c.page);
    EXPECT_EQ(p.PrevPage, c.prev) << "page " << c.page;
    EXPECT_EQ(p.NextPage, c.next) << "page " << c.page;
    // ASSERT ends the test here on a wrong count, because the loop below indexes ten buttons.
    ASSERT_EQ(p.PageNumbers.size(), 10u) << "page " << c.page;
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(p.PageNumbers[i].Num, c.first + static_cast<std::int64_t>(i)) << "page " << c.page;
      // Compared on all ten buttons, so a second marked button fails as well as a missing one.
      EXPECT_EQ(p.PageNumbers[i].IsCurrent, p.PageNumbers[i].Num == c.page) << "page " << c.page;
    }
  }
}

TEST(FromResponse, NextDependsOnlyOnHavingResults) {
  EXPECT_FALSE(FromResponse(withResults(0), "q", 1, "", "", "").HasNext);
  // One result far past any total still offers a next page.
  EXPECT_TRUE(FromResponse(withResults(1), "q", 900, "", "", "").HasNext);
}

// Two sums could pass the limit: pageno + 1, and the end of a window that starts at pageno - 4.
// The next page stays at max and the window ends there, so the current page is the tenth button,
// not the fifth.
TEST(FromResponse, PageNumberAtTheIntegerLimitDoesNotOverflow) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  PageData p = FromResponse(withResults(1), "q", max, "", "", "");
  EXPECT_EQ(p.NextPage, max);
  ASSERT_EQ(p.PageNumbers.size(), 10u);
  EXPECT_EQ(p.PageNumbers.back().Num, max);
  EXPECT_TRUE(p.PageNumbers.back().IsCurrent);
}

TEST(FromResponse, CategoryAndFilters) {
  PageData none = FromResponse(withResults(0), "q", 1, "", "h", "news");
  EXPECT_EQ(none.ActiveCategory, "all");
  EXPECT_FALSE(none.IsImageSearch);
  EXPECT_EQ(none.ActiveTime, "h");
  EXPECT_EQ(none.ActiveType, "news");
  EXPECT_TRUE(FromResponse(withResults(0), "q", 1, "images", "", "").IsImageSearch);
  // The category is compared with its case, so a capital letter is enough to lose the image view.
  EXPECT_FALSE(FromResponse(withResults(0), "q", 1, "Images", "", "").IsImageSearch);

  // The fixed tables, in their order.
  EXPECT_EQ(none.Categories, (std::vector<std::string>{"all", "news", "images", "videos", "maps"}));
  EXPECT_EQ(none.DisabledCategories, (std::vector<std::string>{"shopping", "music", "weather"}));
  // Five enabled categories and three disabled ones, each with an icon.
  EXPECT_EQ(none.CategoryIcons.size(), 8u);
  EXPECT_EQ(none.CategoryIcons.at("images"), "\U0001F5BC\uFE0F");
  ASSERT_EQ(none.TimeFilters.size(), 6u);
  EXPECT_EQ(none.TimeFilters[2].Label, "Past 24 hours");
  EXPECT_EQ(none.TimeFilters[2].Value, "d");
  ASSERT_EQ(none.TypeFilters.size(), 4u);
  EXPECT_EQ(none.TypeFilters[2].Value, "video");
}

TEST(FromResponse, ResultViews) {
  SearchResponse resp;
  resp.NumberOfResults = 7;
  resp.UnresponsiveEngines.push_back({"bing", "timeout"});
  resp.Corrections.push_back("fix");
  resp.Suggestions.push_back("more");
  // One row with encoded markup, a script link and a data: image. The title decodes to real angle
  // brackets, so SafeTitle still has to be escaped on the page.
  MainResult evil = row("default.html", "&lt;b&gt;x&lt;/b&gt; &amp; y", "javascript:alert(1)");
  evil.Content = "it&#39;s";
  evil.Thumbnail = "data:image/png;base64,AAAA";
  resp.Results.push_back(evil);
  // A scheme in capitals and an address without a scheme both pass, and come back letter for
  // letter.
  MainResult video = row("videos.html", "v", "HTTPS://Video.example/x");
  video.Thumbnail = "//img.example/t.jpg";
  resp.Results.push_back(video);
  // The template name counts as video without ".html" too, and a row without a link must not gain
  // one.
  resp.Results.push_back(row("videos", "v2", std::nullopt));
  resp.Results.push_back(row("images", "i", "/relative/path"));

  PageData p = FromResponse(resp, "q", 1, "", "", "");
  EXPECT_EQ(p.NumberOfResults, 7);
  EXPECT_EQ(p.UnresponsiveEngines.size(), 1u);
  EXPECT_EQ(p.Corrections, std::vector<std::string>{"fix"});
  EXPECT_EQ(p.Suggestions, std::vector<std::string>{"more"});
  EXPECT_TRUE(p.SourceURL.empty());
  EXPECT_FALSE(p.ShowHeader);
  ASSERT_EQ(p.Results.size(), 4u);

  const ResultView& e = p.Results[0];
  EXPECT_EQ(e.TemplateName, "result_item");
  ASSERT_TRUE(e.URL.has_value());  // still present, but no longer a link
  EXPECT_EQ(*e.URL, "");
  EXPECT_EQ(e.Thumbnail, "");
  EXPECT_EQ(e.Title, "&lt;b&gt;x&lt;/b&gt; &amp; y");  // the row itself is unchanged
  EXPECT_EQ(e.SafeTitle, "<b>x</b> & y");
  EXPECT_EQ(e.SafeContent, "it's");

  EXPECT_EQ(p.Results[1].TemplateName, "video_item");
  EXPECT_EQ(p.Results[1].URL, "HTTPS://Video.example/x");
  EXPECT_EQ(p.Results[1].Thumbnail, "//img.example/t.jpg");
  EXPECT_EQ(p.Results[2].TemplateName, "video_item");
  EXPECT_FALSE(p.Results[2].URL.has_value());
  // "images" is not one of the video names, so TemplateName falls to the default; the
  // site-relative link below is kept.
  EXPECT_EQ(p.Results[3].TemplateName, "result_item");
  EXPECT_EQ(p.Results[3].URL, "/relative/path");
}

// The row's link is one the rule leaves alone, so differing JSON would point to the view's own
// fields leaking into the output.
TEST(FromResponse, ResultViewWritesItsMainResultJSON) {
  MainResult r = row("default.html", "t", "https://a.example/");
  SearchResponse resp;
  resp.Results.push_back(r);
  PageData p = FromResponse(resp, "q", 1, "", "", "");
  auto got = p.Results[0].MarshalJSON();
  auto want = r.MarshalJSON();
  // Both results are dereferenced next, so both must hold a value.
  ASSERT_TRUE(got && want);
  EXPECT_EQ(*got, *want);
}

TEST(FromResponse, AnswersAndInfoboxes) {
  auto obj = [](std::initializer_list<json::Member> m) { return json::Object(m); };
  SearchResponse resp;
  resp.Answers.push_back(obj({{"answer", json::Value("42")}}));
  // A number, an empty text and an object without the key are each skipped, so five answers give
  // two, in their order.
  resp.Answers.push_back(obj({{"answer", json::Value::Number(7)}}));
  resp.Answers.push_back(obj({{"answer", json::Value("")}}));
  resp.Answers.push_back(obj({{"url", json::Value("https://a.example/")}}));
  resp.Answers.push_back(obj({{"answer", json::Value("second")}}));
  resp.Infoboxes.push_back(obj({{"img_src", json::Value("https://img.example/a.png")}}));
  // The numeric title reads as empty, but the body keeps the box; the refused image is blanked
  // without dropping it.
  resp.Infoboxes.push_back(obj(
      {{"title", json::Value::Number(1)}, {"infobox", json::Value("body")}, {"img_src", json::Value("javascript:x")}}));
  resp.Infoboxes.push_back(obj({{"title", json::Value("T")}, {"img_src", json::Value("https://img.example/b.png")}}));

  PageData p = FromResponse(resp, "q", 1, "", "", "");
  EXPECT_EQ(p.Answers, (std::vector<std::string>{"42", "second"}));
  ASSERT_EQ(p.Infoboxes.size(), 2u);  // the image-only one adds nothing
  EXPECT_EQ(p.Infoboxes[0].Title, "");
  EXPECT_EQ(p.Infoboxes[0].Content, "body");
  EXPECT_EQ(p.Infoboxes[0].ImgSrc, "");
  EXPECT_EQ(p.Infoboxes[1].Title, "T");
  EXPECT_EQ(p.Infoboxes[1].ImgSrc, "https://img.example/b.png");
}

}  // namespace
}  // namespace quarn::views
