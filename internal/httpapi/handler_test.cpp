/*
 * Runs the route handlers without a network: a request is built by hand, the handler's coroutine
 * is driven to its end, and the response left in the writer is compared. Two fixtures put scripted
 * functions in place of the search service. Those of HandlerTest read the fixture's members at the
 * time of the call, so a test sets the members before a request and looks at what was recorded
 * after it. ProgressiveHandlerTest adds a flusher that cuts the response into the parts a client
 * would receive one after the other.
 */
#include "internal/httpapi/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "internal/platform/json/reader.h"
#include "internal/platform/url/values.h"
#include "internal/search/merge.h"
#include "tests/support/run_coroutine.h"

namespace quarn::httpapi {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

using Headers = std::vector<std::pair<std::string, std::string>>;

http::Request MakeRequest(std::string method, std::string target, const Headers& headers = {}, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  // Without a '?' the position is npos, so the whole target becomes the path and the query stays
  // empty. "/?q=x" gives the path "/" and the query "q=x".
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  auto decoded = url::PathUnescape(r.raw_path);
  // Handlers compare the decoded path; one that cannot be decoded is passed on as it was sent.
  r.path = decoded ? *decoded : r.raw_path;
  for (const auto& [k, v] : headers) r.header.add(k, v);
  r.body = std::move(body);
  r.remote_addr = "127.0.0.1:5000";
  return r;
}

// Takes references only, so the handler, writer and request must stay in the caller's frame until
// RunCoroutine has returned.
asio::awaitable<int> Drive(const http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  co_await h(w, r);
  co_return 0;
}

http::ResponseWriter Serve(const http::Handler& h, http::Request r) {
  // This writer gets no flusher, so the whole body is still in it when the handler is done.
  http::ResponseWriter w;
  testsupport::RunCoroutine(Drive(h, w, r));
  return w;
}

contracts::MainResult Row(std::string title, std::string url, std::string content = "",
                          std::string tmpl = "default.html") {
  contracts::MainResult m;
  m.Title = std::move(title);
  m.URL = std::move(url);
  m.Content = std::move(content);
  m.Template = std::move(tmpl);
  m.Engine = "fake";
  return m;
}

// A handler set over a scripted search function and autocompleter that
// record what they were given.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() {
    response_.Query = "cats";
    response_.NumberOfResults = 2;
    response_.Results = {Row("Cat facts", "https://cats.example/facts", "All about cats"),
                         Row("More cats", "https://more.example/", "")};
    response_.Answers.set_present();
    // Neither a progressive nor a JSON search is given, so full pages, fragments and data formats
    // all pass through this one search function.
    handler_ = std::make_shared<const Handler>(
        [this](const http::Context&, contracts::SearchRequest req,
               search::SearchTrace* trace) -> asio::awaitable<Result<contracts::SearchResponse>> {
          searched_ = req;
          *trace = trace_;
          // The trace is filled before the failure is returned, because the handler writes
          // Server-Timing from it in both cases.
          if (searchError_) co_return Fail(*searchError_);
          co_return response_;
        },
        [this](const http::Context&, std::string q) -> asio::awaitable<Result<autocomplete::SuggestionList>> {
          suggested_ = q;
          co_return suggestions_;
        },
        "https://src.example/quarn");
  }

  http::ResponseWriter call(Handler::Method m, http::Request r) {
    return Serve(Handler::Bind(handler_, m), std::move(r));
  }
  http::ResponseWriter search(std::string target, const Headers& headers = {}) {
    return call(&Handler::Search, MakeRequest("GET", std::move(target), headers));
  }

  contracts::SearchResponse response_;
  search::SearchTrace trace_;
  std::optional<std::string> searchError_;
  // Two levels: the Result tells whether the call worked, and the list inside may itself be
  // absent, which the route answers differently from an empty one.
  Result<autocomplete::SuggestionList> suggestions_ = autocomplete::SuggestionList(std::vector<std::string>{"a", "b"});
  // Empty until a search runs, so a test can show that a request was answered without one.
  // `suggested_` does the same for the autocompleter.
  std::optional<contracts::SearchRequest> searched_;
  std::optional<std::string> suggested_;
  std::shared_ptr<const Handler> handler_;
};

