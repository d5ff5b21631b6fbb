// The Crossref engine: scholarly works from the Crossref works API, twenty
// per page, each work becoming one "science" row (no work is skipped) whose
// address is its URL or, failing that, its bare DOI.
//
// It also holds the strict JSON member readers that the GitHub, Reddit,
// Bing and Wikipedia engines use too: a missing member or null reads as the
// zero value, any other JSON kind than the expected one fails the whole
// answer.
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
  std::string Type;                          // "type"
  std::vector<std::string> Title;            // "title"
  std::string URL;                           // "URL"
  std::string DOI;                           // "DOI"
  std::string Abstract;                      // "abstract"
  std::string Page;                          // "page"
  std::string Publisher;                     // "publisher"
  std::vector<std::string> Subject;          // "subject"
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
contracts::MainResult crossrefResult(const crossrefItem& item);

// Parses a whole answer body as one JSON value.
[[nodiscard]] Result<boost::json::value> parseJsonBody(std::string_view body);

// Strict member readers: a missing member or null gives the zero value
// (or nullptr); any other kind than the one named fails with
// `cannot read "<key>": not <kind>`.
[[nodiscard]] Result<std::string> jsonString(const boost::json::object& obj, std::string_view key);
// An integer literal within 64 bits; fractions and exponents fail.
[[nodiscard]] Result<std::int64_t> jsonInt(const boost::json::object& obj, std::string_view key);
[[nodiscard]] Result<double> jsonNumber(const boost::json::object& obj, std::string_view key);
[[nodiscard]] Result<bool> jsonBool(const boost::json::object& obj, std::string_view key);
// A list of strings; null elements read as "".
[[nodiscard]] Result<std::vector<std::string>> jsonStringList(const boost::json::object& obj, std::string_view key);
[[nodiscard]] Result<const boost::json::object*> jsonObject(const boost::json::object& obj, std::string_view key);
[[nodiscard]] Result<const boost::json::array*> jsonArray(const boost::json::object& obj, std::string_view key);
// The same for a whole value (a list element, the document): null gives
// nullptr.
[[nodiscard]] Result<const boost::json::object*> jsonAsObject(const boost::json::value& v, std::string_view what);

}  // namespace quarn::engines::adapters
