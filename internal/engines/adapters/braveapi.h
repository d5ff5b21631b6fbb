// The Brave Search API engine: web results from a paid JSON API. Every call
// spends the operator's quota, so the engine refuses to run without a
// subscription key and, when an access-gate token is configured, answers
// only requests that carry the same token (compared in constant time). The
// parsers are pure functions, tested without a network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The publication date of a result's age text, as
// "2024-03-05 10:20:30+0000" in the zone the text carried. Reads RFC 3339
// date-times (fractional seconds allowed and dropped) and bare dates
// (midnight UTC); anything else, such as "2 days ago", gives nothing.
std::optional<std::string> parseBraveAge(std::string_view age);

// The rows of an API answer, in order: every entry of web.results whose
// trimmed url is not empty. Members of an unexpected type read as absent.
// Malformed JSON, or a value that is neither an object nor null, fails.
[[nodiscard]] Result<std::vector<contracts::MainResult>> parseBraveAPIResults(std::string_view body);

// The API's time_range value for a request's time range; "" for none.
std::string braveTimeRange(std::string_view range);

// Equality whose running time depends only on the lengths, so a caller
// probing the access gate learns nothing from timing about the token.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quarn::engines::adapters
