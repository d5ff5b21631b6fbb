// Query strings and form bodies: ParseQuery keeps what decodes, and the
// escapes the service writes always undo to the bytes they started from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/platform/url/values.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  const url::ParsedQuery parsed = url::ParseQuery(text);
  // Writing the pairs and reading them back keeps every pair; names come
  // back sorted, the values of one name in their order.
  auto reread = url::ParseQuery(parsed.values.encode());
  fuzz::Check(!reread.error.has_value(), "encoded pairs do not read back");
  std::vector<url::Values::Pair> want = parsed.values.pairs();
  std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  fuzz::Check(reread.values.pairs() == want, "pairs changed on an encode and parse");

  auto q = url::QueryUnescape(url::QueryEscape(text));
  fuzz::Check(q.has_value() && *q == text, "QueryEscape does not undo");
  auto p = url::PathUnescape(url::PathEscape(text));
  fuzz::Check(p.has_value() && *p == text, "PathEscape does not undo");
  (void)url::QueryUnescape(text);
  (void)url::PathUnescape(text);
  return 0;
}
