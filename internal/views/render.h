// Rendering of the HTML pages (home, results, results fragment,
// preferences) and the OpenSearch description, from templates compiled into
// the program. Every inserted value is escaped for its context (element
// text, attribute, URL; a URL attribute refuses javascript:, data: and
// vbscript:), so text from results can never become markup or script.
//
// The templates are compiled once, by Init at start-up or on the first
// render; afterwards they are only read, and any number of threads may
// render at once. A render builds the whole page before writing anything,
// so on failure nothing has been written to the response body. The full
// results page can also be made in parts (StreamedPage), to send while the
// engines answer.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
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
  // Where result icons come from: "proxy" ("/favicon/<host>" on this
  // service), "direct" (favicon_base, sent the link's host name only) or
  // "off" (no icons).
  std::string favicons = "proxy";
  // When set, the address a page uses for an http(s) thumbnail or grid
  // picture (the image proxy's); unset, pictures load from where they are.
  std::function<std::string(std::string_view)> image_url;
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

// The full results page in parts, to send while the engines answer. Joined,
// the parts are one document that shows what RenderSearch shows for the
// final model: the same rows in the same order, the same corrections,
// answers, count, paging and footer. The blocks above the rows are known
// only at the end, so they come after the rows in the document and the
// stylesheet places them above. Each part is complete markup for its place
// in the document; nothing else is written between them.
class StreamedPage {
 public:
  // Appends the first part: the page frame, the header with the search
  // box and the tabs, a progress line for `sources` answers and the opening
  // of the rows. `frame` needs Query, ActiveCategory, IsImageSearch and
  // SourceURL; its results are not shown.
  [[nodiscard]] static Result<StreamedPage> Begin(const PageData& frame, std::size_t sources, std::string& out);

  // Appends the markup of `rows`, the next rows of the merged answer in
  // its order (an image search shows only image rows, as RenderSearch).
  [[nodiscard]] Result<void> Rows(std::span<const ResultView> rows, std::string& out);

  // Appends a script that updates the progress line; without scripts the
  // line keeps its first text until the page ends.
  void Progress(std::size_t answered, std::size_t sources, std::string& out) const;

  // Appends the closing part from the final model: the end of the rows,
  // the corrections, answers and count, the paging, and the end of the
  // document.
  [[nodiscard]] Result<void> End(const PageData& last, std::string& out);

  std::size_t rowsSent() const { return rowsSent_; }

 private:
  StreamedPage() = default;
  std::string urlsOpen_;   // the opening of the rows block
  std::string gridOpen_;   // the opening of an image search's grid
  std::string gridClose_;  // and its end
  std::string tail_;       // the frame after the results block
  bool imageSearch_ = false;
  bool inGrid_ = false;
  std::size_t rowsSent_ = 0;
};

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
