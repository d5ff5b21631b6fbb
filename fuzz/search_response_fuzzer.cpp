// A SearchResponse read from untrusted JSON (the upstream instance's answer,
// a cache entry): reading fails cleanly or gives a response whose JSON form
// is stable over a second trip, and which the merger and every writer
// handle.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "internal/contracts/output_format.h"
#include "internal/contracts/search_response.h"
#include "internal/search/csv_writer.h"
#include "internal/search/merge.h"
#include "internal/search/response_writer.h"
#include "internal/search/rss_writer.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto resp = contracts::ParseSearchResponse(fuzz::AsText(data, size));
  if (!resp) return 0;

  std::string first;
  fuzz::Check(contracts::WriteSearchResponseJSON(*resp, first).has_value(), "a response read cannot be written");
  auto again = contracts::ParseSearchResponse(first);
  fuzz::Check(again.has_value(), "written response does not read back");
  std::string second;
  fuzz::Check(contracts::WriteSearchResponseJSON(*again, second).has_value(), "re-read response cannot be written");
  fuzz::Check(first == second, "response JSON changed on a second trip");

  const contracts::SearchResponse merged = search::MergeResponses({*resp, *again});
  std::string mergedJSON;
  (void)contracts::WriteSearchResponseJSON(merged, mergedJSON);

  std::string csv;
  (void)search::writeCSV(
      [&csv](std::string_view s) -> Result<void> {
        csv.append(s);
        return {};
      },
      *resp);
  (void)search::buildRSS(*resp);
  for (const char* format : {"json", "csv", "rss", "html"}) {
    http::ResponseWriter w;
    (void)search::WriteSearchResponse(w, contracts::OutputFormat(format), *resp);
  }
  return 0;
}
