/*
 * Tests the public and loopback decisions on literal addresses, then the conversion from socket
 * addresses. No name is resolved.
 */
#include "internal/util/public_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quarn::util {
namespace {

TEST(PublicAddress, OnlyPublicUnicastPasses) {
  struct Case {
    const char* ip;
    bool isPublic;
  } cases[] = {
      {"93.184.216.34", true},     {"2606:2800:220:1::1", true},
      {"8.8.8.8", true},           {"127.0.0.1", false},
      {"127.255.0.9", false},      {"::1", false},
      {"10.1.2.3", false},         {"172.16.0.1", false},
      {"192.168.1.1", false},      {"100.64.0.1", false},
      {"169.254.169.254", false},  {"fe80::1", false},
      {"fd00::1", false},          {"0.0.0.0", false},
      {"0.1.2.3", false},          {"::", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"::ffff:0.0.0.0", false},   {"::127.0.0.1", false},
      {"64:ff9b::7f00:1", false},  {"2002:7f00:1::", false},
      {"224.0.0.1", false},        {"255.255.255.255", false},
      {"ff02::1", false},          {"192.0.2.1", false},
  };
  for (const auto& c : cases) {
    auto addr = ParseIP(c.ip);
    ASSERT_TRUE(addr) << c.ip;
    EXPECT_EQ(IsPublicAddress(*addr), c.isPublic) << c.ip;
  }
  EXPECT_TRUE(IsLoopbackAddress(*ParseIP("127.0.0.2")));
  EXPECT_TRUE(IsLoopbackAddress(*ParseIP("::1")));
  EXPECT_FALSE(IsLoopbackAddress(*ParseIP("0.0.0.0")));
  EXPECT_FALSE(IsLoopbackAddress(*ParseIP("10.0.0.1")));
}

TEST(PublicAddress, SocketAddresses) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.0.0.7", &v4.sin_addr);
  auto a = AddressOf(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *ParseIP("10.0.0.7"));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  auto b = AddressOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *ParseIP("::1"));

  // The family says IPv6 but the length is that of the smaller IPv4 structure, so nothing may be
  // read as an address.
  EXPECT_FALSE(AddressOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v4));
  sockaddr other{};
  // A family without an IP address gives an empty result whatever its length.
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(AddressOf(&other, sizeof other));
}

}  // namespace
}  // namespace quarn::util
