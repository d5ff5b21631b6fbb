#include "internal/search/form.h"

#include <limits>

#include "internal/platform/http/token.h"
#include "internal/platform/text/text.h"

namespace quarn::search {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the query-unescaped form of `s` ('+' is a blank) to `out`.
// Returns false, with `out` partly extended, on a malformed escape.
bool appendUnescaped(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find_first_of("%+", i);
    if (j == std::string_view::npos) {
      out.append(s.substr(i));
      return true;
    }
    out.append(s.substr(i, j - i));
    if (s[j] == '+') {
      out += ' ';
      i = j + 1;
      continue;
    }
    if (s.size() - j < 3) return false;
    int hi = hexValue(s[j + 1]);
    int lo = hexValue(s[j + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i = j + 3;
  }
  return true;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The lower-cased media type in front of any parameters.
std::string bareMediaType(std::string_view text) {
  std::size_t semi = text.find(';');
  return text::ToLowerASCII(http::TrimOWS(text.substr(0, semi)));
}

bool isBodyMethod(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

std::string_view Form::get(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name_len == name.size() && view(e.name_off, e.name_len) == name) return view(e.value_off, e.value_len);
  return {};
}

bool Form::has(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name_len == name.size() && view(e.name_off, e.name_len) == name) return true;
  return false;
}

Form::Param Form::at(std::size_t i) const {
  const Entry& e = entries_[i];
  return {view(e.name_off, e.name_len), view(e.value_off, e.value_len)};
}

bool Form::fits(std::size_t extra) const { return extra <= std::numeric_limits<std::uint32_t>::max() - arena_.size(); }

void Form::add(std::string_view name, std::string_view value) {
  if (!fits(name.size() + value.size())) return;
  Entry e{};
  e.name_off = static_cast<std::uint32_t>(arena_.size());
  e.name_len = static_cast<std::uint32_t>(name.size());
  arena_.append(name);
  e.value_off = static_cast<std::uint32_t>(arena_.size());
  e.value_len = static_cast<std::uint32_t>(value.size());
  arena_.append(value);
  entries_.push_back(e);
}

void Form::append(const Form& other) {
  for (std::size_t i = 0; i < other.size(); ++i) {
    Param p = other.at(i);
    add(p.name, p.value);
  }
}

void Form::addURLEncoded(std::string_view text) {
  // Unescaping never lengthens a text, so `text` bounds what is added.
  if (!fits(text.size())) return;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);

    std::size_t mark = arena_.size();
    Entry e{};
    e.name_off = static_cast<std::uint32_t>(mark);
    bool ok = appendUnescaped(arena_, name);
    e.name_len = static_cast<std::uint32_t>(arena_.size() - mark);
    e.value_off = static_cast<std::uint32_t>(arena_.size());
    ok = ok && appendUnescaped(arena_, value);
    if (!ok) {
      arena_.resize(mark);
      continue;
    }
    e.value_len = static_cast<std::uint32_t>(arena_.size() - e.value_off);
    entries_.push_back(e);
  }
}

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

bool parseMediaType(std::string_view text, MediaType& out) {
  out = MediaType{};
  std::size_t semi = text.find(';');
  std::string_view type = http::TrimOWS(text.substr(0, semi));
  // type, or type/subtype, each a token.
  std::size_t slash = type.find('/');
  auto allToken = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!isTokenChar(c)) return false;
    return true;
  };
  if (slash == std::string_view::npos ? !allToken(type)
                                      : !allToken(type.substr(0, slash)) || !allToken(type.substr(slash + 1)))
    return false;
  out.type = text::ToLowerASCII(type);
  if (semi == std::string_view::npos) return true;

  std::string_view rest = text.substr(semi);
  while (true) {
    rest = http::TrimOWS(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
    rest = http::TrimOWS(rest);
    if (rest.empty()) return true;  // a trailing ";" is tolerated
    std::size_t k = 0;
    while (k < rest.size() && isTokenChar(rest[k])) ++k;
    if (k == 0) return false;
    std::string key = text::ToLowerASCII(rest.substr(0, k));
    rest = http::TrimOWS(rest.substr(k));
    if (rest.empty() || rest.front() != '=') return false;
    rest = http::TrimOWS(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      while (i < rest.size()) {
        char c = rest[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\r' || c == '\n') return false;
        if (c == '\\' && i + 1 < rest.size()) {
          value += rest[i + 1];
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      if (!closed) return false;
      rest.remove_prefix(i);
    } else {
      std::size_t v = 0;
      while (v < rest.size() && isTokenChar(rest[v])) ++v;
      if (v == 0) return false;
      value = std::string(rest.substr(0, v));
      rest.remove_prefix(v);
    }
    if (out.param(key) != nullptr) return false;
    out.params.emplace_back(std::move(key), std::move(value));
  }
}

Form ReadForm(const http::Request& request) {
  Form form;
  const bool withBody = isBodyMethod(request.method);
  std::string_view contentType = request.header.get("Content-Type");
  std::string bare = withBody ? bareMediaType(contentType) : std::string();

  if (bare == "application/x-www-form-urlencoded" && !request.body_too_large &&
      request.body.size() <= kMaxFormBodyBytes)
    form.addURLEncoded(request.body);

  form.addURLEncoded(request.raw_query);

  if (bare == "multipart/form-data" && !request.body_too_large) {
    MediaType mt;
    if (parseMediaType(contentType, mt)) {
      const std::string* boundary = mt.param("boundary");
      Form parts;
      if (boundary != nullptr && parseMultipartForm(request.body, *boundary, parts)) form.append(parts);
    }
  }
  return form;
}

}  // namespace quarn::search
