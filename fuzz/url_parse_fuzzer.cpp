// The URL parser and the result-link rule. A parsed reference's normal form
// must parse again to the same normal form, and a link the rule lets
// through must never carry a scheme a browser would run or hand elsewhere,
// however the browser trims and reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "internal/platform/url/url.h"
#include "internal/util/url_safety.h"

using namespace quarn;

namespace {

// The scheme a browser sees in an href: leading C0 controls and spaces
// dropped, tabs and line breaks removed anywhere, then letters, digits,
// '+', '-', '.' up to a ':' (starting with a letter). Empty for none.
std::string BrowserScheme(std::string_view href) {
  std::size_t i = 0;
  while (i < href.size() && static_cast<unsigned char>(href[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < href.size(); ++i) {
    const char c = href[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (other && !scheme.empty()))) return {};
    scheme += static_cast<char>(alpha ? (c | 0x20) : c);
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw = fuzz::AsText(data, size);

  if (auto u = url::Parse(raw)) {
    (void)u->hostname();
    (void)u->port();
    (void)u->escaped_path();
    (void)u->escaped_fragment();
    (void)u->query();
    const std::string normal = u->String();
    auto again = url::Parse(normal);
    fuzz::Check(again.has_value(), "normal form does not parse");
    fuzz::Check(again->String() == normal, "normal form changed on a second parse");
  }

  (void)util::SafeURLScheme(raw);
  const std::string kept = util::SanitizeResultURL(raw);
  if (!kept.empty()) {
    fuzz::Check(kept == raw, "result link was modified");
    const std::string scheme = BrowserScheme(kept);
    fuzz::Check(scheme.empty() || scheme == "http" || scheme == "https", "result link keeps an unsafe scheme");
  }
  return 0;
}