void ExpectPlainError(const http::ResponseWriter& w, int status, std::string_view message) {
  EXPECT_EQ(w.status(), status);
  EXPECT_EQ(w.body(), std::string(message) + "\n");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
  // With nosniff a browser does not guess another type, such as HTML, for a message that may
  // repeat text from outside.
  EXPECT_EQ(w.header().get("X-Content-Type-Options"), "nosniff");
}

TEST_F(HandlerTest, IndexServesOnlyTheRoot) {
  auto home = call(&Handler::Index, MakeRequest("GET", "/"));
  EXPECT_EQ(home.status(), 200);
  EXPECT_EQ(home.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(home.body(), HasSubstr("home-container"));
  EXPECT_THAT(home.body(), HasSubstr("https://src.example/quarn"));

  // "/%2F" is decoded to "//" before the comparison, so it is not the root either.
  for (std::string path : {"/index.html", "/search/", "/x/y", "/%2F"}) {
    SCOPED_TRACE(path);
    ExpectPlainError(call(&Handler::Index, MakeRequest("GET", path)), 404, "404 page not found");
  }
}

TEST_F(HandlerTest, RootWithAQueryRedirectsToSearch) {
  auto w = call(&Handler::Index, MakeRequest("GET", "/?q=x&format=json"));
  EXPECT_EQ(w.status(), 308);
  EXPECT_EQ(w.header().get("Location"), "/search?q=x&format=json");

  // The query string goes along unchanged, escapes and all.
  w = call(&Handler::Index, MakeRequest("GET", "/?format=rss&q=a%20b+c&pageno=2"));
  EXPECT_EQ(w.status(), 308);
  EXPECT_EQ(w.header().get("Location"), "/search?format=rss&q=a%20b+c&pageno=2");

  // 308 keeps the method and body of a posted form.
  w = call(&Handler::Index,
           MakeRequest("POST", "/", {{"Content-Type", "application/x-www-form-urlencoded"}}, "q=cats&format=json"));
  EXPECT_EQ(w.status(), 308);
  // The query string was empty, so nothing follows the path: q was in the body, which the client
  // sends again itself.
  EXPECT_EQ(w.header().get("Location"), "/search");

  // An empty q, a missing q and a capital Q all count as no search, and the home page is shown.
  for (std::string target : {"/?q=", "/?format=json", "/?Q=x"}) {
    SCOPED_TRACE(target);
    w = call(&Handler::Index, MakeRequest("GET", target));
    EXPECT_EQ(w.status(), 200);
    EXPECT_THAT(w.body(), HasSubstr("home-container"));
  }
  EXPECT_FALSE(searched_);
}

// Every row of the failure table that a request alone decides.
TEST_F(HandlerTest, SearchAnswersForRequestsThatCannotBeSearched) {
  const Headers browser = {{"Accept", "text/html,application/xhtml+xml"}};
  // For a request that fails, the raw format alone decides the kind of answer, whatever Accept
  // says. Empty or exactly "html" means a page: a redirect home without q, or an empty results
  // page with 200 when the rest cannot be parsed. Any other text, "HTML" included, means a 400
  // with the message. The q of "/search?q=+" is one space, so it passes the empty test and fails
  // only in the parser.
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string want;  // Location for 302, body text otherwise
  } cases[] = {
      {"/search", {}, 302, "/"},
      {"/search?q=&format=html", {}, 302, "/"},
      {"/search?format=", {}, 302, "/"},
      {"/search?q=&format=json", {}, 400, "missing required parameter: q"},
      {"/search?format=HTML", {}, 400, "missing required parameter: q"},
      {"/search?q=x&pageno=0&format=json", browser, 400, "invalid parameter: pageno"},
      {"/search?q=x&safesearch=7&format=csv", {}, 400, "invalid parameter: safesearch"},
      {"/search?q=+", {}, 200, "No results found"},
      {"/search?q=x&pageno=0", browser, 200, "No results found"},
      {"/search?q=x&language=EN&format=html", {}, 200, "No results found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = search(c.target, c.headers);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 302) {
      EXPECT_EQ(w.header().get("Location"), c.want);
    } else if (c.status == 400) {
      ExpectPlainError(w, 400, c.want);
    } else {
      EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(w.body(), HasSubstr(c.want));
      EXPECT_THAT(w.body(), HasSubstr("<html"));
    }
  }
  EXPECT_FALSE(searched_) << "no request above may reach the search service";
}

