/*
 * Runs literal texts through ParseIP, ParseCIDR and SplitHostPort and compares what comes back.
 * The CIDR test leans on ParseIP, since its inside and outside addresses are parsed before the
 * membership check. Accepted and refused texts sit side by side, so a change in strictness shows
 * up as a named row.
 */
#include "internal/util/ip_address.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

TEST(ParseIP, AcceptsOnlyPlainAddressText) {
  const char* good[] = {"10.1.2.3",    "0.0.0.0",     "255.255.255.255", "::1",
                        "2001:db8::1", "2001:DB8::1", "::ffff:10.1.2.3", "fe80::1:2:3:4"};
  for (auto t : good) EXPECT_TRUE(ParseIP(t)) << t;
  const char* bad[] = {"",        "10.1.2",       "10.1.2.3.4",  "010.1.2.3", "256.1.2.3",  "10.1.2.3 ",
                       "[::1]",   "fe80::1%eth0", "10.1.2.3:80", "garbage",   "::1::2",     "1.2.3.4/8",
                       "unknown", "01.2.3.4",     " 1.2.3.4",    "::g",       "example.com"};
  for (auto t : bad) EXPECT_FALSE(ParseIP(t)) << t;
  // The longest IPv6 text form has 45 characters, so 70 digits must be refused on any reading.
  EXPECT_FALSE(ParseIP(std::string(70, '1')));
  // Both texts are also in the good list, so this equality can't come from two empty results.
  EXPECT_EQ(ParseIP("10.1.2.3"), ParseIP("::ffff:10.1.2.3"));
}

TEST(ParseCIDR, FormsAndMembership) {
  struct Case {
    const char* cidr;
    const char* inside;
    const char* outside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", "11.0.0.1"},
      {"10.1.2.3/8", "10.9.9.9", "9.255.255.255"},  // host bits are ignored
      {"192.168.4.0/22", "192.168.7.255", "192.168.8.0"},
      {"203.0.113.7/32", "203.0.113.7", "203.0.113.8"},
      {"0.0.0.0/0", "198.51.100.1", "2001:db8::1"},
      {"fd00::/8", "fd12:3456::1", "fe00::1"},
      {"2001:db8::/127", "2001:db8::1", "2001:db8::2"},
      {"::/0", "2001:db8::1", nullptr},
      {"10.0.0.0/8", "::ffff:10.1.2.3", "::10.1.2.3"},  // the mapped form of an inside address is inside
  };
  for (const auto& c : cases) {
    auto net = ParseCIDR(c.cidr);
    ASSERT_TRUE(net) << c.cidr;
    EXPECT_TRUE(net->contains(*ParseIP(c.inside))) << c.cidr << " " << c.inside;
    if (c.outside) {
      EXPECT_FALSE(net->contains(*ParseIP(c.outside))) << c.cidr << " " << c.outside;
    }
  }
  const char* bad[] = {"10.1.2.3",   "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",  "10.0.0.0/+8",   "10.0.0.0/8 ",
                       "fd00::/129", "garbage/8",   "/8",        "10.0.0.0/8/8", "10.0.0.0/0008", ""};
  for (auto t : bad) {
    auto net = ParseCIDR(t);
    ASSERT_FALSE(net) << t;
    // The message ends with the input exactly as given, so the empty text leaves nothing after the
    // colon and space.
    EXPECT_EQ(net.error().message(), std::string("invalid CIDR address: ") + t);
  }
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: does not split
  };
  const Case cases[] = {
      {"192.0.2.1:40000", "192.0.2.1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:", "::1"},
      {"host:80", "host"},
      {":80", ""},
      {"192.0.2.1", nullptr},
      {"2001:db8::1", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[2001:db8::1]x:1", nullptr},
      {"[a]b]:1", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto host = SplitHostPort(c.addr);
    // A null host means no split, while "" is a successful split with an empty host, as for ":80".
    if (c.host) {
      ASSERT_TRUE(host) << c.addr;
      EXPECT_EQ(*host, c.host) << c.addr;
    } else {
      EXPECT_FALSE(host) << c.addr;
    }
  }
}

}  // namespace
}  // namespace quarn::util
