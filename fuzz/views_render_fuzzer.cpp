// Pages rendered from a fuzzed SearchResponse (what the upstream instance
// or a cache entry can hand us). The input is the response's JSON; when it
// starts with '#', its first line gives the page's category, time filter,
// type filter and page number, separated by blanks. Whatever the response
// holds, it must never add markup that runs script: the rendered page has
// exactly as many script elements as the page of an empty response, and no
// attribute that a browser reads as a URL may start with a javascript:,
// vbscript: or data: address.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/text/text.h"
#include "internal/views/page_data.h"
#include "internal/views/render.h"

using namespace quarn;

namespace {

struct PageParams {
  std::string category, time, type;
  std::int64_t pageno = 1;
};

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// Elements that run or embed code, counted in the lower-cased page.
std::vector<std::size_t> ScriptElements(const std::string& lower) {
  std::vector<std::size_t> counts;
  for (std::string_view m : {"<script", "<iframe", "<object", "<embed", "<base"}) counts.push_back(Count(lower, m));
  return counts;
}

// Decodes the character references a browser undoes in an attribute
// value before it reads a URL: numeric ones and the few named ones that
// spell URL syntax.
std::string DecodeAttribute(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] != '&') {
      out += v[i++];
      continue;
    }
    const std::size_t semi = v.find(';', i);
    const std::string_view ref = v.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      unsigned long cp = 0;
      std::from_chars(ref.data() + (hex ? 2 : 1), ref.data() + ref.size(), cp, hex ? 16 : 10);
      out += cp < 0x80 ? static_cast<char>(cp) : '?';
    } else if (ref == "colon") {
      out += ':';
    } else if (ref == "tab") {
      out += '\t';
    } else if (ref == "newline") {
      out += '\n';
    } else if (ref == "amp") {
      out += '&';
    } else {
      out += '&';
      ++i;
      continue;
    }
    i = semi + 1;
  }
  return out;
}

// Attributes a browser reads as a URL whose value, once decoded and
// trimmed as the browser does, starts with a scheme that runs code or
// carries a document.
std::size_t ScriptURLs(const std::string& lower) {
  std::size_t n = 0;
  for (std::string_view attr : {"href=", "src=", "action=", "formaction=", "poster=", "background=", "srcset="}) {
    for (std::size_t at = lower.find(attr); at != std::string::npos; at = lower.find(attr, at + 1)) {
      std::size_t i = at + attr.size();
      if (i >= lower.size()) break;
      const char quote = lower[i];
      std::string_view value;
      if (quote == '"' || quote == '\'') {
        const std::size_t close = lower.find(quote, i + 1);
        value = std::string_view(lower).substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
      } else {
        const std::size_t close = lower.find_first_of(" >", i);
        value = std::string_view(lower).substr(i, close == std::string::npos ? std::string::npos : close - i);
      }
      std::string url;
      for (char c : DecodeAttribute(value)) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (url.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        url += c;
      }
      for (std::string_view scheme : {"javascript:", "vbscript:", "data:"}) {
        if (url.starts_with(scheme)) ++n;
      }
    }
  }
  return n;
}

std::string Render(const contracts::SearchResponse& resp, const PageParams& p, bool fragment) {
  const views::PageData data = views::FromResponse(resp, resp.Query, p.pageno, p.category, p.time, p.type);
  http::ResponseWriter w;
  auto r = fragment ? views::RenderSearchFragment(w, data) : views::RenderSearch(w, data);
  fuzz::Check(r.has_value(), "page of a valid response did not render");
  return w.body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  PageParams params;
  if (!text.empty() && text.front() == '#') {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(1, nl == std::string_view::npos ? std::string_view::npos : nl - 1);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string* fields[] = {&params.category, &params.time, &params.type};
    std::size_t i = 0;
    while (!line.empty() && i < 4) {
      const auto sp = line.find(' ');
      const std::string_view word = line.substr(0, sp);
      if (i < 3) {
        *fields[i] = std::string(word);
      } else {
        std::from_chars(word.data(), word.data() + word.size(), params.pageno);
      }
      ++i;
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (params.pageno < 1) params.pageno = 1;
  }

  auto resp = contracts::ParseSearchResponse(text);
  if (!resp) return 0;

  contracts::SearchResponse empty;
  empty.Query = "q";
  for (bool fragment : {false, true}) {
    const std::string page = text::ToLowerASCII(Render(*resp, params, fragment));
    const std::string baseline = text::ToLowerASCII(Render(empty, params, fragment));
    fuzz::Check(ScriptElements(page) == ScriptElements(baseline), "response data added a script element");
    fuzz::Check(ScriptURLs(page) == 0, "response data put a script URL into the page");
  }
  return 0;
}
