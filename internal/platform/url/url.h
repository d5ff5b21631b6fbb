// URL references (RFC 3986) as the service reads and writes them: parsing
// with a fixed set of failure rules, the parts of a parsed reference, and
// the normal form written back from them.
//
// Parsing is lenient where browsers are (raw spaces, non-ASCII bytes and
// characters such as '|' in a path or query are kept) and fails on: ASCII
// control characters, a malformed percent escape outside the query, a
// reference that begins with a colon or whose first path segment holds a
// colon without a scheme before it, an IPv6 host without its closing
// bracket or an invalid address inside the brackets, a port that is not
// numeric or is above 65535, and characters that can't appear in a host.
// The scheme is lower-cased. `http:///nohost` parses with an empty host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/url/values.h"

namespace quarn::url {

// The user information of an authority, decoded.
struct Userinfo {
  std::string username;
  std::string password;
  bool has_password = false;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL reference. Immutable once parsed; copy freely.
class URL {
 public:
  URL() = default;

  // Lower case; empty for a relative or scheme-relative reference.
  const std::string& scheme() const { return scheme_; }
  // What follows "scheme:" when it does not start with '/', as in
  // "mailto:a@b" or "host:8080"; such a URL has no host and no path.
  const std::string& opaque() const { return opaque_; }
  const std::optional<Userinfo>& user() const { return user_; }
  // Host text with its port and the brackets of an IPv6 literal, as in
  // "example.com:8080" or "[::1]:80". Empty when there is no authority.
  const std::string& host() const { return host_; }
  // Host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port digits after the host, or empty.
  std::string port() const;
  // Path with percent escapes undone.
  const std::string& path() const { return path_; }
  // Path as it goes on the wire: the text as written when that is a valid
  // escaping of path(), else path() escaped.
  std::string escaped_path() const;
  // Query text after '?', exactly as written (escapes not undone).
  const std::string& raw_query() const { return raw_query_; }
  // The query's pairs; malformed pairs are skipped.
  Values query() const;
  // Fragment with percent escapes undone.
  const std::string& fragment() const { return fragment_; }
  std::string escaped_fragment() const;

  // Normal form: lower-case scheme, path escaped as RFC 3986 requires,
  // query as written, fragment escaped.
  std::string String() const;

  friend Result<URL> Parse(std::string_view raw);

 private:
  std::string scheme_;
  std::string opaque_;
  std::optional<Userinfo> user_;
  std::string host_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  bool force_query_ = false;
  bool omit_host_ = false;  // "scheme:/path": no authority was written
  std::string fragment_;
  std::string raw_fragment_;
};

// The length of a leading "http://" or "https://" as written (lower case),
// or 0: for the fast paths that read the usual address off its text.
inline std::size_t HTTPSchemePrefixLength(std::string_view s) {
  if (s.starts_with("https://")) return 8;
  if (s.starts_with("http://")) return 7;
  return 0;
}

// Parses `raw` as a URL reference (absolute, scheme-relative or relative).
// The error reads: parse "<raw>": <reason>.
[[nodiscard]] Result<URL> Parse(std::string_view raw);

}  // namespace quarn::url
