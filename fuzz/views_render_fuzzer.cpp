// Pages rendered from a fuzzed SearchResponse (what the upstream instance
// or a cache entry can hand us). The input is the response's JSON; when it
// starts with '#', its first line gives the page's category, time filter,
// type filter and page number, separated by blanks. Whatever the response
// holds, it must never add markup that runs script: the rendered page has
// exactly as many script elements and script-like URL attributes as the
// page of an empty response.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/contracts/search_response.h"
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

// Script elements and attributes whose value starts with a script scheme.
std::vector<std::size_t> ScriptMarks(std::string page) {
  std::transform(page.begin(), page.end(), page.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::size_t> marks;
  for (std::string_view m : {"<script", "=\"javascript:", "='javascript:", "=javascript:", "=\"vbscript:",
                             "=\"data:", "<iframe", "<object", "<embed"}) {
    marks.push_back(Count(page, m));
  }
  return marks;
}

std::string Render(const contracts::SearchResponse& resp, const PageParams& p, bool fragment) {
  const views::PageData data =
      views::FromResponse(resp, resp.Query, p.pageno, p.category, p.time, p.type);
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
  empty.Query = resp->Query;
  for (bool fragment : {false, true}) {
    const std::string page = Render(*resp, params, fragment);
    const std::string baseline = Render(empty, params, fragment);
    fuzz::Check(ScriptMarks(page) == ScriptMarks(baseline), "response data added script to the page");
  }
  return 0;
}
