/*
 * Covers the whole path from link text to host name, then the host name check by itself. An empty
 * expected host stands for each kind of refusal: a missing host, another scheme, an IPv6 literal
 * or a malformed label.
 */
#include "internal/util/link_host.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

TEST(LinkHost, HostNameOnly) {
  struct Case {
    const char* link;
    const char* host;
  } cases[] = {
      {"https://Example.ORG/path?q=1#f", "example.org"},
      {"http://user:pw@sub.example.org:8443/x", "sub.example.org"},
      {"//cdn.example.net/a.png", "cdn.example.net"},
      {"https://bücher.example/", "bücher.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://example.org./", "example.org"},
      {"https://93.184.216.34/", "93.184.216.34"},
      {"https://[2001:db8::1]/", ""},
      {"/relative/path", ""},
      {"javascript:alert(1)", ""},
      {"ftp://files.example/", ""},
      {"https://bad_host.example/", ""},
      {"https://-lead.example/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LinkHost(c.link), c.host) << c.link;
}

TEST(LinkHost, FaviconHostNames) {
  EXPECT_TRUE(IsFaviconHost("a.b-c.example"));
  EXPECT_TRUE(IsFaviconHost("localhost"));
  for (const char* bad : {"", "Example.org", "a..b", ".a", "a.", "a b", "a/b", "a:80", "a%2fb", "[::1]", "a\\b"})
    EXPECT_FALSE(IsFaviconHost(bad)) << bad;
  EXPECT_TRUE(IsFaviconHost(std::string(63, 'a') + ".example"));
  // One byte over the label limit, while the row above sits exactly on it.
  EXPECT_FALSE(IsFaviconHost(std::string(64, 'a') + ".example"));
  std::string longName;
  // Five times 51 bytes plus the 7 of "example" makes 262. Each label is short enough, so only the
  // 253-byte limit on the whole name can refuse it.
  for (int i = 0; i < 5; ++i) longName += std::string(50, 'a') + ".";
  longName += "example";
  EXPECT_FALSE(IsFaviconHost(longName));
}

}  // namespace
}  // namespace quarn::util
