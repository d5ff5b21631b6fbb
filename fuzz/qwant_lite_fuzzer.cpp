// Qwant's lite page through the HTML tree and its selectors.
// Any bytes must give rows or a clean error; every row must be writable,
// and a page read as a plain tree must give the rows of the full tree.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/qwant.h"
#include "internal/platform/html/plain_tree.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto rows = engines::adapters::parseQwantLite(text);
  if (rows) fuzz::CheckRowsWritable(*rows);
  if (rows && html::PlainTree::Parse(text)) {
    auto full = engines::adapters::parseQwantLiteFullTree(text);
    fuzz::Check(full && full->size() == rows->size(), "plain tree and full tree give other rows");
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto &a = (*rows)[i], &b = (*full)[i];
      fuzz::Check(a.Title == b.Title && a.Content == b.Content && a.URL == b.URL,
                  "plain tree and full tree give other rows");
    }
  }
  return 0;
}