TEST_F(HandlerTest, SearchPageWithoutResultsKeepsTheRawQuery) {
  // The page number makes parsing fail, so the page is built from the raw q. Its percent escapes
  // decode to a script tag, which must come out as text.
  auto w = search("/search?q=%3Cscript%3Ex&pageno=abc&format=html");
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), HasSubstr("&lt;script&gt;x"));
  EXPECT_THAT(w.body(), Not(HasSubstr("<script>x")));
  EXPECT_THAT(w.body(), HasSubstr("No results found"));
}

TEST_F(HandlerTest, SearchRendersPagesAndFragments) {
  auto full = search("/search?q=cats", {{"Accept", "text/html"}});
  // An ASSERT, as the next line reads through the optional and must not run when it is empty.
  ASSERT_TRUE(searched_);
  EXPECT_EQ(searched_->Query, "cats");
  EXPECT_EQ(full.status(), 200);
  EXPECT_EQ(full.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(full.body(), HasSubstr("<html"));
  EXPECT_THAT(full.body(), HasSubstr("Cat facts"));
  EXPECT_THAT(full.body(), HasSubstr("https://src.example/quarn"));

  auto frag = search("/search?q=cats&format=html", {{"HX-Request", "true"}});
  EXPECT_EQ(frag.status(), 200);
  EXPECT_THAT(frag.body(), HasSubstr("Cat facts"));
  // A fragment goes into a page the browser already shows, so a second document element or footer
  // would be wrong there.
  EXPECT_THAT(frag.body(), Not(HasSubstr("<html")));
  EXPECT_THAT(frag.body(), Not(HasSubstr("<footer")));

  // Only the exact value asks for a fragment, and only in the first header.
  for (const Headers& h : {Headers{{"HX-Request", "True"}}, Headers{{"HX-Request", "1"}, {"HX-Request", "true"}}}) {
    auto w = search("/search?q=cats&format=html", h);
    EXPECT_THAT(w.body(), HasSubstr("<html"));
  }
}

TEST_F(HandlerTest, SearchPageOnlyParametersShapeThePage) {
  response_.Results = {Row("Pic", "https://img.example/p", "", "images")};
  response_.Results[0].Thumbnail = "https://img.example/t.jpg";
  // Handler::Search hands category, time and type from the form to the page data, beside the
  // response of the search.
  auto w = search("/search?q=cats&format=html&category=images&time=d&type=image");
  ASSERT_TRUE(searched_);
  // The page category is no search category.
  EXPECT_EQ(searched_->Categories, std::vector<std::string>{"general"});
  EXPECT_THAT(w.body(), HasSubstr("image-grid"));
  EXPECT_THAT(w.body(), HasSubstr("https://img.example/t.jpg"));
}

// Result text is untrusted: links with script schemes are never live and
// character references for a tag show the tag's characters as text.
TEST_F(HandlerTest, SearchPageNeverTurnsResultsIntoMarkup) {
  // The first row holds tags already written as character references, the second a data address,
  // the third raw tags. Title, address and content each need their own treatment, so each carries
  // something harmful in at least one row.
  response_.Results = {Row("&lt;b&gt;bold&lt;/b&gt;", "javascript:alert(1)", "&lt;img src=x onerror=alert(2)&gt;"),
                       Row("data row", "data:text/html,<script>alert(3)</script>"),
                       Row("<i>raw</i>", "https://ok.example/?a=1&b=\"2\"")};
  auto w = search("/search?q=cats&format=html");
  const std::string& body = w.body();
  EXPECT_THAT(body, Not(HasSubstr("href=\"javascript:")));
  EXPECT_THAT(body, Not(HasSubstr("href=\"data:")));
  EXPECT_THAT(body, Not(HasSubstr("<b>bold")));
  EXPECT_THAT(body, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(body, Not(HasSubstr("<i>raw")));
  // Looks for the start of the injected script and not for a bare script tag, which the page may
  // have for its own use.
  EXPECT_THAT(body, Not(HasSubstr("<script>alert")));
  // The references must not be escaped a second time: their ampersands would turn into references
  // too, and the reader would see the codes instead of the tag's characters.
  EXPECT_THAT(body, HasSubstr("&lt;b&gt;bold&lt;/b&gt;"));
  EXPECT_THAT(body, HasSubstr("&lt;i&gt;raw"));
}

TEST_F(HandlerTest, SearchWritesDataFormats) {
  // `contentType` is looked for inside the header and not compared with all of it, so the csv and
  // rss rows leave the rest of the value open.
  struct Case {
    std::string format;
    std::string contentType;
    std::string want;
  } cases[] = {
      {"json", "application/json; charset=utf-8", "\"number_of_results\":2"},
      {"csv", "text/csv", "Cat facts"},
      {"rss", "xml", "<title>Cat facts</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto w = search("/search?q=cats&format=" + c.format);
    EXPECT_EQ(w.status(), 200);
    EXPECT_THAT(std::string(w.header().get("Content-Type")), HasSubstr(c.contentType));
    EXPECT_THAT(w.body(), HasSubstr(c.want));
  }
  // Without a format, a client that does not ask for HTML gets JSON.
  auto w = search("/search?q=cats");
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=utf-8");
  // Parsing shows that the body is one complete JSON text, which a search for a part of it could
  // not.
  auto doc = json::Parse(w.body());
  ASSERT_TRUE(doc) << w.body();
  EXPECT_EQ(w.body().back(), '\n');
}

TEST_F(HandlerTest, SearchFailure) {
  // One failure, two kinds of answer: JSON gets a 500 with the message, while a page or fragment
  // gets a 200 with the no-results notice and no word of the cause.
  searchError_ = "engines on fire";
  ExpectPlainError(search("/search?q=cats&format=json"), 500, "engines on fire");
  auto page = search("/search?q=cats&format=html");
  EXPECT_EQ(page.status(), 200);
  EXPECT_THAT(page.body(), HasSubstr("No results found"));
  auto frag = search("/search?q=cats&format=html", {{"HX-Request", "true"}});
  EXPECT_EQ(frag.status(), 200);
  // The empty results also follow HX-Request, so a failed fragment does not put a whole document
  // into the page.
  EXPECT_THAT(frag.body(), Not(HasSubstr("<html")));
}

TEST_F(HandlerTest, SearchAnswersCarryServerTiming) {
  using search::EngineOutcome;
  using std::chrono::microseconds;
  // Times come out in milliseconds, rounded to one decimal: 12345 us gives 12.3, 40060 us gives
  // 40.1, and 2000000 us a plain 2000. The suspended engine has no entry, while the one cut by its
  // deadline has. A cache miss is not mentioned; a hit is.
  struct Case {
    const char* name;
    search::SearchTrace trace;
    const char* want;
  } cases[] = {
      {"engines, a cut one, upstream",
       {search::CacheTrace::kMiss,
        {{"bing", EngineOutcome::kOk, true, microseconds(12345)},
         {"google", EngineOutcome::kSuspended, false, {}},
         {"bing_images", EngineOutcome::kDeadline, true, microseconds(2000000)}},
        microseconds(40060),
        true,
        microseconds(2100000)},
       "bing;dur=12.3, bing_images;dur=2000, upstream;dur=40.1, total;dur=2100"},
      {"cache hit",
       {search::CacheTrace::kHit, {}, std::nullopt, false, microseconds(900)},
       "cache;desc=hit, total;dur=0.9"},
  };
  for (auto& c : cases) {
    // The scripted search copies this into the handler's own trace, which makes the header
    // predictable to the digit.
    trace_ = c.trace;
    for (const char* format : {"json", "html"}) {
      auto w = search(std::string("/search?q=cats&format=") + format);
      EXPECT_EQ(w.status(), 200) << c.name;
      EXPECT_EQ(w.header().get("Server-Timing"), std::string_view(c.want)) << c.name << " " << format;
    }
  }
  // A request that cannot be searched tells only its own time.
  auto bad = search("/search?q=cats&format=json&pageno=0");
  EXPECT_EQ(bad.status(), 400);
  // This total is measured with the real clock, so only the beginning of the value can be known.
  EXPECT_TRUE(bad.header().get("Server-Timing").starts_with("total;dur=")) << bad.header().get("Server-Timing");
}

TEST_F(HandlerTest, PostedSearchFormIsRead) {
  auto w =
      call(&Handler::Search, MakeRequest("POST", "/search", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                         "q=dogs+and+cats&format=json&pageno=3"));
  EXPECT_EQ(w.status(), 200);
  ASSERT_TRUE(searched_);
  // In a form body a plus sign stands for a space, as it does in a query string.
  EXPECT_EQ(searched_->Query, "dogs and cats");
  EXPECT_EQ(searched_->Pageno, 3);
}

TEST_F(HandlerTest, Preferences) {
  auto page = call(&Handler::Preferences, MakeRequest("GET", "/preferences"));
  EXPECT_EQ(page.status(), 200);
  EXPECT_EQ(page.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.body(), HasSubstr("preferences-container"));

  auto posted = call(&Handler::Preferences, MakeRequest("POST", "/preferences", {}, "theme=dark&engine=google"));
  // After a 302 browsers fetch the page with GET, so a reload does not post again; the 308 of the
  // root keeps the POST.
  EXPECT_EQ(posted.status(), 302);
  EXPECT_EQ(posted.header().get("Location"), "/preferences");

  ExpectPlainError(call(&Handler::Preferences, MakeRequest("GET", "/preferences/")), 404, "404 page not found");
}

TEST_F(HandlerTest, HealthzIsExactlyOK) {
  // An odd method on purpose: Healthz looks at neither the method nor the path.
  auto w = call(&Handler::Healthz, MakeRequest("DELETE", "/healthz"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "OK");
  EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(HandlerTest, Autocompleter) {
  auto ask = [&](std::string target) { return call(&Handler::Autocompleter, MakeRequest("GET", std::move(target))); };

  // The last q is space, tab, space. Trimming leaves nothing, so it is refused like a missing one.
  for (std::string target : {"/autocompleter", "/autocompleter?q=", "/autocompleter?q=+%09+"}) {
    SCOPED_TRACE(target);
    auto w = ask(target);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "");
    // The 400 goes out before a body or a type is set, so this answer differs from the plain error
    // of the other routes.
    EXPECT_FALSE(w.header().has("Content-Type"));
  }
  EXPECT_FALSE(suggested_);

  auto w = ask("/autocompleter?q=+foo+bar+");
  // Only the outer spaces are trimmed; the one between the words stays.
  EXPECT_EQ(suggested_, "foo bar");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "[\"a\",\"b\"]\n");

  // Covers a filled list, an empty list, no list and a failure. The failure looks like an empty
  // list and keeps the status 200, so a client's search box goes on working. Angle brackets and
  // ampersands are written as Unicode escapes.
  struct Case {
    Result<autocomplete::SuggestionList> got;
    std::string body;
  } cases[] = {
      {autocomplete::SuggestionList(std::vector<std::string>{"<b>&", "x"}), "[\"\\u003cb\\u003e\\u0026\",\"x\"]\n"},
      {autocomplete::SuggestionList(std::vector<std::string>{}), "[]\n"},
      {autocomplete::SuggestionList{}, "null\n"},
      {Fail("upstream autocompleter failed"), "[]\n"},
  };
  for (const auto& c : cases) {
    suggestions_ = c.got;
    w = ask("/autocompleter?q=x");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(HandlerTest, OpenSearchDescriptionCarriesTheBaseURL) {
  auto w = Serve(handler_->OpenSearch("https://a.example/x?y=1&z=2"), MakeRequest("GET", "/opensearch.xml"));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/opensearchdescription+xml; charset=utf-8");
  // The ampersand of the base address must be escaped, or the XML would be malformed. The
  // searchTerms placeholder has to stay in, since the client fills it with the query.
  EXPECT_THAT(w.body(), HasSubstr("https://a.example/x?y=1&amp;z=2/search?q={searchTerms}"));
  EXPECT_THAT(w.body(), Not(HasSubstr("{baseUrl}")));
}

}  // namespace
}  // namespace quarn::httpapi

namespace quarn::httpapi {
namespace {

// Full pages sent in parts over a scripted search that reports two engines,
// the second after a pause; a writer that records each flushed part.
class ProgressiveHandlerTest : public ::testing::Test {
 protected:
  ProgressiveHandlerTest() { build(false); }

  // May be called again: it sets the responses anew and replaces the handler, which is how a test
  // switches to held rows.
  void build(bool holdRows) {
    first_.Query = second_.Query = "cats";
    first_.Results = {Row("Cat facts", "https://cats.example/facts", "All about cats")};
    // Both engines give the first row under the same address, so the three reported rows merge
    // into two.
    second_.Results = {Row("Cat facts", "https://cats.example/facts"), Row("More cats", "https://more.example/")};
    second_.NumberOfResults = 40;
    handler_ = std::make_shared<const Handler>(
        [](const http::Context&, contracts::SearchRequest,
           search::SearchTrace*) -> asio::awaitable<Result<contracts::SearchResponse>> {
          // Fails every time, so an error or a no-results page shows that a request came this way
          // and not through the progressive search.
          co_return Fail("the whole-page search is not used for full pages");
        },
        nullptr, "",
        [this](const http::Context&, contracts::SearchRequest, std::shared_ptr<const search::SearchObserver> observer)
            -> asio::awaitable<Result<contracts::SearchResponse>> {
          std::vector<contracts::SearchResponse> both{first_, second_};
          // A cached answer tells the observer nothing, neither a plan nor an engine, so there is
          // nothing to send early.
          if (cached_) co_return search::MergeResponses(both);
          // The number of engines expected, which the progress line shows as the second figure of
          // "2 of 2".
          observer->planned(2);
          observer->answered("one", first_);
          // Waiting gives the page's coroutine a chance to send the first rows. Without the pause
          // both answers could be there before it runs and share one part.
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await pause.async_wait(asio::use_awaitable);
          observer->answered("two", second_);
          ++finished_;
          co_return search::MergeResponses(both);
        },
        holdRows);
  }

  // The parts as they were flushed, the last one being what was left when
  // the handler returned. After `takes` parts the client takes no more.
  std::vector<std::string> serve(const std::string& target, const Headers& headers = {}, std::size_t takes = 100) {
    std::vector<std::string> parts;
    http::ResponseWriter w;
    // Plays the connection: takes the body written so far as one part, empties it and returns
    // true. When the client has had enough it returns false and leaves the body in the writer.
    w.setFlusher([&parts, takes](http::ResponseWriter& fw, bool) -> asio::awaitable<bool> {
      if (parts.size() >= takes) co_return false;
      parts.push_back(fw.body());
      fw.mutableBody().clear();
      co_return true;
    });
    Headers all = headers;
    // Asks for a page on behalf of each test; a format named in the target still wins over it.
    all.emplace_back("Accept", "text/html");
    http::Request r = MakeRequest("GET", target, all);
    testsupport::RunCoroutine(Drive(Handler::Bind(handler_, &Handler::Search), w, r));
    // There is always one part more than there were accepted flushes, so an answer sent whole
    // gives exactly one.
    parts.push_back(w.body());
    contentType_ = std::string(w.header().get("Content-Type"));
    return parts;
  }

  contracts::SearchResponse first_, second_;
  bool cached_ = false;
  int finished_ = 0;  // searches that ran to their end
  std::string contentType_;
  std::shared_ptr<const Handler> handler_;
};

// Moves on by a single character after each hit, so overlapping hits count as well: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(ProgressiveHandlerTest, FramesThenEachEnginesNewRowsThenTheEnd) {
  auto parts = serve("/search?q=cats");
  // The frame, one part for each of the two engines, and the closing part.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(contentType_, "text/html; charset=utf-8");
  EXPECT_THAT(parts[0], HasSubstr("value=\"cats\""));
  EXPECT_THAT(parts[0], Not(HasSubstr("Cat facts")));
  EXPECT_EQ(Count(parts[1], "<article"), 1u);
  EXPECT_THAT(parts[1], HasSubstr("Cat facts"));
  // The second engine's copy of the first row is not shown again.
  EXPECT_EQ(Count(parts[2], "<article"), 1u);
  EXPECT_THAT(parts[2], HasSubstr("More cats"));
  EXPECT_THAT(parts[3], HasSubstr("40 results"));
  EXPECT_TRUE(parts[3].ends_with("</html>\n"));
}

TEST_F(ProgressiveHandlerTest, ClientThatTakesNoMoreGetsNoMoreButTheSearchWindsDown) {
  auto parts = serve("/search?q=cats", {}, 1);
  // The frame went out; the first rows were refused (and are what is left
  // in the writer), and nothing was added after them.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts[0], HasSubstr("value=\"cats\""));
  EXPECT_THAT(parts[1], HasSubstr("Cat facts"));
  EXPECT_THAT(parts[1], Not(HasSubstr("More cats")));
  EXPECT_THAT(parts[1], Not(HasSubstr("</html>")));
  // The refusal ends the writing, not the search: the script still went through its pause and gave
  // its second answer.
  EXPECT_EQ(finished_, 1);
}

TEST_F(ProgressiveHandlerTest, HeldRowsGoOutWithTheClosingPart) {
  build(true);
  auto parts = serve("/search?q=cats");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_THAT(parts[0], HasSubstr("value=\"cats\""));
  // The engines' parts only move the progress line on.
  EXPECT_EQ(Count(parts[1] + parts[2], "<article"), 0u);
  // The count of engines moves on although no row has been sent, so the reader sees progress while
  // rows are held.
  EXPECT_THAT(parts[2], HasSubstr("2 of 2 engines answered"));
  // Two and not three: the row both engines gave is merged before the closing part is written.
  EXPECT_EQ(Count(parts[3], "<article"), 2u);
  EXPECT_THAT(parts[3], HasSubstr("40 results"));
}

TEST_F(ProgressiveHandlerTest, CacheHitsFragmentsAndDataAreSentWhole) {
  cached_ = true;
  auto hit = serve("/search?q=cats");
  // A single part means that nothing was flushed on the way.
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_THAT(hit[0], HasSubstr("More cats"));
  EXPECT_THAT(hit[0], Not(HasSubstr("results-stream")));
  // Back to the uncached script, so that the single parts below are due to the kind of request and
  // not to the cache.
  cached_ = false;
  // Fragments and data formats go to the whole-page search, which fails here.
  auto frag = serve("/search?q=cats", {{"HX-Request", "true"}});
  ASSERT_EQ(frag.size(), 1u);
  EXPECT_THAT(frag[0], HasSubstr("No results found"));
  EXPECT_THAT(frag[0], Not(HasSubstr("<html")));
  auto json = serve("/search?q=cats&format=json");
  ASSERT_EQ(json.size(), 1u);
  // The message can only come from the whole-page function, which shows the path this request
  // took.
  EXPECT_THAT(json[0], HasSubstr("the whole-page search is not used"));
}

}  // namespace
}  // namespace quarn::httpapi
