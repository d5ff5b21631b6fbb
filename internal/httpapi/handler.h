// The request handlers of the service's routes: the home page, the search
// endpoint (HTML page, htmx fragment, JSON, CSV, RSS), the preferences page,
// the health check, the autocompleter, the OpenSearch description and the
// instance description that SearXNG clients read from "/config".
//
// Promises: a Handler holds no state between requests and is only read
// after construction, so every route runs concurrently. Every outcome is
// written to the response; a failure that reaches the client is the plain
// error answer (text/plain, nosniff, the message and one line feed) unless
// the route answers with a page instead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "internal/autocomplete/service.h"
#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/httpapi/instance_config.h"
#include "internal/httpapi/progressive_page.h"
#include "internal/platform/error.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/types.h"
#include "internal/search/trace.h"

namespace quarn::search {
class Service;
}

namespace quarn::httpapi {

// Runs one search and fills `trace` (never null) with what it did. The
// context and the trace must stay live until the awaitable is done.
using SearchFunc = std::function<boost::asio::awaitable<Result<contracts::SearchResponse>>(
    const http::Context& ctx, contracts::SearchRequest req, search::SearchTrace* trace)>;

// Runs one search and answers it as the JSON body of format=json.
using SearchJSONFunc = std::function<boost::asio::awaitable<Result<std::string>>(
    const http::Context& ctx, contracts::SearchRequest req, search::SearchTrace* trace)>;

// Gives the suggestions for a query, a list or no list, or an error.
using AutocompleteFunc = std::function<boost::asio::awaitable<Result<autocomplete::SuggestionList>>(
    const http::Context& ctx, std::string query)>;

class Handler {
 public:
  // With `progressiveSvc`, full results pages are sent in parts as the
  // engines answer (fragments and the data formats stay whole); with
  // `holdRows` their rows wait for the closing part. `searchJSON`, when
  // set, answers format=json searches in place of `searchSvc` followed by
  // the JSON writer; it must give the same bytes.
  Handler(SearchFunc searchSvc, AutocompleteFunc autocompleteSvc, std::string sourceURL,
          ObservedSearchFunc progressiveSvc = nullptr, bool holdRows = false, SearchJSONFunc searchJSON = {});

  // "/" and every path no other route takes: the home page for exactly
  // "/" (a 308 to "/search" with the query string when the form holds a
  // non-empty q), 404 "404 page not found" otherwise.
  boost::asio::awaitable<void> Index(http::ResponseWriter& w, http::Request& r) const;
  // "/search": the results page, fragment or data answer, with a
  // Server-Timing header telling where the time went.
  boost::asio::awaitable<void> Search(http::ResponseWriter& w, http::Request& r) const;
  // "/preferences": the page; a POST is redirected (302) back to it.
  boost::asio::awaitable<void> Preferences(http::ResponseWriter& w, http::Request& r) const;
  // "/healthz": 200 and the two bytes "OK".
  boost::asio::awaitable<void> Healthz(http::ResponseWriter& w, http::Request& r) const;
  // "/autocompleter": the suggestions as a JSON array ("[]" when the
  // autocompleter fails, null when it gives no list); 400 for a blank q.
  boost::asio::awaitable<void> Autocompleter(http::ResponseWriter& w, http::Request& r) const;

  // The "/opensearch.xml" handler for the public base address `baseURL`,
  // fixed from then on.
  [[nodiscard]] http::Handler OpenSearch(std::string baseURL) const;

  // The "/config" handler: the instance description of `info`, written
  // once here and answered unchanged afterwards. Fails when it cannot be
  // written (a time-out that is not a finite number).
  [[nodiscard]] Result<http::Handler> Config(const InstanceInfo& info) const;

  // `method` of `handler` as a route handler that keeps `handler` alive for
  // as long as the route is.
  using Method = boost::asio::awaitable<void> (Handler::*)(http::ResponseWriter&, http::Request&) const;
  [[nodiscard]] static http::Handler Bind(std::shared_ptr<const Handler> handler, Method method);

 private:
  SearchFunc searchSvc_;
  SearchJSONFunc searchJSON_;  // may be empty
  AutocompleteFunc autocompleteSvc_;
  std::string sourceURL_;              // the footer's source link; "" hides it
  ObservedSearchFunc progressiveSvc_;  // empty: pages are sent whole
  bool holdRows_ = false;
};

// How full results pages are sent.
struct PageOptions {
  bool progressive = false;  // in parts, as the engines answer
  // With progressive pages: the rows go out with the closing part, for a
  // service that re-orders rows after the merge.
  bool holdRows = false;
};

// The handler set over the shared search service. `searchSvc` must not be
// null.
[[nodiscard]] Handler NewHandler(std::shared_ptr<const search::Service> searchSvc, AutocompleteFunc autocompleteSvc,
                                 std::string sourceURL, PageOptions pages = {});

}  // namespace quarn::httpapi
