/*
 * Parses addresses, CIDR ranges and host:port strings, and tests whether a range holds an address.
 * Both address families share one 16-byte form, so an address from ParseIP can be checked against
 * a network from ParseCIDR by comparing leading bits alone.
 */
#include "internal/util/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quarn::util {

std::optional<IPAddress> ParseIP(std::string_view text) {
  // The longest IPv6 text with an embedded IPv4 tail is 45 bytes.
  char buf[64];
  // inet_pton reads a terminated string, so one byte of the buffer stays free for the NUL.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress ip;
  if (text.find(':') == std::string_view::npos) {
    unsigned char v4[4];
    if (inet_pton(AF_INET, buf, v4) != 1) return std::nullopt;
    // IPv4 is stored in mapped form, with ff ff before its four bytes.
    ip.bytes[10] = 0xff;
    ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

bool IPNetwork::contains(const IPAddress& ip) const {
  int full = bits / 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), full) != 0) return false;
  int rest = bits % 8;
  // This also keeps a 128-bit prefix from reading a byte past the end below.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  // Only the address is masked, as ParseCIDR has already cleared the host bits of the base.
  return (ip.bytes[full] & mask) == base.bytes[full];
}

Result<IPNetwork> ParseCIDR(std::string_view text) {
  auto fail = [&] { return Fail("invalid CIDR address: " + std::string(text)); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  auto addr_text = text.substr(0, slash);
  auto len_text = text.substr(slash + 1);
  auto ip = ParseIP(addr_text);
  // Three digits at most keep `len` from overflowing.
  if (!ip || len_text.empty() || len_text.size() > 3) return fail();
  int len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return fail();
    len = len * 10 + (c - '0');
  }
  bool v4 = addr_text.find(':') == std::string_view::npos;
  if (len > (v4 ? 32 : 128)) return fail();
  // IPv4 lengths count from the start of the 16 bytes, so /12 becomes 108.
  IPNetwork net{*ip, v4 ? len + 96 : len};
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(net.bits - i * 8, 0, 8);
    net.base.bytes[i] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return net;
}

// The result is a view into `addr`, without brackets: "[::1]:80" gives "::1".
std::optional<std::string_view> SplitHostPort(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    auto host = addr.substr(1, close - 1);
    auto port = addr.substr(close + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
      return std::nullopt;
    return host;
  }
  // Unbracketed: exactly one colon (a host with a colon of its own is
  // ambiguous) and no brackets anywhere. One pass, as this runs on every
  // request.
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < addr.size(); ++i) {
    char c = addr[i];
    if (c == ':') {
      if (colon != std::string_view::npos) return std::nullopt;
      colon = i;
    } else if (c == '[' || c == ']') {
      return std::nullopt;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  return addr.substr(0, colon);
}

}  // namespace quarn::util
