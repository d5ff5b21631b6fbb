// Google's result page: rows (in the classic shape and in today's shapes),
// related searches, and the interstitial test.
// Any bytes must give rows or a clean error; every row must be writable.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/google.h"
#include "internal/engines/adapters/google_organic.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  fuzz::CheckRowsWritable(engines::adapters::parseGoogleResults(text, "q"));
  (void)engines::adapters::extractGoogleSuggestions(text);
  fuzz::CheckRowsWritable(engines::adapters::parseGoogleOrganicResults(text));
  (void)engines::adapters::detectGoogleInterstitial("https://www.google.com/search?q=q", text);
  return 0;
}
