/*
 * Pins the network list, the edges of its ranges, the name lookup and the abort on malformed text.
 * Literal addresses need no resolver, but the lookup test also asks for localhost and so depends
 * on the machine's own name setup.
 */
#include "internal/util/private_ranges.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

// A text that doesn't parse is recorded as a failure and gives the all-zero address, so the caller
// can go on. ASSERT_TRUE can't be used here because it needs a function that returns void.
IPAddress IP(const char* text) {
  auto a = ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddress{});
}

TEST(PrivateRangesTest, TenNetworksInOrder) {
  // Stops the test before the indexing below if the list is shorter.
  ASSERT_EQ(privateRanges().size(), 10u);
  // The mapped loopback network covers exactly the IPv4 loopback network.
  EXPECT_EQ(privateRanges()[9].base, privateRanges()[0].base);
  EXPECT_EQ(privateRanges()[9].bits, privateRanges()[0].bits);
}

TEST(PrivateRangesTest, IsPrivateIPAddr) {
  // Rows come in pairs around the range edges. A /12 fixes the top four bits of the second octet,
  // so 172.16 to 172.31 is inside; the /10 on 100.64 ends at 100.127, and fe80::/10 ends at febf.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.255", true},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"10.1.2.3", true},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.0", false},
      {"100.63.255.255", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.0", false},
      {"169.254.1.1", true},
      {"169.255.0.1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fdff::1", true},
      {"fe00::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:192.168.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", false},
      // Outside the list, so public under these rules.
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"255.255.255.255", false},
      {"192.0.2.1", false},
      {"2001:db8::1", false},
      {"8.8.8.8", false},
      {"::", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isPrivateIPAddr(IP(text)), want) << text;
}

TEST(PrivateRangesTest, LookupHost) {
  // An IP literal is its own answer.
  EXPECT_EQ(lookupHost("8.8.8.8"), std::vector<IPAddress>{IP("8.8.8.8")});
  const auto local = lookupHost("localhost");
  ASSERT_FALSE(local.empty());
  for (const IPAddress& a : local) EXPECT_TRUE(isPrivateIPAddr(a));
  // The .invalid domain is reserved and has no names in it.
  EXPECT_TRUE(lookupHost("does-not-exist.invalid").empty());
  EXPECT_TRUE(lookupHost("").empty());
  // The length is given because the text holds a NUL: 9 bytes of "localhost", the NUL and 8 of
  // ".example" make 18.
  EXPECT_TRUE(lookupHost(std::string_view("localhost\0.example", 18)).empty());
}

TEST(PrivateRangesDeathTest, MalformedCIDRStopsTheProcess) {
  // The statement runs in a child process, whose error output is matched against the pattern.
  EXPECT_DEATH(mustParseCIDR("10.0.0.0/33"), "validate: invalid CIDR \"10.0.0.0/33\": ");
  EXPECT_DEATH(mustParseCIDR("10.0.0/8"), "validate: invalid CIDR \"10.0.0/8\": invalid CIDR address: 10.0.0/8");
}

}  // namespace
}  // namespace quarn::util
