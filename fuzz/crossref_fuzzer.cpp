// The Crossref works answer and the row of each work.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/crossref.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto items = engines::adapters::parseCrossrefWorks(text);
  if (!items) return 0;
  std::vector<contracts::MainResult> rows;
  for (const auto& item : *items) rows.push_back(engines::adapters::crossrefResult(item));
  fuzz::CheckRowsWritable(rows);
  return 0;
}
