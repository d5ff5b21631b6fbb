/*
 * Checks the rendered HTML pages and the OpenSearch description by rendering into an in-memory
 * ResponseWriter and searching the text for exact pieces of markup, so a change to a template's
 * spacing or attribute order can fail a test. Search pages start as a SearchResponse, which
 * FromResponse turns into the PageData that the helpers full and fragment render; a few tests fill
 * PageData by hand. The compiled templates and their Settings are shared by the whole process.
 * Tests that call Init with settings of their own therefore end by calling it with default
 * Settings, which the other tests expect.
 */
#include "internal/views/render.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/search/rss_writer.h"
#include "internal/views/test_rows.h"

namespace quarn::views {
namespace {

using contracts::MainResult;
using contracts::SearchResponse;
using viewstest::row;

// Renders the full page and checks status and content type on the way, so callers need only look
// at the markup. A failed check is recorded and the body still returned. The error is read only
// when the check fails, because gtest evaluates the streamed message only then.
std::string full(const PageData& p) {
  http::ResponseWriter w;
  auto r = RenderSearch(w, p);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.status(), 200);
  return w.body();
}

// Same as full for the results block alone, without the status check.
std::string fragment(const PageData& p) {
  http::ResponseWriter w;
  auto r = RenderSearchFragment(w, p);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  return w.body();
}

// Counts plain substring matches, not elements: "<script" also matches a tag with attributes. The
// search resumes one byte after the last match, so overlapping matches count too: "aa" is found
// twice in "aaa". Tests that need one exact class include the closing quote in the needle.
std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Every value of a URL attribute (href, src) in the page.
std::vector<std::string> urlAttributes(const std::string& page) {
  // The values come out still escaped for HTML, all href values first and then the src values, not
  // in page order.
  std::vector<std::string> out;
  for (const char* attr : {"href=\"", "src=\""}) {
    for (std::size_t at = page.find(attr); at != std::string::npos; at = page.find(attr, at + 1)) {
      // The value runs from after the opening quote to the next double quote. This relies on the
      // templates writing a quote inside a value as an entity; a raw one would cut the value
      // short.
      std::size_t start = at + std::char_traits<char>::length(attr);
      out.push_back(page.substr(start, page.find('"', start) - start));
    }
  }
  return out;
}

// Puts markup into the title, content, engine name, correction, answer and query at once, across
// the three row templates. A script tag that came through unescaped from one of them would raise
// the count of "<script" above the page's own two.
TEST(Render, ResultTextNeverBecomesMarkup) {
  SearchResponse resp;
  // The title mixes tags already written as entities with raw ones. Entities are decoded once and
  // the whole is escaped once, so both kinds end up as "&lt;...&gt;". Escaping without decoding
  // would give "&amp;lt;b&amp;gt;" and fail the search below.
  MainResult r = row("default.html", "&lt;b&gt;bold&lt;/b&gt; <script>alert(1)</script>", "https://a.example/");
  r.Content = "<img src=x onerror=alert(2)> &lt;i&gt;";
  r.Engine = "<b>engine</b>";
  resp.Results.push_back(r);
  resp.Results.push_back(row("videos.html", "<script>v()</script>", "https://v.example/"));
  resp.Results.push_back(row("images", "<script>i()</script>", "https://i.example/"));
  resp.Corrections.push_back("<script>c()</script>");
  json::Object answer{{"answer", json::Value("<script>a()</script>")}};
  resp.Answers.push_back(answer);

  // The query starts with a quote and a bracket, which would end the search box's value attribute
  // if they were written raw.
  PageData p = FromResponse(resp, "\"><script>q()</script>", 2, "", "", "");
  const std::string page = full(p);
  // The decoded title shows the tag's characters as text, not bold text.
  EXPECT_NE(page.find("&lt;b&gt;bold&lt;/b&gt; &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Covers the engine name as well as the title, since both carry a b tag.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<img src=x"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(2)&gt; &lt;i&gt;"), std::string::npos);
  // The only scripts are the page's own, in the head: the theme and the
  // suggestions.
  EXPECT_EQ(count(page, "<script"), 2u);
  EXPECT_NE(page.find("<script src=\"/static/js/autocomplete.js\" defer></script>"), std::string::npos);
  // The query in attribute values cannot close the attribute.
  EXPECT_EQ(page.find("\"><script>q()"), std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;q()&lt;/script&gt;\""), std::string::npos);
}

// Three templates with five addresses each give fifteen rows, each with the address as both link
// and thumbnail.
TEST(Render, DangerousURLsAreNeverLiveLinks) {
  // Built by hand, past FromResponse's own check, to test the templates'.
  PageData p;
  p.Query = "q";
  p.Pageno = 1;
  for (const char* tmpl : {"default.html", "videos.html", "images"}) {
    for (const char* url : {"javascript:alert(1)", "JaVaScRiPt:alert(1)", " javascript:alert(1)",
                            "data:text/html,<script>x</script>", "vbscript:x"}) {
      ResultView v;
      v.Template = tmpl;
      // Both title fields are set because FromResponse, which is bypassed here, is not there to
      // fill them.
      v.Title = v.SafeTitle = "t";
      v.URL = url;
      v.Thumbnail = url;
      p.Results.push_back(v);
    }
  }
  // Both layouts are needed: an image search shows image rows alone, so the default and video rows
  // are tested by the first pass.
  for (bool images : {false, true}) {
    p.IsImageSearch = images;
    // The page is a temporary, but the loop is sound because urlAttributes returns copies and the
    // range keeps that vector alive.
    for (const std::string& value : urlAttributes(full(p))) {
      // Browsers match a scheme without regard to case and skip blanks before it, so the value is
      // normalised the same way before comparing.
      std::string v = text::ToLowerASCII(value);
      // For an empty or all-blank value the search gives npos, and erasing that many characters
      // simply empties the string.
      v.erase(0, v.find_first_not_of(" \t\n"));
      for (const char* scheme : {"javascript:", "data:", "vbscript:"}) {
        EXPECT_FALSE(v.starts_with(scheme)) << value;
      }
    }
  }
}

// The counterpart that goes through FromResponse: a row with a refused link keeps its title but
// gets an empty href, and a data: thumbnail is dropped.
TEST(Render, SanitisedResultLinks) {
  SearchResponse resp;
  resp.Results.push_back(row("default.html", "t", "javascript:alert(1)"));
  MainResult v = row("videos.html", "v", "https://v.example/");
  v.Thumbnail = "data:image/png;base64,AAAA";
  resp.Results.push_back(v);
  const std::string page = fragment(FromResponse(resp, "q", 1, "", "", ""));
  EXPECT_NE(page.find("<a href=\"\" target=\"_blank\" rel=\"noopener noreferrer\">t</a>"), std::string::npos);
  EXPECT_EQ(page.find("result_thumbnail"), std::string::npos);  // dropped thumbnail, no image block
}

TEST(Render, URLQueryEscape) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A plus sign has to become "%2B", because a bare "+" stands for a blank. The last case shows
  // that escaping works on bytes: "é" is two bytes in UTF-8, C3 and A9, and gives two escapes.
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"\"<'>", "%22%3C%27%3E"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLQueryEscape(c.in), c.want) << c.in;
}

