// Reddit's search listing and its rows with and without safe search.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/reddit.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto posts = engines::adapters::parseRedditListing(text);
  if (!posts) return 0;
  fuzz::CheckRowsWritable(engines::adapters::redditResults(*posts, 0, "https://www.reddit.com"));
  fuzz::CheckRowsWritable(engines::adapters::redditResults(*posts, 1, "https://www.reddit.com"));
  return 0;
}
