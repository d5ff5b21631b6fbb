// How the HTTP client tells the usual engine address from the rest, so that
// work the transfer library would do for any address can be skipped for it.
// Internal to the http module.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Parses addresses for the transfer library, for the addresses
// IsWrittenAsNormalised holds for: the library writes each back, resolves
// references against it and sends it as it would the address given as
// text. The part before the query (scheme, host, port and path: the same
// for every request to one engine) is parsed once and kept; each address
// costs a copy of that with its own path and query, which it holds as one
// path.
// Belongs to one event loop; not safe to share between threads.
class AddressParser {
 public:
  AddressParser() = default;
  AddressParser(const AddressParser&) = delete;
  AddressParser& operator=(const AddressParser&) = delete;
  ~AddressParser();

  // The parsed address, which the caller cleans up with curl_url_cleanup;
  // null when the library refuses it or memory runs out.
  [[nodiscard]] CURLU* parse(const std::string& url);

  // Number of address beginnings kept (for tests).
  std::size_t kept() const { return kept_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Enough for every engine of a loop; past it the kept ones are dropped.
  static constexpr std::size_t kMaxKept = 64;
  std::unordered_map<std::string, CURLU*, Hash, std::equal_to<>> kept_;
};

}  // namespace quarn::http::detail