// The query passes through two escapes here. The "&" typed by the user becomes "%26" inside the
// parameter, while the "&" between parameters becomes "&amp;" for the attribute.
TEST(Render, CategoryTabs) {
  PageData p = FromResponse(SearchResponse{}, "a b&c", 1, "", "", "");
  std::string page = full(p);
  // The All tab has an empty category and no categories parameter, so the attribute closes right
  // after "category=".
  EXPECT_NE(page.find("href=\"/search?q=a+b%26c&amp;category=\" class=\"category-tab active\""), std::string::npos);
  // Every tab but All searches its category, beside the highlight.
  for (const char* tab : {"general", "it", "news", "images"}) {
    // The needle ends with the class's closing quote, so a match also shows that the tab is not
    // the active one.
    EXPECT_NE(page.find(std::string("href=\"/search?q=a+b%26c&amp;category=") + tab + "&amp;categories=" + tab +
                        "\" class=\"category-tab\""),
              std::string::npos)
        << tab;
  }
  // "category=" does not contain "categories=", so this counts just the four named tabs.
  EXPECT_EQ(count(page, "categories="), 4u);
  EXPECT_EQ(count(page, "category-tab active"), 1u);

  page = full(FromResponse(SearchResponse{}, "x", 1, "images", "", ""));
  EXPECT_NE(page.find("categories=images\" class=\"category-tab active\""), std::string::npos);
  EXPECT_EQ(count(page, "category-tab active"), 1u);
  // A category without a tab marks none.
  EXPECT_EQ(count(full(FromResponse(SearchResponse{}, "x", 1, "videos", "", "")), "category-tab active"), 0u);
}

