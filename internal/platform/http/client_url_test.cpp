#include "internal/platform/http/client_url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarn::http::detail {
namespace {

// What the transfer library's URL parser writes back for `url` (as it
// parses an address given as text), or "<refused>".
std::string Normalised(const std::string& url) {
  CURLU* h = curl_url();
  std::string out = "<refused>";
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(h);
  return out;
}

// What the library makes of a parsed address: the address written back
// (plainly, encoded as for a redirect, and as for a proxy), its scheme,
// host and port, the request target, and what references resolve to
// against it, as when it follows a redirect.
std::string Parts(CURLU* h) {
  if (h == nullptr) return "<refused>";
  std::string out;
  auto get = [&](CURLU* from, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(from, part, &text, flags);
    out += code == CURLUE_OK && text != nullptr ? std::string(text) : "<" + std::to_string(code) + ">";
    out += '|';
    curl_free(text);
  };
  get(h, CURLUPART_URL, 0);
  get(h, CURLUPART_URL, CURLU_URLENCODE);
  get(h, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT, CURLUPART_FRAGMENT, CURLUPART_USER})
    get(h, part, 0);
  // The request target, from the path (encoded as for a request) and the
  // query, if any.
  char* path = nullptr;
  char* query = nullptr;
  if (curl_url_get(h, CURLUPART_PATH, &path, CURLU_URLENCODE) == CURLUE_OK && path != nullptr) out += path;
  if (curl_url_get(h, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) out += std::string("?") + query;
  out += '|';
  curl_free(path);
  curl_free(query);
  for (const char* ref : {"next", "../up/x", "./n?x=1", "?only=1", "#frag", "/abs?y", "//other.example/p", "next?x=%20 y",
                          "", "https://else.example:81/p?q"}) {
    for (unsigned flags : {static_cast<unsigned>(CURLU_URLENCODE | CURLU_ALLOW_SPACE), 0u}) {
      CURLU* to = curl_url_dup(h);
      if (curl_url_set(to, CURLUPART_URL, ref, flags) == CURLUE_OK) get(to, CURLUPART_URL, 0);
      else out += "<refused>|";
      curl_url_cleanup(to);
    }
  }
  return out;
}

// `url` parsed whole, as the library parses an address given as text.
std::string PartsOfWhole(const std::string& url) {
  CURLU* h = curl_url();
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(h);
    return "<refused>";
  }
  std::string out = Parts(h);
  curl_url_cleanup(h);
  return out;
}

std::string PartsFrom(AddressParser& parser, const std::string& url) {
  CURLU* h = parser.parse(url);
  std::string out = Parts(h);
  curl_url_cleanup(h);
  return out;
}

// The kept beginning serves each address of an engine with its own query,
// and a parsed address outlives the parser that made it.
TEST(ClientURL, AddressParserKeepsBeginningsNotQueries) {
  CURLU* outlives = nullptr;
  {
    AddressParser parser;
    for (const std::string url : {"http://127.0.0.1:8080/search?q=a+b&x=%26", "http://127.0.0.1:8080/search?q=c",
                                  "http://127.0.0.1:8080/search", "https://api.example.com/v1/web?q=x&p=2"}) {
      SCOPED_TRACE(url);
      EXPECT_EQ(PartsFrom(parser, url), PartsOfWhole(url));
    }
    EXPECT_EQ(parser.kept(), 2u);
    for (int n = 0; n < 100; ++n) curl_url_cleanup(parser.parse("http://h" + std::to_string(n) + "/a?q=1"));
    EXPECT_LE(parser.kept(), 64u);
    outlives = parser.parse("http://h/last?q=2");
  }
  EXPECT_EQ(Parts(outlives), PartsOfWhole("http://h/last?q=2"));
  curl_url_cleanup(outlives);
}

