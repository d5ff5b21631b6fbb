// The Crossref engine: scholarly works from the Crossref works API, twenty
// per page, each work becoming one "science" row (no work is skipped) whose
// address is its URL or, failing that, its bare DOI.
// Its answer is read with the strict JSON member readers of
// internal/platform/json/fields.h: a missing member or null reads as a
// value-initialised one, any other JSON kind than the expected one fails
// the whole answer.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

struct crossrefPublished {
  std::vector<std::vector<std::int64_t>> DateParts;  // "date-parts"
};

// One work of the answer; missing members leave fields empty.
struct crossrefItem {
  std::string Type;                            // "type"
  std::vector<std::string> Title;              // "title"
  std::string URL;                             // "URL"
  std::string DOI;                             // "DOI"
  std::string Abstract;                        // "abstract"
  std::string Page;                            // "page"
  std::string Publisher;                       // "publisher"
  std::vector<std::string> Subject;            // "subject"
  std::optional<crossrefPublished> Published;  // "published"
};

// Reads the works of an answer: "message" -> "items". Malformed JSON or a
// member of the wrong kind fails.
[[nodiscard]] Result<std::vector<crossrefItem>> parseCrossrefWorks(std::string_view body);

// "2020-05-17 00:00:00+0000" from [[2020, 5, 17]]: the first inner list as
// year, month (default 1) and day (default 1), out-of-range values rolling
// over as on a calendar (month 13 is January of the next year, day 0 the
// last day of the month before). Nothing when there is no year, or when the
// date falls outside the years 0000 to 9999.
[[nodiscard]] std::optional<std::string> parseCrossrefDateParts(
    const std::vector<std::vector<std::int64_t>>& dateParts);

// The row of one work.
contracts::MainResult crossrefResult(crossrefItem item);

}  // namespace quarn::engines::adapters