// Names and messages of engines are treated as untrusted text like the results, so one entry
// carries markup in both fields.
TEST(Render, EnginesThatDidNotAnswerAreNamedUnderTheResults) {
  SearchResponse resp;
  resp.Results.push_back(row("default.html", "web", "https://w.example/"));
  EXPECT_EQ(count(full(FromResponse(resp, "x", 1, "", "", "")), "unresponsive-engines"), 0u);

  resp.UnresponsiveEngines.push_back({"bing", "bing error: status 503"});
  resp.UnresponsiveEngines.push_back({"<b>evil</b>", "a & <script>"});
  const std::string page = fragment(FromResponse(resp, "x", 1, "", "", ""));
  const auto line = page.find("class=\"unresponsive-engines\"");
  ASSERT_NE(line, std::string::npos);
  // If the rows block were missing, find would give npos, the largest value, and the comparison
  // would fail as it should.
  EXPECT_GT(line, page.find("id=\"urls\""));
  // The needle runs into the next entry to check the separator between two engines as well.
  EXPECT_NE(page.find("bing (bing error: status 503)</span>, <span"), std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;evil&lt;/b&gt; (a &amp; &lt;script&gt;)"), std::string::npos);
  EXPECT_EQ(page.find("<b>evil"), std::string::npos);
}

// Without a category, each row is drawn by its own Template. With the category "images", the same
// response becomes a grid that leaves out the other rows.
TEST(Render, ItemChoiceAndImageGrid) {
  SearchResponse resp;
  resp.Results.push_back(row("default.html", "web", "https://w.example/"));
  resp.Results.push_back(row("videos.html", "vid", "https://v.example/"));
  MainResult img = row("images", "pic", "https://i.example/");
  img.Thumbnail = "https://i.example/t.jpg";
  img.Content = "i.example";
  resp.Results.push_back(img);
  resp.Results.push_back(row("images", "nothumb", "https://n.example/"));

  std::string page = fragment(FromResponse(resp, "q", 1, "", "", ""));
  EXPECT_EQ(page.find("image-grid"), std::string::npos);
  // The class is matched up to its closing quote, so the video row is not counted as a plain one.
  EXPECT_EQ(count(page, "<article class=\"result\">"), 1u);
  EXPECT_EQ(count(page, "<article class=\"result video-result\">"), 1u);
  EXPECT_NE(page.find("<span class=\"engine-badge\">youtube</span>"), std::string::npos);
  // Two image cards: one shows its thumbnail, the other, which has none, shows the placeholder.
  EXPECT_EQ(count(page, "class=\"image-result\""), 2u);
  EXPECT_NE(page.find("<img src=\"https://i.example/t.jpg\" alt=\"pic\""), std::string::npos);
  EXPECT_NE(page.find("class=\"image-placeholder\""), std::string::npos);
  EXPECT_NE(page.find("<div class=\"image-source\">i.example</div>"), std::string::npos);
  // The favicon is asked of this service, by host name.
  EXPECT_NE(page.find("/favicon/w.example"), std::string::npos);

  page = fragment(FromResponse(resp, "q", 1, "images", "", ""));
  EXPECT_NE(page.find("<div class=\"image-grid\">"), std::string::npos);
  EXPECT_EQ(count(page, "class=\"image-result\""), 2u);
  EXPECT_EQ(page.find(">web<"), std::string::npos);  // a default.html row is left out
  // The needle also matches "video-result", so neither the title nor the card of the video row may
  // remain.
  EXPECT_EQ(page.find("vid"), std::string::npos);
}

// The notice needs both the results and the answers to be empty; a single answer is enough to
// suppress it.
TEST(Render, NoResultsNotice) {
  const std::string notice = "<div class=\"no-results\">";
  std::string page = fragment(FromResponse(SearchResponse{}, "q", 1, "", "", ""));
  EXPECT_NE(page.find(notice), std::string::npos);
  EXPECT_NE(page.find("No results found"), std::string::npos);
  // The notice replaces the count, so no line starting with "0" stands beside it.
  EXPECT_EQ(page.find("results-meta\">0"), std::string::npos);

  SearchResponse answered;
  answered.Answers.push_back(json::Object{{"answer", json::Value("42")}});
  page = fragment(FromResponse(answered, "q", 1, "", "", ""));
  EXPECT_EQ(page.find(notice), std::string::npos);
  EXPECT_NE(page.find("<div id=\"answers\"><div class=\"dialog-error\">42</div></div>"), std::string::npos);
}

TEST(Render, FragmentIsTheResultsBlockAlone) {
  SearchResponse resp;
  resp.NumberOfResults = 12;
  resp.Results.push_back(row("default.html", "t", "https://a.example/"));
  resp.Corrections.push_back("one");
  resp.Corrections.push_back("two");
  resp.Answers.push_back(json::Object{{"answer", json::Value("42")}});
  PageData p = FromResponse(resp, "q", 1, "", "", "");
  p.ShowHeader = true;  // left as it is; the fragment never has a frame

  std::string page = fragment(p);
  // These are prefixes, so "<head" would also catch a header element.
  for (const char* tag : {"<html", "<head", "<body", "<footer", "site-header", "results-header", "<main"}) {
    EXPECT_EQ(page.find(tag), std::string::npos) << tag;
  }
  // Each correction is followed by a blank, hence the one after "two". Checking the very start of
  // the text shows that nothing comes before the block.
  EXPECT_TRUE(page.starts_with("<div class=\"correction\">one two </div>")) << page.substr(0, 80);
  EXPECT_NE(page.find("<div class=\"results-meta\">12 results</div>"), std::string::npos);

  // Without corrections the whole div disappears rather than staying empty, so the answers come
  // first.
  resp.Corrections = {};
  page = fragment(FromResponse(resp, "q", 1, "", "", ""));
  EXPECT_TRUE(page.starts_with("<div id=\"answers\">")) << page.substr(0, 80);
}

TEST(Render, Pagination) {
  SearchResponse one;
  one.Results.push_back(row("default.html", "t", "https://a.example/"));
  // On page 3 the previous button submits page 2, and the next button, checked below, submits page
  // 4.
  const std::string prev = "<input type=\"hidden\" name=\"pageno\" value=\"2\"><button type=\"submit\">← Prev</button>";

  std::string page = fragment(FromResponse(one, "a&b", 3, "", "", ""));
  EXPECT_NE(page.find(prev), std::string::npos);
  EXPECT_NE(page.find("<span class=\"page-current\" aria-current=\"page\">3</span>"), std::string::npos);
  // Counts forms whose class is exactly "page-link". The current page is a span, so it is not
  // among the nine.
  EXPECT_EQ(count(page, "<form class=\"page-link\""), 9u);
  EXPECT_NE(page.find("value=\"4\"><button type=\"submit\">Next →</button>"), std::string::npos);
  // The query is escaped for HTML but not for a URL, because the browser encodes form fields
  // itself on submission. Encoding it here too would search for the literal "a%26b".
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"q\" value=\"a&amp;b\">"), std::string::npos);

  page = fragment(FromResponse(one, "q", 1, "", "", ""));
  EXPECT_EQ(page.find("← Prev"), std::string::npos);
  // A page without rows offers no next page, even though its number is above 1.
  page = fragment(FromResponse(SearchResponse{}, "q", 2, "", "", ""));
  EXPECT_EQ(page.find("Next →"), std::string::npos);

  // An error page has no page number and so no pagination.
  PageData bare;
  bare.Query = "q";
  page = fragment(bare);
  EXPECT_EQ(page.find("class=\"pagination\""), std::string::npos);
  EXPECT_NE(page.find("No results found"), std::string::npos);
}

