// The arXiv engine: preprints from the arXiv API's Atom feed, ten per page,
// each feed entry with an id and a title becoming one "science" row whose
// address is the abstract page. The feed is read token by token with the
// strict XML reader: a malformed feed is an error and yields no rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/dates/dates.h"
#include "internal/platform/error.h"

namespace quarn::engines::adapters {

// The texts collected for one feed entry, each trimmed.
struct arxivEntry {
  std::string Title;
  std::string ID;
  std::string Summary;
  std::string Published;
};

// Reads an Atom feed into rows, in feed order. Element names match by
// their lower-cased local part in any namespace; entries without id or
// title are dropped; the feed's own title and id are ignored. Any XML
// error fails the whole feed.
[[nodiscard]] Result<std::vector<contracts::MainResult>> parseArxivAtom(std::string_view body);

// "2024-01-15 18:30:00+0530" for "2024-01-15T18:30:00+05:30": the instant
// in the offset it was written with, fractional seconds dropped. Nothing
// for blank or unparsable text.
[[nodiscard]] std::optional<std::string> parseArxivPublished(std::string_view text);

}  // namespace quarn::engines::adapters
