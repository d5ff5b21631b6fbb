/*
 * Checks which address extractIP picks as the client key, with one table of connection addresses,
 * trusted networks and header lines. Each row becomes a request, and the key is compared as exact
 * text, so the rows fix the spelling of the result as well as the choice.
 */
#include "internal/middleware/client_ip.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/middleware/test_driver.h"

namespace quarn::middleware {
namespace {

using namespace mwtest;

// Each text must be a well-formed CIDR, since the parse result is dereferenced unchecked.
std::vector<util::IPNetwork> nets(std::initializer_list<const char*> cidrs) {
  std::vector<util::IPNetwork> out;
  for (auto c : cidrs) out.push_back(*util::ParseCIDR(c));
  return out;
}

TEST(ExtractIP, ConnectionAddressAndForwardingHeaders) {
  struct Case {
    const char* name;
    const char* remote;
    std::vector<util::IPNetwork> trusted;
    // A list of pairs and not a map: the order of the lines matters, and a name may occur twice.
    std::vector<std::pair<std::string, std::string>> headers;
    // As written in the request, only trimmed: 2001:DB8::7 keeps its capitals.
    const char* want;
  };
  const auto ten = nets({"10.0.0.0/8"});
  const Case cases[] = {
      {"untrusted headers are ignored",
       "192.0.2.1:5000",
       {},
       {{"X-Forwarded-For", "203.0.113.7"}, {"X-Real-IP", "198.51.100.4"}},
       "192.0.2.1"},
      {"not from a trusted network", "192.0.2.1:5000", ten, {{"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.1"},
      {"proxy appended itself", "10.1.2.3:5000", ten, {{"X-Forwarded-For", "203.0.113.7, 10.1.2.3"}}, "203.0.113.7"},
      {"single proxy, single entry", "10.1.2.3:1", ten, {{"X-Forwarded-For", " 203.0.113.7 "}}, "203.0.113.7"},
      {"garbage falls back to X-Real-IP",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "not-an-ip"}, {"X-Real-IP", " 198.51.100.4 "}},
       "198.51.100.4"},
      {"nothing usable", "10.1.2.3:5000", ten, {{"X-Forwarded-For", "nope"}, {"X-Real-IP", "nope"}}, "10.1.2.3"},
      {"no headers", "10.1.2.3:5000", ten, {}, "10.1.2.3"},
      {"every entry trusted", "10.1.2.3:5000", ten, {{"X-Forwarded-For", "10.9.9.9, 10.1.2.3"}}, "10.1.2.3"},
      {"every entry trusted, X-Real-IP",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "10.9.9.9"}, {"X-Real-IP", "198.51.100.4"}},
       "198.51.100.4"},
      {"client-written entries are passed over",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "1.1.1.1, 2.2.2.2, 198.51.100.9"}},
       "198.51.100.9"},
      {"chain of trusted proxies",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.9, 10.0.0.5, 10.0.0.6"}},
       "198.51.100.9"},
      {"garbage right of the client stops the walk",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "198.51.100.9, bogus"}, {"X-Real-IP", "198.51.100.4"}},
       "198.51.100.4"},
      {"blank entries carry nothing", "10.1.2.3:5000", ten, {{"X-Forwarded-For", "198.51.100.9, ,"}}, "198.51.100.9"},
      {"a line added by the proxy",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.9"}},
       "198.51.100.9"},
      {"earlier line when the last is all proxies",
       "10.1.2.3:5000",
       ten,
       {{"X-Forwarded-For", "198.51.100.9"}, {"x-forwarded-for", "10.0.0.7"}},
       "198.51.100.9"},
      {"IPv6 in brackets", "[2001:db8::1]:443", {}, {}, "2001:db8::1"},
      {"trusted IPv6 proxy", "[fd00::1]:443", nets({"fd00::/8"}), {{"X-Forwarded-For", "2001:DB8::7"}}, "2001:DB8::7"},
      {"mapped IPv4 proxy", "[::ffff:10.1.2.3]:80", ten, {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"bracketed forwarded entry is not an address",
       "10.1.2.3:80",
       ten,
       {{"X-Forwarded-For", "[2001:db8::1]"}},
       "10.1.2.3"},
      {"address without port", "203.0.113.9", {}, {}, "203.0.113.9"},
      {"unsplittable address is taken whole",
       "fe80::1%eth0",
       ten,
       {{"X-Forwarded-For", "203.0.113.7"}},
       "fe80::1%eth0"},
      {"second of two networks",
       "192.168.1.1:80",
       nets({"10.0.0.0/8", "192.168.0.0/16"}),
       {{"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
  };
  for (const auto& c : cases) {
    // The request stays in a local because extractIP returns a view into it, which must still be
    // valid when compared.
    auto r = MakeRequest(c.remote, "GET", "/", c.headers);
    EXPECT_EQ(extractIP(r, c.trusted), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarn::middleware