// The query appears in both the title and the search box, and each place has to escape its "<".
TEST(Render, PageFrame) {
  PageData p = FromResponse(SearchResponse{}, "cats <3", 1, "", "", "");
  std::string page = full(p);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\" data-theme=\"light\">"));
  EXPECT_NE(page.find("<title>cats &lt;3 — quarn</title>"), std::string::npos);
  EXPECT_NE(page.find("<main class=\"page-results\">"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"results-content\">"), std::string::npos);
  EXPECT_NE(page.find("value=\"cats &lt;3\""), std::string::npos);
  // An empty SourceURL leaves out the link altogether instead of writing one with an empty
  // address.
  EXPECT_EQ(page.find(">Source</a>"), std::string::npos);

  p.SourceURL = "https://code.example/q?a=1&b=2";
  page = full(p);
  EXPECT_NE(page.find(" · <a href=\"https://code.example/q?a=1&amp;b=2\">Source</a>"), std::string::npos);

  http::ResponseWriter w;
  ASSERT_TRUE(RenderIndex(w, ""));
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(w.body().find("<title>quarn</title>"), std::string::npos);
  EXPECT_NE(w.body().find("<main class=\"page-home\">"), std::string::npos);
  EXPECT_NE(w.body().find("<form class=\"search-form\" method=\"GET\" action=\"/search\" role=\"search\">"),
            std::string::npos);
  EXPECT_EQ(w.body().find("results-container"), std::string::npos);
}

