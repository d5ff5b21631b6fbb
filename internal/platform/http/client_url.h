// How the HTTP client tells the usual engine address from the rest, so that
// work the transfer library would do for any address can be skipped for it.
// Internal to the http module.
#pragma once

#include <string_view>

namespace quarn::http::detail {

// True for the usual address, which the transfer library's URL parser is
// sure to take and whose scheme and host need no further check:
// "http://" or "https://", a host of letters, digits, dots and dashes, an
// optional port of 1 to 65535, and the rest in printable ASCII that may
// appear in a URL.
bool IsPlainHTTPURL(std::string_view url);

// True for a plain address that the transfer library's URL parser writes
// back exactly as it stands: a path is given, no part is left empty after
// its "?" or "#", no "." or ".." path segment, no port with a leading zero,
// no fragment, and a host that does not end in a dot and cannot be read as
// an IPv4 address in another form than four decimal numbers.
bool IsWrittenAsNormalised(std::string_view url);

}  // namespace quarn::http::detail
