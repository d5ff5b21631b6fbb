/*
 * Chooses how a search response is written from the requested format: JSON is serialized here, CSV
 * and RSS go to their own writers, and a format that matches nothing returns an error with the
 * response writer untouched.
 */
#include "internal/search/response_writer.h"

#include "internal/search/csv_writer.h"
#include "internal/search/rss_writer.h"

namespace quarn::search {

Result<void> WriteSearchResponse(http::ResponseWriter& w, const contracts::OutputFormat& format,
                                 const contracts::SearchResponse& response) {
  if (format == contracts::kFormatJSON) {
    w.header().set("Content-Type", "application/json; charset=utf-8");
    std::string body;
    // The text is completed before the first write, so a failed serialization sends no body.
    if (auto r = contracts::WriteSearchResponseJSON(response, body); !r) return r;
    body += '\n';
    w.write(body);
    return {};
  }
  if (format == contracts::kFormatCSV) return writeCSV(w, response);
  if (format == contracts::kFormatRSS) return writeRSS(w, response);
  if (format == contracts::kFormatHTML) {
    // Pages are rendered by the views; reaching here is a caller's mistake.
    w.writeHeader(501);
    w.write("format=html not implemented yet");
    return {};
  }
  return Fail("unsupported format: " + format.str());
}

}  // namespace quarn::search
