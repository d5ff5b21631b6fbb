// The CSV form of a search response: a header row, then one row per
// result, answer, suggestion and correction. Rows stream through a
// 4096-byte buffer, so a long result list is never held twice.
// Promise: every field survives a standard CSV reader unchanged; rows end
// in a single line feed; numbers never use an exponent.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"
#include "internal/platform/json/value.h"

namespace quarn::search {

inline constexpr std::array<std::string_view, 7> csvRowHeader = {"title",  "url",   "content", "host",
                                                                 "engine", "score", "type"};

// Where buffered bytes go; a failure stops the writer.
using WriteFunc = std::function<Result<void>(std::string_view)>;

// Collects small writes into a fixed buffer and hands them on in chunks.
// The first failure of `sink` is kept and returned by every later call.
// `sink` must remain live while this writer is in use.
class BufferedWriter {
 public:
  static constexpr std::size_t kSize = 4096;

  explicit BufferedWriter(const WriteFunc& sink) : sink_(sink) { buf_.reserve(kSize); }

  [[nodiscard]] Result<void> write(std::string_view data);
  // Hands on whatever is buffered.
  [[nodiscard]] Result<void> flush();

 private:
  const WriteFunc& sink_;
  std::string buf_;
  std::optional<Error> err_;
};

// Writes the CSV form of `response` to `w` with Content-Type
// "text/csv; charset=utf-8".
[[nodiscard]] Result<void> writeCSV(http::ResponseWriter& w, const contracts::SearchResponse& response);
// Writes the CSV body to `sink`. Stops at the first row that fails and
// returns its error; the buffer is flushed on every way out, the error of
// that last flush being dropped.
[[nodiscard]] Result<void> writeCSV(const WriteFunc& sink, const contracts::SearchResponse& response);

// Appends `fields` as one CSV row ended by a line feed. A field is quoted
// when it holds a comma, a quote, CR or LF, begins with Unicode white
// space, or is exactly "\."; quotes inside are doubled.
void appendCSVRow(std::string& out, std::span<const std::string_view> fields);

// The shortest decimal text that reads back as `d`, never with an
// exponent ("1", "0.5", "0.0000001"); "NaN", "+Inf" and "-Inf" otherwise.
[[nodiscard]] std::string formatFloat(double d);

// An answer's score as text: a number in the form of formatFloat (an
// integer literal in its exact digits); "" for anything else, for an
// absent value (nullptr) and for a literal beyond the double range.
[[nodiscard]] std::string scoreString(const json::Value* v);

// The host of a URL reference with its port and IPv6 brackets, without
// user information; "" for a blank or unparsable text or one without an
// authority.
[[nodiscard]] std::string hostFromURL(std::string_view url);

}  // namespace quarn::search
