// Rendering of the HTML pages (home, results, results fragment,
// preferences) and the OpenSearch description, from templates compiled into
// the program. Every inserted value is escaped for its context (element
// text, attribute, URL; a URL attribute refuses javascript:, data: and
// vbscript:), so text from results can never become markup or script.
//
// The templates are compiled once, by Init at start-up or on the first
// render; afterwards they are only read, and any number of threads may
// render at once. A render builds the whole page before writing anything,
// so on failure nothing has been written to the response body.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http/types.h"
#include "internal/views/page_data.h"

namespace quarn::views {

// Addresses the pages link to that are not part of the page model.
struct Settings {
  // Base address of the favicon service shown beside each result; the
  // icon's path and query are appended ("/s2/favicons?domain=...&sz=32").
  std::string favicon_base = "https://www.google.com";
  // The project's home page (page footer, OpenSearch Contact).
  std::string home_page_url = "https://github.com/quarn/quarn";
  // The licence text (page footer).
  std::string license_url = "https://github.com/quarn/quarn/blob/main/LICENSE";
};

// Compiles the template sets with `settings`. Call once at start-up, before
// serving and before any render; a failure must stop the process. Without
// it the first render compiles them with the default Settings.
[[nodiscard]] Result<void> Init(const Settings& settings);

// Home page: a model holding only `sourceURL`, with the page frame.
[[nodiscard]] Result<void> RenderIndex(http::ResponseWriter& w, std::string_view sourceURL);
// Full results page; renders `data` with ShowHeader true.
[[nodiscard]] Result<void> RenderSearch(http::ResponseWriter& w, const PageData& data);
// The results block alone (no html, head or footer), for in-page updates.
[[nodiscard]] Result<void> RenderSearchFragment(http::ResponseWriter& w, const PageData& data);
// RenderSearchFragment for an htmx request, RenderSearch otherwise.
[[nodiscard]] Result<void> RenderSearchAuto(http::ResponseWriter& w, const http::Request& r, const PageData& data);
// Preferences page: a model holding only `sourceURL`, with the page frame.
[[nodiscard]] Result<void> RenderPreferences(http::ResponseWriter& w, std::string_view sourceURL);

// True exactly when the request's first HX-Request header is "true".
bool IsHTMXRequest(const http::Request& r);

// The OpenSearch description with every "{baseUrl}" replaced by `baseURL`
// escaped for XML.
[[nodiscard]] Result<std::string> OpenSearchXML(std::string_view baseURL);

// `text` escaped as a URL query component: ASCII letters, digits and
// "-_.~" stay, a blank becomes "+", every other byte "%XX" (upper-case hex).
// The templates apply it as the modifier "x-urlquery".
std::string URLQueryEscape(std::string_view text);

}  // namespace quarn::views
