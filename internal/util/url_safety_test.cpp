/*
 * Runs each URL rule over a table of texts. For the two functions that return a Result, an empty
 * expected error means success, and otherwise the message must match in full. The host tests use
 * literals where they can, but localhost and the .invalid names go to the system resolver.
 */
#include "internal/util/url_safety.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

TEST(SafeURLSchemeTest, Cases) {
  // What stands before the first colon is taken as the scheme, so "localhost:8888" is refused for
  // the scheme "localhost", while "example.com/search" has none and is reported with empty quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/", ""},
      {"HTTP://127.0.0.1:8080", ""},  // private hosts pass: scheme only
      {"http://localhost:8888/searx/", ""},
      {"ftp://example.com/", "URL must use http or https, got \"ftp\""},
      {"example.com/search", "URL must use http or https, got \"\""},
      {"localhost:8888", "URL must use http or https, got \"localhost\""},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},  // the parser's error, unwrapped
  };
  for (const auto& [raw, err] : cases) {
    auto r = SafeURLScheme(raw);
    if (err.empty()) {
      // The streamed part is evaluated only when the assertion fails, so error() isn't called on a
      // successful result.
      ASSERT_TRUE(r) << raw << ": " << r.error().message();
    } else {
      // Stops here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(r) << raw;
      EXPECT_EQ(r.error().message(), err);
    }
  }
  // The parsed scheme is lower-case, which lets the scheme check compare exact text and still
  // accept "HTTPS".
  EXPECT_EQ(SafeURLScheme("HTTPS://Example.com/x")->scheme(), "https");
}

TEST(ValidatePublicURLTest, Cases) {
  // The rows follow the order of the checks: parsing, scheme, host, then address. The address
  // error repeats the host as written in the URL, with its port and brackets. A name that doesn't
  // resolve gets the same message as a private one.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://93.184.216.34/", ""},
      {"https://8.8.8.8:443/search", ""},
      {"http://[2001:4860:4860::8888]:80/", ""},
      {"ftp://93.184.216.34/", "URL must use http or https, got \"ftp\""},
      {"mailto:a@example.com", "URL must use http or https, got \"mailto\""},
      {"http:///nohost", "URL must have a host"},
      {"http://127.0.0.1:8080/", "URL points to a private or reserved address: 127.0.0.1:8080"},
      {"http://[::1]:8080/", "URL points to a private or reserved address: [::1]:8080"},
      // Without a port the bracketed text is the name, which does not resolve.
      {"http://[::1]/", "URL points to a private or reserved address: [::1]"},
      {"http://[2001:4860:4860::8888]/", "URL points to a private or reserved address: [2001:4860:4860::8888]"},
      {"http://localhost/", "URL points to a private or reserved address: localhost"},
      {"http://search.does-not-exist.invalid/",
       "URL points to a private or reserved address: search.does-not-exist.invalid"},
      {"https://10.0.0.1/", "URL points to a private or reserved address: 10.0.0.1"},
      {"https://[::ffff:192.168.0.1]:443/", "URL points to a private or reserved address: [::ffff:192.168.0.1]:443"},
      {"http://exa mple.com/", "invalid URL: parse \"http://exa mple.com/\": invalid character \" \" in host name"},
  };
  for (const auto& [raw, err] : cases) {
    auto r = ValidatePublicURL(raw);
    if (err.empty()) {
      EXPECT_TRUE(r) << raw << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << raw;
      EXPECT_EQ(r.error().message(), err);
    }
  }
}

TEST(IsPrivateIPTest, HostForms) {
  // Here 2001:db8::1 counts as not private because the documentation network isn't in the private
  // list; IsPublicAddress is the stricter check that refuses it. "a:b:c" has two colons and no
  // brackets, so it is looked up whole and, having no address, counts as private.
  const std::pair<std::string, bool> cases[] = {
      {"8.8.8.8", false},
      {"8.8.8.8:53", false},
      {"[2001:db8::1]:443", false},
      {"2001:db8::1", false},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"::1", true},
      {"[::1]", true},
      {"[2001:db8::1]", true},
      {"localhost", true},
      {"localhost:80", true},
      {"nothing.invalid", true},
      {"nothing.invalid:80", true},
      {"", true},
      {"a:b:c", true},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(IsPrivateIP(host), want) << host;
}

TEST(SanitizeResultURLTest, Cases) {
  // An accepted text must come back byte for byte, including the upper-case letters, the blank and
  // the bar. Every refusal looks the same to the caller, whether the text failed to parse or had
  // another scheme, and so does an empty input. Relative references pass because they have no
  // scheme.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"HTTPS://Example.com/A?b=c#d", "HTTPS://Example.com/A?b=c#d"},
      {"http://example.com/a b|c", "http://example.com/a b|c"},
      {"/wiki/Page", "/wiki/Page"},
      {"//cdn.example.com/x.png", "//cdn.example.com/x.png"},
      {"relative/link", "relative/link"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"vbscript:msgbox", ""},
      {"mailto:a@example.com", ""},
      {"ftp://example.com/", ""},
      {"java\tscript:alert(1)", ""},
      {"http://example.com/\x01", ""},
      {" javascript:alert(1)", ""},
      {"http://[::1", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(SanitizeResultURL(raw), want) << raw;
}

}  // namespace
}  // namespace quarn::util
