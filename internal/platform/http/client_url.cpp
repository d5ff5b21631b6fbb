#include "internal/platform/http/client_url.h"

#include <cstddef>

#include "internal/platform/url/url.h"

namespace quarn::http::detail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c); }

// The end of the host of a plain address, which starts at `i`.
std::size_t HostEnd(std::string_view url, std::size_t i) {
  while (i < url.size() && (IsAlnum(url[i]) || url[i] == '.' || url[i] == '-')) ++i;
  return i;
}

// Four decimal numbers of 0 to 255 without leading zeros, as the parser
// writes an IPv4 address.
bool IsCanonicalIPv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < host.size() && IsDigit(host[i]) && i - start < 3)
      value = value * 10 + static_cast<unsigned>(host[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && host[start] == '0')) return false;
    ++parts;
    if (i == host.size()) break;
    if (host[i] != '.') return false;
    ++i;
  }
  return parts == 4;
}

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when a "%" and two hex digits, one of them A to F, appear in `s`.
bool HasUpperCaseEscape(std::string_view s) {
  for (std::size_t at = s.find('%'); at != std::string_view::npos && at + 2 < s.size(); at = s.find('%', at + 1)) {
    const char a = s[at + 1], b = s[at + 2];
    if (IsHex(a) && IsHex(b) && ((a >= 'A' && a <= 'F') || (b >= 'A' && b <= 'F'))) return true;
  }
  return false;
}

}  // namespace

bool IsPlainHTTPURL(std::string_view url) {
  std::size_t i = quarn::url::HTTPSchemePrefixLength(url);
  if (i == 0) return false;
  const std::size_t hostStart = i;
  i = HostEnd(url, i);
  if (i == hostStart) return false;
  if (i < url.size() && url[i] == ':') {
    const std::size_t portStart = ++i;
    unsigned port = 0;
    while (i < url.size() && IsDigit(url[i]) && i - portStart < 5)
      port = port * 10 + static_cast<unsigned>(url[i++] - '0');
    if (i == portStart || port == 0 || port > 65535) return false;
  }
  if (i < url.size() && url[i] != '/' && url[i] != '?' && url[i] != '#') return false;
  for (; i < url.size(); ++i) {
    const char c = url[i];
    if (IsAlnum(c)) continue;
    if (std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsWrittenAsNormalised(std::string_view url) {
  if (!IsPlainHTTPURL(url) || url.find('#') != std::string_view::npos) return false;
  const std::size_t hostStart = quarn::url::HTTPSchemePrefixLength(url);
  std::size_t i = HostEnd(url, hostStart);
  // A host whose last label starts with a digit may be read as a number;
  // one that ends in a dot is left to the parser.
  const std::string_view host = url.substr(hostStart, i - hostStart);
  if (host.back() == '.') return false;
  const std::size_t lastLabel = host.rfind('.') == std::string_view::npos ? 0 : host.rfind('.') + 1;
  if (lastLabel < host.size() && IsDigit(host[lastLabel]) && !IsCanonicalIPv4(host)) return false;
  if (i < url.size() && url[i] == ':') {
    if (url[i + 1] == '0') return false;
    while (++i < url.size() && IsDigit(url[i])) {}
  }
  if (i == url.size() || url[i] != '/') return false;
  const std::size_t query = url.find('?', i);
  if (query + 1 == url.size()) return false;
  const std::string_view path = url.substr(i, query == std::string_view::npos ? std::string_view::npos : query - i);
  for (std::size_t dot = path.find("/."); dot != std::string_view::npos; dot = path.find("/.", dot + 1)) {
    const std::size_t next = dot + 2;
    if (next == path.size() || path[next] == '/' || path[next] == '.') return false;
  }
  return true;
}

AddressParser::~AddressParser() {
  for (auto& [text, parsed] : kept_) curl_url_cleanup(parsed);
}

CURLU* AddressParser::parse(const std::string& url) {
  constexpr unsigned kFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  const std::size_t query = url.find('?');
  const std::size_t path = url.find('/', quarn::url::HTTPSchemePrefixLength(url));
  // The part setters write the hex digits of an escape in lower case: an
  // address with one in upper case is parsed whole, and so is one without a
  // query, which has nothing to set.
  if (query == std::string::npos || HasUpperCaseEscape(std::string_view(url).substr(path))) {
    CURLU* whole = curl_url();
    if (whole != nullptr && curl_url_set(whole, CURLUPART_URL, url.c_str(), kFlags) != CURLUE_OK) {
      curl_url_cleanup(whole);
      return nullptr;
    }
    return whole;
  }
  const std::string_view start = std::string_view(url).substr(0, query);
  auto it = kept_.find(start);
  if (it == kept_.end()) {
    CURLU* parsed = curl_url();
    if (parsed == nullptr) return nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, std::string(start).c_str(), kFlags) != CURLUE_OK) {
      curl_url_cleanup(parsed);
      return nullptr;
    }
    if (kept_.size() >= kMaxKept) {
      for (auto& [text, old] : kept_) curl_url_cleanup(old);
      kept_.clear();
    }
    it = kept_.emplace(std::string(start), parsed).first;
  }
  CURLU* out = curl_url_dup(it->second);
  if (out == nullptr) return nullptr;
  // The query is kept as part of the path. The library writes the address
  // back and resolves references against it as the same text either way,
  // and puts the path into the request line as it stands; an address with
  // a query of its own it would also print path and query into one more
  // string for every request, a character at a time.
  if (curl_url_set(out, CURLUPART_PATH, url.c_str() + path, 0) != CURLUE_OK) {
    curl_url_cleanup(out);
    return nullptr;
  }
  return out;
}

}  // namespace quarn::http::detail
