/*
 * Takes a URL reference apart into decoded parts and writes it back in normal form. Parse cuts the
 * fragment first, then the scheme, the query, the authority and the path, so that later steps
 * don't misread a delimiter that belongs to an earlier cut. Path and fragment are stored decoded,
 * with the written form kept beside them only when plain escaping would not reproduce it.
 * escaped_path and escaped_fragment choose between the two, and String joins the pieces. The host
 * stays one string, port and brackets included, which hostname and port split anew on each call.
 */
#include "internal/platform/url/url.h"

#include <boost/url/ipv6_address.hpp>

#include "internal/platform/text/text.h"
#include "internal/platform/url/escape.h"
#include "internal/platform/url/quote.h"

namespace quarn::url {

using detail::Mode;

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool HasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// ":digits" with the number at most 65535, or the empty text.
bool ValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  std::uint32_t value = 0;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit so value can't overflow: it is at most 65535 before a step, so at most
    // 655359 after it. A lone ":" never enters the loop and passes.
    if (value > 65535) return false;
  }
  return true;
}

// Digits only, any length: used to take an already validated host apart.
bool PortShaped(std::string_view colon_port) {
  if (colon_port.empty() || colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The port goes first, because the brackets can be stripped only when ']' is the last character.
// "[::1]:80" gives "::1" and "80"; in "[::1]" the last colon is followed by "1]", which is no
// port.
void SplitHostPort(std::string_view host_port, std::string_view& host, std::string_view& port) {
  host = host_port;
  port = {};
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && PortShaped(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
}

// The scheme and what follows its colon; no scheme when the text before the
// first colon is not scheme-shaped.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with a digit or sign, so "1a:b" has none, and Parse then refuses its
      // colon.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
    const std::size_t zone = host.substr(0, close).find("%25");
    // The count leaves out the opening bracket: in "[fe80::1%25en0]" zone is 8, so 7 characters,
    // "fe80::1", are taken.
    const std::string_view literal = host.substr(1, (zone == std::string_view::npos ? close : zone) - 1);
    // IPvFuture literals ("v1.x") are left alone; anything else must be an
    // IPv6 address.
    if (literal.empty() || (literal[0] != 'v' && literal[0] != 'V')) {
      if (!boost::urls::parse_ipv6_address(boost::urls::string_view(literal.data(), literal.size()))) {
        return Fail("invalid IPv6 address " + Quote(literal) + " in host");
      }
    }
    if (zone != std::string_view::npos) {
      // Each stretch is unescaped under its own rules, as the zone may hold escapes that Host mode
      // refuses. The "%25" goes with the zone and becomes '%', so the stored host reads
      // "[fe80::1%en0]".
      auto before = detail::Unescape(host.substr(0, zone), Mode::Host);
      if (!before) return std::unexpected(before.error());
      auto zone_text = detail::Unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!zone_text) return std::unexpected(zone_text.error());
      auto after = detail::Unescape(host.substr(close), Mode::Host);
      if (!after) return std::unexpected(after.error());
      return *before + *zone_text + *after;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) return Fail("invalid port " + Quote(colon_port) + " after host");
  }
  return detail::Unescape(host, Mode::Host);
}

// Runs on text that is still escaped, so '%' passes and its digits are left to Unescape. '@'
// passes because Parse splits at the last one.
bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || detail::IsSubDelim(static_cast<unsigned char>(c))) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '%':
      case '@': continue;
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::string URL::hostname() const {
  std::string_view host, port;
  SplitHostPort(host_, host, port);
  return std::string(host);
}

std::string URL::port() const {
  std::string_view host, port;
  SplitHostPort(host_, host, port);
  return std::string(port);
}

std::string URL::escaped_path() const {
  // For "/a%2Fb" path_ is "/a/b", which alone would lose the escaped slash, so the written text is
  // returned. For "/a b" the raw space fails ValidEncoded and the result is "/a%20b".
  if (!raw_path_.empty() && detail::ValidEncoded(raw_path_, Mode::Path)) {
    auto p = detail::Unescape(raw_path_, Mode::Path);
    if (p && *p == path_) return raw_path_;
  }
  // Escape would turn this into "%2A".
  if (path_ == "*") return "*";
  return detail::Escape(path_, Mode::Path);
}

std::string URL::escaped_fragment() const {
  if (!raw_fragment_.empty() && detail::ValidEncoded(raw_fragment_, Mode::Fragment)) {
    auto f = detail::Unescape(raw_fragment_, Mode::Fragment);
    if (f && *f == fragment_) return raw_fragment_;
  }
  return detail::Escape(fragment_, Mode::Fragment);
}

