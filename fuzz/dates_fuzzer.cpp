// The date readers of engine answers (arXiv and GitHub timestamps, Brave's
// ages, YouTube's publication dates, Crossref's date parts). A timestamp
// that reads must have every field in range.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/engines/adapters/arxiv.h"
#include "internal/engines/adapters/braveapi.h"
#include "internal/engines/adapters/crossref.h"
#include "internal/engines/adapters/youtube.h"
#include "internal/platform/dates/dates.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto t = dates::parseRfc3339(text)) {
    fuzz::Check(t->year >= 0 && t->year <= 9999 && t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 &&
                    t->hour >= 0 && t->hour <= 23 && t->minute >= 0 && t->minute <= 59 && t->second >= 0 &&
                    t->second <= 60 && t->offsetMinutes > -24 * 60 && t->offsetMinutes < 24 * 60,
                "timestamp field out of range");
  }
  (void)engines::adapters::parseArxivPublished(text);
  (void)engines::adapters::parseBraveAge(text);
  (void)engines::adapters::youtubePublished(text);

  // The same bytes as Crossref date parts: little-endian 64-bit numbers,
  // a zero word closing each inner list.
  std::vector<std::vector<std::int64_t>> parts(1);
  for (std::size_t i = 0; i + 8 <= size && parts.size() < 4; i += 8) {
    std::int64_t n = 0;
    for (int k = 7; k >= 0; --k) n = (n << 8) | data[i + static_cast<std::size_t>(k)];
    if (n == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(n);
    }
  }
  if (auto d = engines::adapters::parseCrossrefDateParts(parts)) {
    fuzz::Check(d->size() == 24, "date parts gave a date of another shape");
  }
  return 0;
}
