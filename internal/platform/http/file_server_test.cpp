/*
 * Runs the file server, prefix stripping and type sniffing against a small tree built into the
 * test. Requests are made by hand and given straight to a handler, so no socket or HTTP parsing
 * takes part. Serve carries one request through a handler and returns copies of what was written,
 * and StaticServer supplies the handler most tests start from. The tests are mainly tables of
 * cases, each naming its case in the failure text. kTree is constant and shared, so many expected
 * bodies, ranges and listings depend on its exact contents.
 */
#include "internal/platform/http/file_server.h"

#include <gtest/gtest.h>

#include "tests/support/run_coroutine.h"

namespace quarn::http {
namespace {

using testsupport::RunCoroutine;
using namespace std::string_view_literals;

// Nine entries lie below "static" and one outside it, which lets a test show that the outside file
// cannot be reached. The "sv" suffix on static/bin keeps its length: as a plain C string it would
// end at the leading zero byte and be empty. Adding a file below "static" changes the count and
// possibly the listing checked further down.
const FileTree kTree = {
    {"static/css/site.css", "body{}"},   {"static/js/app.js", "let a=1;"},
    {"static/img/logo.svg", "<svg/>"},   {"static/img/logo.png", "\x89PNG\r\n\x1a\nrest"},
    {"static/noext", "plain words\n"},   {"static/bin", "\x00\x01\x02 binary"sv},
    {"static/page", "  <HTML><body>hi"}, {"static/docs/index.html", "<p>docs</p>"},
    {"static/a&b/<x>.txt", "odd"},       {"templates/base.html", "<html>"},
};

// Holds values rather than references, since the ResponseWriter they come from is gone once Serve
// returns.
struct Answer {
  int status;
  Header header;
  std::string body;
};

// An empty `raw_path` means the escaped path equals the decoded one, which suits paths without
// percent escapes.
Answer Serve(const Handler& h, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
             std::string method = "GET", std::string raw_path = "", std::string query = "") {
  Request r;
  r.method = std::move(method);
  // Has to come before `path` is moved from on the next line, or the fallback would copy a
  // moved-from string.
  r.raw_path = raw_path.empty() ? path : raw_path;
  r.path = std::move(path);
  r.raw_query = std::move(query);
  for (auto& [k, v] : headers) r.header.add(k, v);
  ResponseWriter w;
  // The lambda is a temporary living until the end of this statement, and it holds w and r by
  // reference. The coroutine therefore has to finish inside RunCoroutine, which reading w right
  // afterwards needs as well.
  RunCoroutine([&]() -> boost::asio::awaitable<int> {
    co_await h(w, r);
    co_return 0;
  }());
  return {w.status(), w.header(), w.body()};
}

Handler StaticServer() {
  auto sub = SubTree(kTree, "static");
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns a Handler.
  EXPECT_TRUE(sub);
  return FileServer(*sub);
}

TEST(FileServer, SubTreeSelectsADirectoryAndFailsForAMissingOne) {
  auto sub = SubTree(kTree, "static");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->size(), 9u);
  EXPECT_EQ(sub->front().first, "css/site.css");
  auto missing = SubTree(kTree, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open nope: file does not exist");
  // A file is not a directory.
  EXPECT_FALSE(SubTree(kTree, "static/noext"));
}

TEST(FileServer, ServesFilesWithTypeByExtensionOrSniffing) {
  auto h = StaticServer();
  struct Case {
    std::string path, type, body;
  };
  // The explicit length 10 for "/bin" counts three control bytes and the seven of " binary";
  // without it the string would stop at the first zero byte. The rows without an extension reach
  // the sniffing path.
  const Case cases[] = {
      {"/css/site.css", "text/css; charset=utf-8", "body{}"},
      {"/js/app.js", "text/javascript; charset=utf-8", "let a=1;"},
      {"/img/logo.svg", "image/svg+xml", "<svg/>"},
      {"/img/logo.png", "image/png", "\x89PNG\r\n\x1a\nrest"},
      {"/noext", "text/plain; charset=utf-8", "plain words\n"},
      {"/bin", "application/octet-stream", std::string("\x00\x01\x02 binary", 10)},
      {"/page", "text/html; charset=utf-8", "  <HTML><body>hi"},
      {"css/site.css", "text/css; charset=utf-8", "body{}"},  // as a stripped prefix leaves it
  };
  for (const auto& tc : cases) {
    auto a = Serve(h, tc.path);
    EXPECT_EQ(a.status, 200) << tc.path;
    EXPECT_EQ(a.header.get("Content-Type"), tc.type) << tc.path;
    EXPECT_EQ(a.body, tc.body) << tc.path;
    EXPECT_EQ(a.header.get("Accept-Ranges"), "bytes");
    // A leading quote means a strong tag; a weak one would start with W/ and could not satisfy
    // If-Match.
    EXPECT_TRUE(a.header.get("ETag").starts_with("\"")) << tc.path;
    EXPECT_FALSE(a.header.has("Last-Modified"));
  }
  EXPECT_NE(Serve(h, "/noext").header.get("ETag"), Serve(h, "/css/site.css").header.get("ETag"));

  auto missing = Serve(h, "/css/nope.css");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(Serve(h, "/nope/").status, 404);
}

TEST(FileServer, DirectoriesListRedirectAndServeTheirIndex) {
  auto h = StaticServer();
  auto root = Serve(h, "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header.get("Content-Type"), "text/html; charset=utf-8");
  // Entries come sorted by name, not in tree order: "a&b" is last below "static" in kTree but
  // first here. Subdirectories appear once each with a trailing slash.
  EXPECT_NE(
      root.body.find("<pre>\n<a href=\"a&amp;b/\">a&amp;b/</a>\n<a href=\"bin\">bin</a>\n<a href=\"css/\">css/</a>\n"),
      std::string::npos)
      << root.body;
  EXPECT_TRUE(root.body.ends_with("<a href=\"page\">page</a>\n</pre>\n")) << root.body;
  EXPECT_EQ(Serve(h, "").body, root.body);

  auto odd = Serve(h, "/a&b/");
  // The same name is encoded in two ways: percent escapes inside the link target, character
  // references in the visible text.
  EXPECT_NE(odd.body.find("<a href=\"%3Cx%3E.txt\">&lt;x&gt;.txt</a>"), std::string::npos) << odd.body;

  struct Case {
    std::string path, query, location;
  };
  // The locations are relative, so the client resolves them against the URL it asked for: "css/"
  // from "/css" gives "/css/", "./" from "/docs/index.html" gives "/docs/", and "../site.css" from
  // "/css/site.css/" gives "/css/site.css".
  const Case redirects[] = {
      {"/css", "", "css/"},
      {"/css", "v=2", "css/?v=2"},
      {"/docs/index.html", "", "./"},
      {"/css/site.css/", "", "../site.css"},
  };
  for (const auto& tc : redirects) {
    auto a = Serve(h, tc.path, {}, "GET", "", tc.query);
    EXPECT_EQ(a.status, 301) << tc.path;
    EXPECT_EQ(a.header.get("Location"), tc.location) << tc.path;
  }

  auto docs = Serve(h, "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<p>docs</p>");
  EXPECT_EQ(docs.header.get("Content-Type"), "text/html; charset=utf-8");

  // Dot segments the router let through (they were escaped) stay inside the tree.
  EXPECT_EQ(Serve(h, "/../css/site.css").body, "body{}");
  // The path cleans to "/templates/base.html", which exists in kTree but not in the subtree being
  // served.
  EXPECT_EQ(Serve(h, "/../templates/base.html").status, 404);
}

TEST(FileServer, ByteRanges) {
  auto h = StaticServer();  // css/site.css is "body{}", 6 bytes
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // Ends past the file are cut to its last byte, so 2-100 becomes 2-5, and a suffix longer than
  // the file selects all of it, still as 206. Ranges that are well formed but start past the end
  // are dropped, and 416 follows only when none is left. A header with another unit, a reversed
  // range or a non-number is ignored, giving 200.
  const Case cases[] = {
      {"bytes=0-1", 206, "bo", "bytes 0-1/6"},
      {"bytes=4-", 206, "{}", "bytes 4-5/6"},
      {"bytes=-2", 206, "{}", "bytes 4-5/6"},
      {"bytes=2-100", 206, "dy{}", "bytes 2-5/6"},
      {"bytes=-100", 206, "body{}", "bytes 0-5/6"},
      {"bytes=6-", 416, "invalid range: failed to overlap\n", "bytes */6"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */6"},
      {"bytes=9-,10-12", 416, "invalid range: failed to overlap\n", "bytes */6"},
      {"bytes=9-, 0-0", 206, "b", "bytes 0-0/6"},
      {"items=0-1", 200, "body{}", ""},
      {"bytes=3-1", 200, "body{}", ""},
      {"bytes=x-1", 200, "body{}", ""},
      {"bytes=0-5,0-5", 200, "body{}", ""},  // adds up past the file: sent whole
  };
  for (const auto& tc : cases) {
    auto a = Serve(h, "/css/site.css", {{"Range", tc.range}});
    EXPECT_EQ(a.status, tc.status) << tc.range;
    EXPECT_EQ(a.body, tc.body) << tc.range;
    // For the 200 rows the expected value is empty, which stands for an absent header.
    EXPECT_EQ(a.header.get("Content-Range"), tc.content_range) << tc.range;
  }

  // One byte plus two bytes stays within the six of the file, so the ranges are sent as parts
  // rather than replaced by the whole file.
  auto multi = Serve(h, "/css/site.css", {{"Range", "bytes=0-0,4-5"}});
  EXPECT_EQ(multi.status, 206);
  auto type = multi.header.get("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // Taken from the response, so the expected body holds whatever boundary the server picks.
  std::string b(type.substr(type.find('=') + 1));
  EXPECT_EQ(multi.body,
            "--" + b + "\r\nContent-Range: bytes 0-0/6\r\nContent-Type: text/css; charset=utf-8\r\n\r\nb\r\n--" + b +
                "\r\nContent-Range: bytes 4-5/6\r\nContent-Type: text/css; charset=utf-8\r\n\r\n{}\r\n--" + b +
                "--\r\n");

  // Only GET and HEAD take ranges.
  EXPECT_EQ(Serve(h, "/css/site.css", {{"Range", "bytes=0-1"}}, "POST").status, 200);
}

TEST(FileServer, ConditionalRequests) {
  auto h = StaticServer();
  // Taken from a real response, so the cases do not depend on how the hash is computed. The string
  // is a copy because the Answer is a temporary.
  const std::string etag(Serve(h, "/css/site.css").header.get("ETag"));
  const std::string other = "\"0000\"";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  };
  // If-None-Match compares weakly, so a W/ prefix still hits, while If-Match needs a strong match
  // and fails on the same tag. A hit on If-None-Match gives 304 for GET and HEAD but 412 for other
  // methods such as POST. If-Range decides only between the part and the whole file; a date cannot
  // match because files carry no time.
  const Case cases[] = {
      {"if-none-match hit", {{"If-None-Match", etag}}, "GET", 304},
      {"if-none-match weak hit in list", {{"If-None-Match", other + ", W/" + etag}}, "GET", 304},
      {"if-none-match star", {{"If-None-Match", "*"}}, "HEAD", 304},
      {"if-none-match miss", {{"If-None-Match", other}}, "GET", 200},
      {"if-none-match hit on POST", {{"If-None-Match", etag}}, "POST", 412},
      {"if-match miss", {{"If-Match", other}}, "GET", 412},
      {"if-match weak is no strong match", {{"If-Match", "W/" + etag}}, "GET", 412},
      {"if-match hit", {{"If-Match", etag}}, "GET", 200},
      {"if-range same tag", {{"Range", "bytes=0-1"}, {"If-Range", etag}}, "GET", 206},
      {"if-range other tag", {{"Range", "bytes=0-1"}, {"If-Range", other}}, "GET", 200},
      {"if-range date", {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, "GET", 200},
  };
  for (const auto& tc : cases) {
    auto a = Serve(h, "/css/site.css", tc.headers, tc.method);
    EXPECT_EQ(a.status, tc.status) << tc.name;
    // A 304 tells the client to keep its stored copy: no body and no type, but the tag is
    // repeated.
    if (tc.status == 304) {
      EXPECT_EQ(a.body, "") << tc.name;
      EXPECT_FALSE(a.header.has("Content-Type")) << tc.name;
      EXPECT_EQ(a.header.get("ETag"), etag) << tc.name;
    }
  }
}

TEST(FileServer, StripPrefixChecksBothPathForms) {
  // Echoes both path forms, so the body shows what was removed from each.
  Handler inner = [](ResponseWriter& w, Request& r) -> boost::asio::awaitable<void> {
    w.write(r.path + "|" + r.raw_path);
    co_return;
  };
  auto h = StripPrefix("/static/", inner);
  struct Case {
    std::string path, raw_path;
    int status;
    std::string body;
  };
  // The prefix includes its final slash, so what remains has no leading one, and "/static/" itself
  // leaves an empty path. In the last row the decoded path matches but the escaped one spells "a"
  // as %61, which is enough for 404.
  const Case cases[] = {
      {"/static/css/a b.css", "/static/css/a%20b.css", 200, "css/a b.css|css/a%20b.css"},
      {"/static/", "/static/", 200, "|"},
      {"/other/x", "/other/x", 404, "404 page not found\n"},
      {"/static/x", "/st%61tic/x", 404, "404 page not found\n"},
  };
  for (const auto& tc : cases) {
    // Built by hand instead of through Serve, because the request itself is examined after the
    // handler has run.
    Request r;
    r.method = "GET";
    r.path = tc.path;
    r.raw_path = tc.raw_path;
    ResponseWriter w;
    RunCoroutine([&]() -> boost::asio::awaitable<int> {
      co_await h(w, r);
      co_return 0;
    }());
    EXPECT_EQ(w.status(), tc.status) << tc.path;
    EXPECT_EQ(w.body(), tc.body) << tc.path;
    EXPECT_EQ(r.path, tc.path) << "outer layers see the request unchanged";
  }

  // With the file server behind it, as the static route uses it.
  auto sub = SubTree(kTree, "static");
  ASSERT_TRUE(sub);
  auto route = StripPrefix("/static/", FileServer(*sub));
  EXPECT_EQ(Serve(route, "/static/css/site.css").body, "body{}");
  EXPECT_EQ(Serve(route, "/static/").status, 200);
  // The file server sees only "css" here, yet its relative redirect leads the client to
  // "/static/css/", prefix included.
  EXPECT_EQ(Serve(route, "/static/css").header.get("Location"), "css/");
}

TEST(FileServer, Sniffing) {
  // "<bold>" begins like the tag "<b>" but is not followed by a tag end, so it counts as text. The
  // last row splits its literal because "\x01b" would be read as a single hex escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"\n\t<b>bold</b>", "text/html; charset=utf-8"},
      {"<bold>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"wOF2....", "font/woff2"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 au lait", "text/plain; charset=utf-8"},
      {"a\x1b[0m", "text/plain; charset=utf-8"},  // ESC is allowed in text
      {"a\x01"
       "b",
       "application/octet-stream"},
  };
  for (auto [data, want] : cases) EXPECT_EQ(SniffContentType(data), want) << data;
  // The extension matches in upper case too, and a name without a dot yields the empty result that
  // leads to sniffing.
  EXPECT_EQ(ContentTypeByExtension("x.WOFF2"), "font/woff2");
  EXPECT_EQ(ContentTypeByExtension("favicon.ico"), "image/x-icon");
  EXPECT_EQ(ContentTypeByExtension("README"), "");
}

}  // namespace
}  // namespace quarn::http
