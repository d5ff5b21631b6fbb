#include "internal/platform/http/router.h"

#include <gtest/gtest.h>

#include "tests/support/run_coroutine.h"

namespace quarn::http {
namespace {

using testsupport::RunCoroutine;

// The name is captured by value, but a lambda coroutine reads its captures from the closure and
// not from its own frame. The returned Handler must therefore stay alive until the coroutine has
// ended.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request&) -> boost::asio::awaitable<void> {
    w.write(name);
    co_return;
  };
}

ResponseWriter Serve(const Handler& h, std::string method, std::string raw_path, std::string raw_query = "") {
  Request r;
  r.method = std::move(method);
  // Copied here and moved on the next line, so these two must stay in this order. Both fields get
  // the same text, so "/static%2Fx.css" reaches the router still escaped in either one.
  r.raw_path = raw_path;
  r.path = std::move(raw_path);
  r.raw_query = std::move(raw_query);
  ResponseWriter w;
  RunCoroutine([&]() -> boost::asio::awaitable<int> {
    co_await h(w, r);
    co_return 0;
  }());
  return w;
}

TEST(CleanPath, Cases) {
  // A final "." or ".." leaves no trailing slash: "/a/b/.." drops b and gives "/a". Going above
  // the root stops at "/". "/a%2F..%2Fb" is a single segment, since nothing is unescaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b/"},
      {"/../a", "/a"},
      {"/a/./b/../c/", "/a/c/"},
      {"a/b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/..", "/"},
      {"/search/", "/search/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << "'" << in << "'";
    // The quick test agrees with cleaning and comparing.
    EXPECT_EQ(IsCleanPath(in), CleanPath(in) == in) << "'" << in << "'";
  }
  // Dots count only when they make up a whole segment, so ".x" and "..y" are ordinary names.
  for (std::string_view clean : {"/healthz", "/static/a.css", "/a/b/", "/.x/..y"}) EXPECT_TRUE(IsCleanPath(clean));
}

TEST(Router, RoutesAndRedirects) {
  Router router;
  router.handle("/", Named("root"));
  router.handle("/search", Named("search"));
  router.handle("/static/", Named("static"));
  // Lies inside the "/static/" prefix, so "/static/deep/a" matches both and must go to the longer
  // one.
  router.handle("/static/deep/", Named("deep"));
  Handler h = router.handler();

  struct Case {
    std::string path, query;
    int status;
    std::string want;  // handler name, or Location for redirects
  };
  const Case cases[] = {
      {"/", "", 200, "root"},
      {"/search", "q=a", 200, "search"},
      {"/search/", "", 200, "root"},
      {"/searchx", "", 200, "root"},
      {"/static/", "", 200, "static"},
      {"/static/css/x.css", "", 200, "static"},
      {"/static/deep/a", "", 200, "deep"},
      {"/static%2Fx.css", "", 200, "root"},
      {"/static", "", 301, "/static/"},
      {"/static", "v=1&w=2", 301, "/static/?v=1&w=2"},
      {"/static/deep", "", 301, "/static/deep/"},
      {"//search", "", 301, "/search"},
      {"/a/../search", "q=1", 301, "/search?q=1"},
      {"/./x", "", 301, "/x"},
      {"/static/css/../../etc/passwd", "", 301, "/etc/passwd"},
      {"/static/./", "", 301, "/static/"},
      {"/static/%2e%2e/x", "", 200, "static"},  // escaped dots are a name here; the file server cleans again
  };
  for (const auto& tc : cases) {
    auto w = Serve(h, "GET", tc.path, tc.query);
    EXPECT_EQ(w.status(), tc.status) << tc.path;
    if (tc.status == 301) {
      EXPECT_EQ(w.header().get("Location"), tc.want) << tc.path;
    } else {
      EXPECT_EQ(w.body(), tc.want) << tc.path;
    }
  }

  // "*" does not start with "/", yet it is refused and not redirected to a cleaned path.
  auto star = Serve(h, "OPTIONS", "*");
  EXPECT_EQ(star.status(), 400);

  Router empty;
  auto none = Serve(empty.handler(), "GET", "/x");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(), "404 page not found\n");
}

TEST(Router, RedirectAnswerByMethod) {
  Router router;
  router.handle("/static/", Named("static"));
  Handler h = router.handler();

  // The query holds markup characters to show that the link in the body is HTML-escaped.
  auto get = Serve(h, "GET", "/static", "a=<b>");
  EXPECT_EQ(get.status(), 301);
  EXPECT_EQ(get.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body(), "<a href=\"/static/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");

  auto head = Serve(h, "HEAD", "/static");
  EXPECT_EQ(head.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body(), "");

  auto post = Serve(h, "POST", "/static");
  EXPECT_EQ(post.status(), 301);
  EXPECT_EQ(post.header().get("Location"), "/static/");
  EXPECT_FALSE(post.header().has("Content-Type"));
  EXPECT_EQ(post.body(), "");
}

}  // namespace
}  // namespace quarn::http
