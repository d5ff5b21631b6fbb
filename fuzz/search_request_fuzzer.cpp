// The search request parser on a whole fuzzed request (method, target,
// headers and body, in the text form of fuzz_support.h): reading the form
// never fails, parsing gives a request or one of its fixed errors, and the
// form, the multipart reader and the media-type reader stay within bounds.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "internal/search/form.h"
#include "internal/search/request_parser.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const http::Request r = fuzz::ParseRequestText(fuzz::AsText(data, size));

  const search::Form form = search::ReadForm(r);
  for (std::size_t i = 0; i < form.size(); ++i) (void)form.at(i);
  auto parsed = search::ParseSearchRequest(r, form);
  if (parsed) {
    fuzz::Check(parsed->Query.size() <= search::kMaxQueryBytes, "query longer than the limit accepted");
  } else {
    const std::string& m = parsed.error().message();
    fuzz::Check(m == "missing required parameter: q" || m == "query exceeds maximum length" ||
                    m.starts_with("invalid parameter: "),
                "unexpected parse error text");
  }
  (void)search::parseAccessToken(r, form);

  // The body's own readers, fed directly with the Content-Type's boundary.
  search::MediaType type;
  if (search::parseMediaType(r.header.get("Content-Type"), type)) {
    if (const std::string* boundary = type.param("boundary")) {
      search::Form multipart;
      (void)search::parseMultipartForm(r.body, *boundary, multipart);
    }
  }
  search::Form encoded;
  encoded.addURLEncoded(r.body);
  return 0;
}
