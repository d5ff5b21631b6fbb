#include "internal/platform/url/url.h"

#include <gtest/gtest.h>

#include "internal/platform/url/quote.h"

namespace quarn::url {
namespace {

struct PartsCase {
  std::string raw;
  std::string scheme, host, hostname, port, path, raw_query, fragment, opaque;
};

TEST(ParseTest, Parts) {
  const PartsCase cases[] = {
      {"HTTPS://Example.COM:8443/a/b?x=1&y=%26#frag", "https", "Example.COM:8443", "Example.COM", "8443", "/a/b",
       "x=1&y=%26", "frag", ""},
      {"http://[::1]:8080/", "http", "[::1]:8080", "::1", "8080", "/", "", "", ""},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%eth0]", "fe80::1%eth0", "", "/", "", "", ""},
      {"http:///nohost", "http", "", "", "", "/nohost", "", "", ""},
      {"//cdn.example.com/x.png", "", "cdn.example.com", "cdn.example.com", "", "/x.png", "", "", ""},
      {"/wiki/Caf%C3%A9%20au%20lait", "", "", "", "", "/wiki/Café au lait", "", "", ""},
      {"relative/path?q", "", "", "", "", "relative/path", "q", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "", "", "", "someone@example.com"},
      {"localhost:8888", "localhost", "", "", "", "", "", "", "8888"},
      // Raw spaces, non-ASCII bytes and '|' are kept, as browsers do.
      {"https://de.wikipedia.org/wiki/Müller a|b?q=a b", "https", "de.wikipedia.org", "de.wikipedia.org", "",
       "/wiki/Müller a|b", "q=a b", "", ""},
      {"http://host:/p", "http", "host:", "host", "", "/p", "", "", ""},
      // The query is taken as written, malformed escapes included.
      {"http://h/?a=%zz", "http", "h", "h", "", "/", "a=%zz", "", ""},
      {"", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->scheme(), c.scheme) << c.raw;
    EXPECT_EQ(u->host(), c.host) << c.raw;
    EXPECT_EQ(u->hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->port(), c.port) << c.raw;
    EXPECT_EQ(u->path(), c.path) << c.raw;
    EXPECT_EQ(u->raw_query(), c.raw_query) << c.raw;
    EXPECT_EQ(u->fragment(), c.fragment) << c.raw;
    EXPECT_EQ(u->opaque(), c.opaque) << c.raw;
  }
}

TEST(ParseTest, Userinfo) {
  auto u = Parse("https://al%40ice:p%3Ass@example.com/");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->user());
  EXPECT_EQ(u->user()->username, "al@ice");
  EXPECT_EQ(u->user()->password, "p:ss");
  EXPECT_TRUE(u->user()->has_password);
  EXPECT_EQ(u->host(), "example.com");
  // The last '@' ends the userinfo.
  auto v = Parse("http://a@b@c.example/");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->host(), "c.example");
  EXPECT_EQ(v->user()->username, "a@b");
  EXPECT_FALSE(Parse("http://example.com/")->user());
}

TEST(ParseTest, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://exa\tmple.com/", "invalid control character in URL"},
      {"http://example.com/\x7f", "invalid control character in URL"},
      {"http://example.com/#a\x01", "invalid control character in URL"},
      {"http://example.com/%zz", "invalid URL escape \"%zz\""},
      {"http://example.com/%4", "invalid URL escape \"%4\""},
      {"http://example.com/#%g0", "invalid URL escape \"%g0\""},
      {"http://[::1/", "missing ']' in host"},
      {"http://[::1]x/", "invalid port \"x\" after host"},
      {"http://host:80a/", "invalid port \":80a\" after host"},
      {"http://host:65536/", "invalid port \":65536\" after host"},
      {"http://host:99999999999999999999/", "invalid port \":99999999999999999999\" after host"},
      {"http://[zz::1::2]/", "invalid IPv6 address \"zz::1::2\" in host"},
      {":foo", "missing protocol scheme"},
      {"://example.com", "missing protocol scheme"},
      {"1host:80", "first path segment in URL cannot contain colon"},
      {"http://exa mple.com/", "invalid character \" \" in host name"},
      {"http://exa%41mple.com/", "invalid URL escape \"%41\""},
      {"http://us{er@example.com/", "invalid userinfo"},
  };
  for (const auto& [raw, reason] : cases) {
    auto u = Parse(raw);
    ASSERT_FALSE(u) << Quote(raw);
    EXPECT_EQ(u.error().message(), "parse " + Quote(raw) + ": " + reason);
  }
}

TEST(ParseTest, PortBoundaryAndNonAsciiHost) {
  EXPECT_EQ(Parse("http://h:65535/")->port(), "65535");
  // Non-ASCII bytes may be escaped in a host; they are undone.
  EXPECT_EQ(Parse("http://b%C3%BCcher.example/")->host(), "bücher.example");
}

TEST(URLTest, NormalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://Example.com/a b/c?q=x y#f g", "http://Example.com/a%20b/c?q=x y#f%20g"},
      {"https://example.com/wiki/Caf%C3%A9", "https://example.com/wiki/Caf%C3%A9"},
      {"https://example.com/Müller", "https://example.com/M%C3%BCller"},
      {"https://example.com/a%2Fb", "https://example.com/a%2Fb"},
      {"https://example.com", "https://example.com"},
      {"https://example.com/", "https://example.com/"},
      {"https://example.com/base//", "https://example.com/base//"},
      {"http:///nohost", "http:///nohost"},
      {"http:/only/path", "http:/only/path"},
      {"http://u%40x:p@h/", "http://u%40x:p@h/"},
      {"https://h/?", "https://h/?"},
      {"mailto:a@b", "mailto:a@b"},
      {"//h/p", "//h/p"},
      {"a/b", "a/b"},
      // A path that decodes to "//" must not read back as a host.
      {"/%2Fevil.example/a b", "/.//evil.example/a%20b"},
      {"http:/%2Fevil.example/a b", "http:/.//evil.example/a%20b"},
      // Non-ASCII bytes of an IPv6 zone are written escaped and read back.
      {"http://[fe80::1%25en\xC3\xA9]/", "http://[fe80::1%25en%C3%A9]/"},
  };
  for (const auto& [raw, want] : cases) {
    auto u = Parse(raw);
    ASSERT_TRUE(u) << raw;
    EXPECT_EQ(u->String(), want) << raw;
    // The normal form reads back to itself.
    auto again = Parse(u->String());
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(again->String(), want);
  }
}

TEST(URLTest, EscapedPathKeepsWrittenFormWhenValid) {
  auto u = Parse("http://h/a%2Fb/c%3Ad");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path(), "/a/b/c:d");
  EXPECT_EQ(u->escaped_path(), "/a%2Fb/c%3Ad");
}

TEST(URLTest, Query) {
  auto u = Parse("https://h/search?q=a+b&q=c&bad=%zz&x=%26");
  ASSERT_TRUE(u);
  const Values v = u->query();
  EXPECT_EQ(v.all("q"), (std::vector<std::string>{"a b", "c"}));
  EXPECT_FALSE(v.has("bad"));
  EXPECT_EQ(v.get("x"), "&");
}

TEST(QuoteTest, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"ftp", "\"ftp\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
      {"é", "\"é\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
      {"\xe2\x80\xae", "\"\\u202e\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

}  // namespace
}  // namespace quarn::url
