// The client key of a request from its forwarding headers and connection
// address, behind trusted proxy networks read from CIDR text. The input's
// lines are: the connection address, the X-Forwarded-For value, the
// X-Real-IP value, then one trusted network per line. The key must always
// be a view into the request, and the address and network parsers must
// agree with each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/middleware/client_ip.h"
#include "internal/util/ip_address.h"

using namespace quarn;

namespace {

bool Inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  lines.resize(std::max<std::size_t>(lines.size(), 3));

  http::Request r;
  r.remote_addr = std::string(lines[0]);
  if (!lines[1].empty()) r.header.add("X-Forwarded-For", lines[1]);
  if (!lines[2].empty()) r.header.add("X-Real-IP", lines[2]);

  std::vector<util::IPNetwork> trusted;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    auto net = util::ParseCIDR(lines[i]);
    if (!net) continue;
    fuzz::Check(net->bits >= 0 && net->bits <= 128, "prefix length out of range");
    fuzz::Check(net->contains(net->base), "a network does not hold its own base address");
    trusted.push_back(*net);
  }
  for (std::string_view line : lines) {
    if (auto ip = util::ParseIP(line)) {
      util::IPNetwork all{};
      fuzz::Check(all.contains(*ip), "the whole address space misses an address");
    }
    (void)util::SplitHostPort(line);
  }

  const std::string_view key = middleware::extractIP(r, trusted);
  bool inside = Inside(key, r.remote_addr);
  for (const auto& [name, value] : r.header.entries()) inside = inside || Inside(key, value);
  fuzz::Check(inside, "client key points outside the request");
  return 0;
}
