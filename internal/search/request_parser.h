// Search request parsing: turns one HTTP request on the search route into a
// validated SearchRequest, or into an error whose fixed message the search
// handler shows to the client. Parameter names and value sets are those of
// the SearXNG search API, so clients written for it call this service
// unchanged.
// Promises: parsing is pure apart from reading the request and two tables
// built once per process (languageCodeRe, knownEngineNames), so requests
// are parsed concurrently without locks. Error messages carry no value
// from the request. Work and memory are linear in the size of the request.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/search_request.h"
#include "internal/platform/error.h"
#include "internal/platform/http/types.h"
#include "internal/platform/text/text.h"
#include "internal/search/form.h"

namespace re2 {
class RE2;
}

namespace quarn::search {

// The longest query accepted, in bytes.
inline constexpr std::size_t kMaxQueryBytes = 1024;

// Parses `request` into a SearchRequest with every field set, or fails with
// one of the messages "missing required parameter: q", "query exceeds
// maximum length" and "invalid parameter: <name>" for pageno, safesearch,
// time_range, timeout_limit and language.
[[nodiscard]] Result<contracts::SearchRequest> ParseSearchRequest(const http::Request& request);
// The same with the request's form already read by ReadForm(request).
[[nodiscard]] Result<contracts::SearchRequest> ParseSearchRequest(const http::Request& request, const Form& form);

// The engines and categories parameters are comma lists, read as the
// configuration reads its own.
using text::splitCSV;

// The answer format of a search: the `format` parameter when it names one
// (in any letter case), else HTML when the first Accept header mentions
// text/html, else JSON.
[[nodiscard]] contracts::OutputFormat ChooseFormat(const http::Request& request, const Form& form);

// Lower-cases each name and keeps, in order and with duplicates, those that
// are known engine names; others are dropped silently.
[[nodiscard]] std::vector<std::string> validateEngines(const std::vector<std::string>& names);

// The client's access token: a Bearer Authorization header, else the
// X-Search-Token header, else X-Brave-Access-Token, else the `token`
// parameter; "" when none holds one.
[[nodiscard]] std::string parseAccessToken(const http::Request& request, const Form& form);
[[nodiscard]] std::string parseAccessToken(const http::Request& request);

// "^[a-z]{2,3}(-[a-zA-Z]{2})?$", compiled once per process.
const re2::RE2& languageCodeRe();

// The engine names a request may name: those of the local engine catalogue.
const std::set<std::string, std::less<>>& knownEngineNames();

}  // namespace quarn::search