TEST(ClientURL, WrittenAsNormalisedCases) {
  struct Case {
    const char* url;
    bool plain, asWritten;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/search?q=a+b&x=%26", true, true},
      {"https://api.example.com/v1/web/search?q=x", true, true},
      {"https://Example.COM/a//b?x?y", true, true},
      {"http://h/.well-known/x", true, true},
      {"http://h/a?q=/../x", true, true},
      {"http://h", true, false},           // the path "/" is added
      {"http://h?x", true, false},         // likewise
      {"http://h/a?", true, false},        // an empty query is dropped
      {"http://h/a#f", true, false},       // fragments are left to the parser
      {"http://h/a/./b", true, false},     // dot segments are removed
      {"http://h/a/../b", true, false},    //
      {"http://h/a/..", true, false},      //
      {"http://h/a/.", true, false},       //
      {"http://h:080/a", true, false},     // the port is written without its zero
      {"http://127.1/a", true, false},     // read as 127.0.0.1
      {"http://0x7f.1/a", true, false},    //
      {"http://01.2.3.4/a", true, false},  // octal
      {"http://h./a", true, false},        // a host ending in a dot
      {"ftp://h/a", false, false},
      {"http://user@h/a", false, false},
      {"http://h/a b", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsPlainHTTPURL(c.url), c.plain);
    EXPECT_EQ(IsWrittenAsNormalised(c.url), c.asWritten);
    if (c.asWritten) {
      EXPECT_EQ(Normalised(c.url), c.url);
    }
  }
}

// Random addresses made of the awkward pieces: every one said to be written
// back as it stands is, by the library's own parser, and the parse from a
// kept beginning equals the whole parse.
TEST(ClientURL, WrittenAsNormalisedHoldsForRandomAddresses) {
  std::mt19937 rng(16);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> hosts = {"h",        "example.com", "Example.COM", "a-b.c",  "-h",         "h-",
                                          "h.",       "h..h",        "127.0.0.1",   "127.1",  "0x7f.0.0.1", "01.2.3.4",
                                          "1.2.3",    "1.2.3.4.5",   "256.1.1.1",   "123",    "0x10",       "a.1",
                                          "1a.b",     "10.0.0.255",  "0.0.0.0",     "x.0",    "x.09",       "1.2.3.04",
                                          "xn--p1ai", "a.b.c.d.e",   "1.2.3.4.",    "127.1.", "0x7f.",      "a.b."};
  const std::vector<std::string> ports = {"", "", ":80", ":443", ":8080", ":080", ":65535", ":1", ":00001"};
  const std::vector<std::string> segments = {"a",      "b",  "",    ".", "..", ".x",  "..x", "x.",       "%2e",
                                             "%2E%2e", "%2F", "%c3%A9", "~u", "[1]", "@", ":",  "a;b", "x=y", "!$&'()*+,"};
  const std::vector<std::string> queries = {"", "?", "?q=a+b", "?q=/../x", "?a?b", "??", "?x=%zz&y=[1]", "?=&", "?q=%2E%2e", "?q=%2e",
                                            "?q=%C3%a9&x=%2F", "?q=%c3%a9+%2f", "?q=%2", "?q=%A"};
  const std::vector<std::string> fragments = {"", "", "", "#", "#f", "#a/../b"};
  int accepted = 0, refused = 0;
  AddressParser parser;
  for (int n = 0; n < 20000; ++n) {
    std::string url = (rng() % 2 ? "http://" : "https://") + pick(hosts) + pick(ports);
    const int depth = static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) url += "/" + pick(segments);
    url += pick(queries) + pick(fragments);
    if (!IsWrittenAsNormalised(url)) {
      ++refused;
      continue;
    }
    ++accepted;
    ASSERT_EQ(Normalised(url), url);
    // Parsed from a kept beginning, it has every part the whole parse has.
    ASSERT_EQ(PartsFrom(parser, url), PartsOfWhole(url)) << url;
  }
  // The pieces make both kinds common.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace quarn::http::detail
