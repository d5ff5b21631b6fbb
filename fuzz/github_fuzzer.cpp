// GitHub's repository search answer and the row of each repository.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/github.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto found = engines::adapters::parseGitHubSearch(text);
  if (!found) return 0;
  std::vector<contracts::MainResult> rows;
  for (const auto& repo : found->Items) rows.push_back(engines::adapters::githubResult(repo));
  fuzz::CheckRowsWritable(rows);
  return 0;
}
