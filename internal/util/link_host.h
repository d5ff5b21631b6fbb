// The host name of a result link, in the form that names its favicon:
// lower-cased, internationalised names kept as written, without port,
// user information or path.
#pragma once

#include <string>
#include <string_view>

namespace quarn::util {

// The host of `link` (an absolute or scheme-relative http(s) address) when
// it is a host name IsFaviconHost accepts; "" otherwise.
[[nodiscard]] std::string LinkHost(std::string_view link);

// True for a lower-case host name: dot-separated labels of a-z, 0-9, '-'
// and bytes of UTF-8 text, each 1 to 63 bytes and not starting or ending
// with '-', 253 bytes at most. Dotted IPv4 addresses pass as names do;
// bracketed IPv6 literals, ports, blanks and upper-case letters do not.
[[nodiscard]] bool IsFaviconHost(std::string_view host);

}  // namespace quarn::util