// The value is compared exactly, case included, and the first header decides: "false" followed by
// "true" is refused, "true" followed by "x" accepted.
TEST(Render, IsHTMXRequest) {
  struct Case {
    std::vector<const char*> values;
    bool want;
  };
  const Case cases[] = {
      {{"true"}, true}, {{"True"}, false},          {{"1"}, false},
      {{}, false},      {{"false", "true"}, false}, {{"true", "x"}, true},
  };
  for (const auto& c : cases) {
    http::Request r;
    // The values are added in table order, which the two-value cases depend on.
    for (const char* v : c.values) r.header.add("HX-Request", v);
    EXPECT_EQ(IsHTMXRequest(r), c.want) << (c.values.empty() ? "(none)" : c.values[0]);
  }

  // One model is rendered for two requests that differ only in the header, so the header alone
  // accounts for the missing or present frame.
  PageData p = FromResponse(SearchResponse{}, "q", 1, "", "", "");
  http::Request htmx;
  htmx.header.add("hx-request", "true");  // header names compare without case
  http::ResponseWriter frag;
  ASSERT_TRUE(RenderSearchAuto(frag, htmx, p));
  EXPECT_EQ(frag.body().find("<html"), std::string::npos);
  http::Request plain;
  http::ResponseWriter page;
  ASSERT_TRUE(RenderSearchAuto(page, plain, p));
  EXPECT_NE(page.body().find("<html"), std::string::npos);
}

TEST(Render, PreferencesPage) {
  http::ResponseWriter w;
  ASSERT_TRUE(RenderPreferences(w, ""));
  const std::string& page = w.body();
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.find("<title>quarn</title>"), std::string::npos);
  EXPECT_NE(
      page.find("<form class=\"preferences-form\" id=\"preferences-form\" method=\"POST\" action=\"/preferences\">"),
      std::string::npos);
  // The hidden field is what the form submits, so its starting value has to agree with the button
  // marked active below.
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"theme\" id=\"theme-input\" value=\"light\">"), std::string::npos);
  EXPECT_NE(page.find("class=\"theme-btn active\" data-theme=\"light\""), std::string::npos);
  EXPECT_NE(page.find("class=\"theme-btn\" data-theme=\"dark\""), std::string::npos);
  EXPECT_NE(page.find("Interface &amp; Search Language"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"1\" selected>Moderate</option>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"all\" selected>All languages</option>"), std::string::npos);

  // The eight engines in their order, the first five ticked.
  const char* engines[] = {"google", "duckduckgo", "bing", "brave", "wikipedia", "github", "reddit", "youtube"};
  // Each search starts where the previous engine was found, so an engine out of order is not found
  // and the test stops there.
  std::size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    // The text after the value tells ticked from unticked: index 4, wikipedia, needs " checked>",
    // while index 5, github, needs ">" at once and would not match if it were ticked.
    std::string box = std::string("name=\"engine\" value=\"") + engines[i] + "\"" + (i < 5 ? " checked>" : ">");
    std::size_t found = page.find(box, at);
    ASSERT_NE(found, std::string::npos) << box;
    at = found;
  }
  // The loop would miss an extra checkbox; the total rules one out.
  EXPECT_EQ(count(page, "<input type=\"checkbox\" name=\"engine\""), 8u);
}

