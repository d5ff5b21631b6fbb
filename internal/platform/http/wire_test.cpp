/*
 * Checks the wire format on plain strings, with no socket: answers framed into bytes, the server's
 * own error answer, request-targets split and decoded, and requests parsed from bytes. The framing
 * and target tests run a table of cases through one loop. Answers are compared as exact bytes, so
 * the order of header lines matters too. The Date value follows the clock, so a test pins it, cuts
 * it out or checks the text around it.
 */
#include "internal/platform/http/wire.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quarn::http::wire {
namespace {

// The bytes written for one answer.
std::string Frame(const ResponseWriter& w, std::string_view method, int version, bool close, bool* closes = nullptr) {
  // FrameResponse must clear the string it is given; if it appended, this text would lead the
  // result and break the comparisons.
  std::string head = "stale bytes of an earlier answer";
  auto f = FrameResponse(w, method, version, close, head);
  if (closes) *closes = f.close;
  return head + std::string(f.body) + std::string(f.tail);
}

// A handler's framing fields are hints to the server: a declared 99 for "abc" goes out as 3, and a
// 304 drops both length and encoding. A declared length is kept just for a HEAD with no body
// written, as with 42.
TEST(WireFrameResponse, FramingHeadersAreTheServers) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string method = "GET";
    int version = 11;
    bool close = false;
    std::string want;
    bool want_close = false;
  };
  // Chunk sizes are hexadecimal: "hello, chunks" is 13 bytes, hence the size line `d`. An empty
  // chunked body gets no size line of its own, as the closing `0` chunk already ends it. Line
  // breaks and NULs become one space each, so a value keeps its length.
  const Case cases[] = {
      {"plain",
       200,
       {{"Content-Type", "text/plain"}},
       "hello",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"handler length replaced",
       201,
       {{"Content-Length", "99"}},
       "abc",
       "GET",
       11,
       false,
       "HTTP/1.1 201 Created\r\nDate: D\r\nContent-Length: 3\r\n\r\nabc"},
      {"bodyless status",
       304,
       {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
       "dropped",
       "GET",
       11,
       false,
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {"HEAD keeps a declared length",
       200,
       {{"Content-Length", "42"}},
       "",
       "HEAD",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 42\r\n\r\n"},
      {"HEAD with a body sends only its length",
       200,
       {},
       "abcd",
       "HEAD",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 4\r\n\r\n"},
      {"HEAD without either", 200, {}, "", "HEAD", 11, false, "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
      {"chunked",
       200,
       {{"Transfer-Encoding", "chunked"}},
       "hello, chunks",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nhello, chunks\r\n0\r\n\r\n"},
      {"chunked and empty",
       200,
       {{"Transfer-Encoding", "gzip, Chunked"}},
       "",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked to HTTP/1.0 is read to the close",
       200,
       {{"Transfer-Encoding", "chunked"}},
       "ab",
       "GET",
       10,
       false,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab",
       true},
      {"HTTP/1.0 kept alive",
       200,
       {},
       "ab",
       "GET",
       10,
       false,
       "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nab"},
      {"handler asks to close",
       200,
       {{"connection", "Keep-Alive, close"}},
       "",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"server closes",
       200,
       {},
       "",
       "GET",
       11,
       true,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       true},
      {"no header injection, no bad names",
       200,
       {{"X-Value", "a\r\nSet-Cookie: x"}, {"Bad Name", "v"}, {"", "v"}},
       "",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nX-Value: a  Set-Cookie: x\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks and NULs in long values, within and after the first sixteen bytes",
       200,
       {{"X-Tail", std::string(20, 'a') + "\nb"},
        {"X-Middle", std::string(17, 'c') + std::string(1, '\0') + std::string(22, 'd')},
        {"X-Clean", std::string(33, 'e')}},
       "",
       "GET",
       11,
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nX-Tail: " + std::string(20, 'a') + " b\r\nX-Middle: " + std::string(17, 'c') +
           " " + std::string(22, 'd') + "\r\nX-Clean: " + std::string(33, 'e') + "\r\nContent-Length: 0\r\n\r\n"},
      {"status out of range",
       42,
       {},
       "x",
       "GET",
       11,
       false,
       "HTTP/1.1 500 Internal Server Error\r\nDate: D\r\nContent-Length: 1\r\n\r\nx"},
      {"unknown status has no reason",
       799,
       {},
       "",
       "GET",
       11,
       false,
       "HTTP/1.1 799 \r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    ResponseWriter w;
    // A Date of the handler's own is kept (in its place), which keeps the
    // bytes fixed.
    w.header().set("Date", "D");
    // Fields follow Date in row order, but the server's own framing lines come after them,
    // wherever the row has its hints.
    for (const auto& [k, v] : tc.headers) w.header().add(k, v);
    w.writeHeader(tc.status);
    w.write(tc.body);
    bool closes = false;
    std::string got = Frame(w, tc.method, tc.version, tc.close, &closes);
    EXPECT_EQ(got, tc.want) << tc.name;
    // The framing may close although `tc.close` is false: a handler's `close` token does it, and
    // so does a chunked answer to HTTP/1.0.
    EXPECT_EQ(closes, tc.want_close) << tc.name;
  }
}

// The framer's own Date comes after Content-Length, not first as a handler's does in the table
// above. Its value is unknown here, so just the bytes before it and from " GMT" on are checked.
TEST(WireFrameResponse, DateIsAddedWhenTheHandlerSetsNone) {
  ResponseWriter w;
  w.write("x");
  std::string got = Frame(w, "GET", 11, false);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: ")) << got;
  EXPECT_TRUE(got.ends_with(" GMT\r\n\r\nx")) << got;
}

TEST(WireServerAnswer, PlainTextThatCloses) {
  std::string got = ServerAnswer(400, "missing required Host header");
  auto date = got.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  // The cut takes the line's CRLF along, so the lines around it join cleanly. The 45 below is 15
  // for "400 Bad Request", 2 for the colon and space, and 28 for the text.
  got.erase(date, got.find("\r\n", date) + 2 - date);
  EXPECT_EQ(got,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Content-Length: 45\r\n\r\n400 Bad Request: missing required Host header");
}

TEST(WireParseTarget, SplitsAndDecodes) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, raw_path, raw_query, host;
  };
  // `%2F` turns into a slash in `path`, and `raw_path` still tells it from a separator. In "/ab%2"
  // the percent sign is at index 3 of 5 characters, so two digits cannot follow; "/%zz" has the
  // room but no hex digits.
  const Case cases[] = {
      {"/a%20b/c%2Fd?q=x%26y&z", true, "/a b/c/d", "/a%20b/c%2Fd", "q=x%26y&z", ""},
      {"/echo?", true, "/echo", "/echo", "", ""},
      {"/", true, "/", "/", "", ""},
      {"*", true, "*", "*", "", ""},
      {"http://example.test:8/echo?x=1", true, "/echo", "/echo", "x=1", "example.test:8"},
      {"http://example.test?x=1", true, "/", "/", "x=1", "example.test"},
      {"http://example.test", true, "/", "/", "", "example.test"},
      {"", false, "", "", "", ""},
      {"relative", false, "", "", "", ""},
      {"://nohost/x", false, "", "", "", ""},
      {"http:///x", false, "", "", "", ""},
      {"/%zz", false, "", "", "", ""},
      {"/ab%2", false, "", "", "", ""},
      {"/ab%", false, "", "", "", ""},
  };
  for (const auto& tc : cases) {
    Request r;
    r.target = tc.target;
    ASSERT_EQ(ParseTarget(r), tc.ok) << tc.target;
    // A failed parse can leave fields filled, as "/%zz" does with `raw_path`, so they are not
    // compared.
    if (!tc.ok) continue;
    EXPECT_EQ(r.path, tc.path) << tc.target;
    EXPECT_EQ(r.raw_path, tc.raw_path) << tc.target;
    EXPECT_EQ(r.raw_query, tc.raw_query) << tc.target;
    EXPECT_EQ(r.host, tc.host) << tc.target;
  }
}

TEST(WireRequestParser, FillsTheRequestAndBoundsTheBody) {
  const std::string text =
      "POST /form?a=1 HTTP/1.0\r\nHost: one\r\nX-A: 1\r\nhost: two\r\nContent-Length: 5\r\n\r\nhello";
  // Fed in pieces, as reads hand it over.
  for (std::size_t piece : {text.size(), std::size_t{7}, std::size_t{1}}) {
    Request r;
    RequestParser p(r, 1024);
    p.eager(true);
    std::size_t fed = 0, pending = 0;
    boost::system::error_code ec;
    while (fed < text.size() && !p.is_done()) {
      // `fed` is what the parser has taken, `pending` the end of what has arrived. Bytes left over
      // from an incomplete line are offered again with the next piece, so the window starts at
      // `fed`, not at the last piece.
      pending = std::min(text.size(), pending + piece);
      auto n = p.put(boost::asio::buffer(text.data() + fed, pending - fed), ec);
      ASSERT_TRUE(!ec || ec == boost::beast::http::error::need_more) << ec.message();
      fed += n;
    }
    ASSERT_TRUE(p.is_done()) << piece;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/form?a=1");
    EXPECT_EQ(p.version(), 10);
    // Both Host lines count, whatever their letter case, and the later one overwrites `r.host`.
    EXPECT_EQ(p.hostCount(), 2);
    EXPECT_EQ(r.host, "two");
    EXPECT_EQ(r.header.get("x-a"), "1");
    EXPECT_EQ(r.body, "hello");
  }

  Request big;
  // The cap bounds the sum of the chunks: "abc" fits in 4, then "def" exceeds the 1 byte left and
  // is refused whole, so no part of it reaches the body.
  RequestParser capped(big, 4);
  capped.eager(true);
  boost::system::error_code ec;
  const std::string chunked =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
  std::size_t off = 0;
  // The bound of 10 keeps a parser that makes no progress from hanging the test; the expected
  // body_limit error ends the loop sooner.
  for (int i = 0; i < 10 && !ec; ++i)
    off += capped.put(boost::asio::buffer(chunked.data() + off, chunked.size() - off), ec);
  EXPECT_TRUE(capped.bodyOverCap());
  EXPECT_EQ(big.body, "abc");
}

}  // namespace
}  // namespace quarn::http::wire