Values URL::query() const { return ParseQuery(raw_query_).values; }

std::string URL::String() const {
  std::string out;
  if (!scheme_.empty()) {
    out += scheme_;
    out += ':';
  }
  if (!opaque_.empty()) {
    out += opaque_;
  } else {
    bool authority = false;
    if (!scheme_.empty() || !host_.empty() || user_) {
      if (!(omit_host_ && host_.empty() && !user_)) {
        authority = !host_.empty() || !path_.empty() || user_;
        if (authority) out += "//";
        if (user_) {
          out += detail::Escape(user_->username, Mode::UserPassword);
          // The flag, not the text, decides: "u:@h" has an empty password and keeps its colon.
          if (user_->has_password) {
            out += ':';
            out += detail::Escape(user_->password, Mode::UserPassword);
          }
          out += '@';
        }
        if (!host_.empty()) out += detail::Escape(host_, Mode::Host);
      }
    }
    const std::string path = escaped_path();
    if (!path.empty() && path[0] != '/' && !host_.empty()) out += '/';
    // Without an authority, a path that begins with "//" (say from "/%2F")
    // would read back as one; "/." keeps it a path.
    if (!authority && path.starts_with("//")) out += "/.";
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back
      // as a scheme.
      const std::string_view first = std::string_view(path).substr(0, path.find('/'));
      // With the input "a%3Ab c" the raw space rules out the written form, the path escapes to
      // "a:b%20c", and the output is "./a:b%20c".
      if (first.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (force_query_ || !raw_query_.empty()) {
    out += '?';
    out += raw_query_;
  }
  // An empty fragment is not remembered, so "/a#" is written as "/a".
  if (!fragment_.empty()) {
    out += '#';
    out += escaped_fragment();
  }
  return out;
}

Result<URL> Parse(std::string_view raw) {
  auto fail = [&](const Error& e) { return Fail("parse " + Quote(raw) + ": " + e.message()); };

  if (HasControlByte(raw)) return fail(Error("invalid control character in URL"));

  URL u;
  std::string_view rest = raw;
  std::string_view frag;
  bool has_frag = false;
  // Cut first, since a '?', ':' or '@' in the fragment is not a delimiter.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_frag = true;
  }

  if (rest == "*") {
    u.path_ = "*";
  } else {
    auto scheme = GetScheme(rest);
    if (!scheme) return fail(scheme.error());
    u.scheme_ = text::ToLowerASCII(scheme->first);
    rest = scheme->second;

    if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      u.force_query_ = true;
      rest.remove_suffix(1);
    } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
      u.raw_query_.assign(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }

    bool opaque = false;
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme_.empty()) {
        u.opaque_.assign(rest);
        opaque = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return fail(Error("first path segment in URL cannot contain colon"));
      }
    }

    if (!opaque) {
      if ((!u.scheme_.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        // The last '@' ends the userinfo while the first ':' splits it, so "u@v:p:q@h" gives user
        // "u@v", password "p:q" and host "h".
        const std::size_t at = authority.rfind('@');
        auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
        if (!host) return fail(host.error());
        u.host_ = std::move(*host);
        if (at != std::string_view::npos) {
          const std::string_view info = authority.substr(0, at);
          if (!ValidUserinfo(info)) return fail(Error("invalid userinfo"));
          Userinfo user;
          const std::size_t colon = info.find(':');
          auto name = detail::Unescape(info.substr(0, colon), Mode::UserPassword);
          if (!name) return fail(name.error());
          user.username = std::move(*name);
          if (colon != std::string_view::npos) {
            auto pass = detail::Unescape(info.substr(colon + 1), Mode::UserPassword);
            if (!pass) return fail(pass.error());
            user.password = std::move(*pass);
            user.has_password = true;
          }
          u.user_ = std::move(user);
        }
      } else if (!u.scheme_.empty() && rest.starts_with("/")) {
        u.omit_host_ = true;
      }

      auto path = detail::Unescape(rest, Mode::Path);
      if (!path) return fail(path.error());
      u.path_ = std::move(*path);
      // Compares with what escaped_path would build by default; leaving raw_path_ empty here means
      // that the default already matches the input.
      if (detail::Escape(u.path_, Mode::Path) != rest) u.raw_path_.assign(rest);
    }
  }

  if (has_frag) {
    auto f = detail::Unescape(frag, Mode::Fragment);
    if (!f) return fail(f.error());
    u.fragment_ = std::move(*f);
    // Same rule as for the path: "it's" would be escaped as "it%27s", so the written form is kept.
    if (detail::Escape(u.fragment_, Mode::Fragment) != frag) u.raw_fragment_.assign(frag);
  }
  return u;
}

}  // namespace quarn::url