// Gives each address a value unlike its default, so a template with a hard-coded address fails.
TEST(Render, SettingsReachThePages) {
  Settings s;
  s.favicon_base = "http://127.0.0.1:9/icons";
  s.favicons = "direct";
  s.home_page_url = "https://home.example/";
  s.license_url = "https://home.example/licence";
  // Init is called again here to replace the compiled templates. That suits a test because no
  // render is running at this point.
  ASSERT_TRUE(Init(s));
  SearchResponse resp;
  resp.Results.push_back(row("default.html", "t", "https://a.example/"));
  std::string page = full(FromResponse(resp, "q", 1, "", "", ""));
  // The base has a path of its own, "/icons", and the icon's path is appended to it rather than
  // replacing it.
  EXPECT_NE(page.find("src=\"http://127.0.0.1:9/icons/s2/favicons?domain=a.example&amp;sz=32\""), std::string::npos);
  EXPECT_NE(page.find("Powered by <a href=\"https://home.example/\">quarn</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"https://home.example/licence\">License</a>"), std::string::npos);
  // The description takes its contact from the same setting as the page footer.
  auto xml = OpenSearchXML("");
  ASSERT_TRUE(xml);
  EXPECT_NE(xml->find("<Contact>https://home.example/</Contact>"), std::string::npos);
  ASSERT_TRUE(Init(Settings{}));
}

// One model is rendered under three settings. Since the model does not change, the differences in
// the pages come from the settings alone.
TEST(Render, FaviconsAndPicturesFollowThePrivacySettings) {
  SearchResponse resp;
  // Carries a user name, capitals, a port, a path and a query, all of which must be gone from the
  // icon's address: what remains is "sub.example.org".
  resp.Results.push_back(row("default.html", "web", "https://User@Sub.Example.ORG:8443/a/b?c=d"));
  resp.Results.push_back(row("default.html", "idn", "https://bücher.example/"));
  resp.Results.push_back(row("default.html", "nolink", ""));
  MainResult video = row("videos.html", "vid", "https://v.example/w");
  video.Thumbnail = "https://i.ytimg.example/t.jpg?x=1&y=2";
  resp.Results.push_back(video);
  MainResult img = row("images", "pic", "https://i.example/");
  // An address without a scheme; the image proxy is later handed it with "https:" in front.
  img.Thumbnail = "//cdn.example/p.png";
  resp.Results.push_back(img);
  const PageData p = FromResponse(resp, "q", 1, "", "", "");

  Settings s;
  s.favicon_base = "https://icons.example";
  // Proxied (the default): this origin, the host name alone.
  ASSERT_TRUE(Init(s));
  std::string page = full(p);
  EXPECT_NE(page.find("src=\"/favicon/sub.example.org\""), std::string::npos);
  // The host's "ü" is written as its two UTF-8 bytes, C3 and BC, not converted to an ASCII host
  // name.
  EXPECT_NE(page.find("src=\"/favicon/b%C3%BCcher.example\""), std::string::npos);
  EXPECT_EQ(count(page, "result-favicon"), 2u) << "a row without a link has no icon";
  // favicon_base is set but must not appear while icons are proxied.
  EXPECT_EQ(page.find("icons.example"), std::string::npos);
  // Pictures load from where they are while the image proxy is off.
  EXPECT_NE(page.find("src=\"https://i.ytimg.example/t.jpg?x=1&amp;y=2\""), std::string::npos);

  s.favicons = "direct";
  ASSERT_TRUE(Init(s));
  page = full(p);
  EXPECT_NE(page.find("src=\"https://icons.example/s2/favicons?domain=sub.example.org&amp;sz=32\""), std::string::npos);
  EXPECT_EQ(page.find("%2Fa%2Fb"), std::string::npos) << "only the host leaves";

  s.favicons = "off";
  // Stands in for the image proxy with a fixed signature. Its result holds a bare "&", which shows
  // that the template still escapes the returned address for the attribute.
  s.image_url = [](std::string_view u) { return "/image_proxy?url=" + URLQueryEscape(u) + "&h=sig"; };
  ASSERT_TRUE(Init(s));
  page = full(p);
  EXPECT_EQ(count(page, "result-favicon"), 0u);
  // The picture's own "&" is "%26", as part of the url parameter, while the one before "h" belongs
  // to the proxy address and becomes "&amp;".
  EXPECT_NE(page.find("src=\"/image_proxy?url=https%3A%2F%2Fi.ytimg.example%2Ft.jpg%3Fx%3D1%26y%3D2&amp;h=sig\""),
            std::string::npos);
  EXPECT_NE(page.find("src=\"/image_proxy?url=https%3A%2F%2Fcdn.example%2Fp.png&amp;h=sig\""), std::string::npos);
  // Every picture of the page now comes from this origin.
  for (std::size_t at = page.find("src=\""); at != std::string::npos; at = page.find("src=\"", at + 1))
    EXPECT_EQ(page[at + 5], '/') << page.substr(at, 60);
  // Restores the defaults, which also removes the image_url function set above.
  ASSERT_TRUE(Init(Settings{}));
}

TEST(OpenSearchXML, BaseURLIsEscaped) {
  auto xml = OpenSearchXML("https://s.example/a?b=1&c=<2>\"");
  ASSERT_TRUE(xml) << xml.error().message();
  EXPECT_TRUE(xml->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OpenSearchDescription xmlns=\"" +
                               std::string(search::kOpenSearchNamespace) + "\">"));
  // The base address as XML text; a double quote is written "&#34;" here, where the HTML pages
  // write "&quot;".
  const std::string base = "https://s.example/a?b=1&amp;c=&lt;2&gt;&#34;";
  EXPECT_NE(xml->find("template=\"" + base + "/search?q={searchTerms}&amp;format=html\""), std::string::npos);
  EXPECT_NE(xml->find("template=\"" + base + "/search?q={searchTerms}&amp;format=json\""), std::string::npos);
  EXPECT_EQ(xml->find("{baseUrl}"), std::string::npos);
  // The home page's placeholder is filled as well, so neither of the service's own placeholders
  // may be left.
  EXPECT_EQ(xml->find("{homePage}"), std::string::npos);
  // The client's own parameters stay for it to fill.
  EXPECT_NE(xml->find("<Param name=\"pageno\" value=\"{startPage?}\"/>"), std::string::npos);
  EXPECT_NE(xml->find("<Param name=\"language\" value=\"{language?}\"/>"), std::string::npos);

  auto bare = OpenSearchXML("");
  ASSERT_TRUE(bare);
  // With an empty base the addresses become paths that start at "/search".
  EXPECT_NE(bare->find("template=\"/search?q={searchTerms}&amp;format=html\""), std::string::npos);
  // Placeholder text in the base URL is not replaced again.
  auto tricky = OpenSearchXML("{baseUrl}{homePage}");
  // Replacing one placeholder after the other over the whole text would expand the "{homePage}"
  // that came in with the base address.
  ASSERT_TRUE(tricky);
  EXPECT_NE(tricky->find("template=\"{baseUrl}{homePage}/search"), std::string::npos);
}

TEST(Render, ConcurrentRendersAgree) {
  SearchResponse resp;
  for (int i = 0; i < 20; ++i)
    resp.Results.push_back(row("default.html", "t" + std::to_string(i), "https://a.example/"));
  const PageData p = FromResponse(resp, "q", 3, "", "", "");
  // This render comes before the threads start, so the templates are already compiled and the
  // threads test shared reading, not the first compilation.
  const std::string want = full(p);
  std::vector<std::thread> threads;
  // One slot per thread: no two threads write the same element, so no lock is needed.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        http::ResponseWriter w;
        // A failed render counts as a mismatch too, and the body is compared only after a
        // successful one.
        if (!RenderSearch(w, p) || w.body() != want) ++mismatches[t];
      }
    });
  }
  // The counts may be read only after the joins, which order the threads' writes before the
  // checks.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarn::views
