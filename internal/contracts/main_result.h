// MainResult: one result row. A row read from JSON keeps the whole object it
// came from in `raw` and writes exactly that object back, so keys this
// service does not know survive a trip through the upstream client and the
// cache. Rows built in code have no `raw` and are written from their fields
// as fifteen keys. Either way object keys are written in ascending byte
// order, nested objects included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/contracts/list.h"
#include "internal/platform/error.h"
#include "internal/platform/json/value.h"

namespace quarn::contracts {

struct MainResult {
  // The object the row was read from; absent for rows built in code. When
  // present it alone is written: later changes to the fields are not.
  std::optional<json::Object> raw;

  std::string Template;  // page template of the row, such as "default.html"
  std::string Title;
  std::string Content;                 // snippet
  std::optional<std::string> URL;      // absent and empty differ
  std::optional<std::string> Pubdate;  // as the source gave it
  std::string Thumbnail;               // image address
  std::string Engine;                  // engine that produced the row
  double Score = 0;
  std::string Category;
  std::string Priority;
  List<std::int64_t> Positions;  // absent and empty differ
  List<std::string> Engines;     // absent and empty differ
  bool OpenGroup = false;
  bool CloseGroup = false;
  // Carried along opaque; never JSON null when present.
  std::optional<json::Value> ParsedURL;

  // Fills the row from the JSON text of one value. Malformed JSON or a value
  // other than an object or null fails and leaves the row unchanged. Null
  // gives an absent `raw` and the fields as if every key were missing.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view data);
  // The same from an already parsed value; `v` is consumed on success.
  [[nodiscard]] Result<void> UnmarshalValue(json::Value&& v);

  // The row as compact JSON: `raw` when present, else the fifteen keys built
  // from the fields. Fails when a score to write is not finite.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // Appends the same text to `out`; on failure `out` may hold part of it.
  [[nodiscard]] Result<void> AppendJSON(std::string& out) const;

  friend bool operator==(const MainResult&, const MainResult&) = default;
};

}  // namespace quarn::contracts
