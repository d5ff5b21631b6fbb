// Response writers: a merged SearchResponse written for API clients and
// feed readers as JSON (the SearXNG response shape), CSV or RSS 2.0 with
// OpenSearch elements. The byte forms are fixed; clients parse them.
// Promise: the Content-Type header is set before the first body byte, and
// no input value can break the framing of a format (CSV quoting and XML
// escaping cover every byte).
#pragma once

#include "internal/contracts/output_format.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"

namespace quarn::search {

// Writes `response` in `format`: "json", "csv" or "rss" with status 200.
// "html" is not written here (pages are rendered by the views): it answers
// 501 "format=html not implemented yet" without an error. Any other format
// writes nothing and fails with "unsupported format: <format>". A writer
// failure is returned; bytes already sent stay sent.
[[nodiscard]] Result<void> WriteSearchResponse(http::ResponseWriter& w, const contracts::OutputFormat& format,
                                               const contracts::SearchResponse& response);

}  // namespace quarn::search
