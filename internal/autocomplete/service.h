// The autocompleter: query suggestions for a partly typed query. Each
// process has exactly one source: the upstream instance's "/autocompleter"
// when one is configured, otherwise the English Wikipedia's OpenSearch
// suggestion API. A failing source is never replaced by the other one.
//
// Promises: every call is bounded by the service's own HTTP time-out, by
// the caller's context and by a 64 KiB cap on the answer; the answer is
// untrusted and anything but the accepted shapes is an error. A Service is
// immutable after NewService, so any number of requests on any number of
// event loops may call it at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/context.h"

namespace quarn::autocomplete {

// A list of suggestions, or no list at all (written as null by the route),
// which is not the same as an empty list.
using SuggestionList = std::optional<std::vector<std::string>>;

// Bytes of an answer read at most.
inline constexpr std::size_t kMaxAnswerBytes = 65536;

// Base address of the Wikipedia API used when the caller gives none.
inline constexpr std::string_view kDefaultWikipediaURL = "https://en.wikipedia.org";

// The project's home page, named in the User-Agent sent to Wikipedia.
inline constexpr std::string_view kProjectHomePage = "https://github.com/quarn/quarn";

class Service {
 public:
  // Suggestions for `query`. A query that is blank after trimming gives no
  // list and sends nothing. Otherwise exactly what the one source gives.
  // `ctx` must stay live until the returned awaitable completes.
  [[nodiscard]] boost::asio::awaitable<Result<SuggestionList>> Suggestions(const http::Context& ctx,
                                                                           std::string query) const;

  // GET <upstream>/autocompleter?q=<query>. Errors: the client's error
  // unchanged, "upstream autocompleter failed" for any status but 200, the
  // reader's error for an answer of another shape.
  [[nodiscard]] boost::asio::awaitable<Result<SuggestionList>> upstreamSuggestions(const http::Context& ctx,
                                                                                   std::string query) const;

  // GET <wikipedia>/w/api.php?action=opensearch&...&search=<query>. Errors:
  // the client's error unchanged, "wikipedia opensearch failed" for any
  // status but 200, the reader's error for an answer of another shape.
  [[nodiscard]] boost::asio::awaitable<Result<SuggestionList>> wikipediaSuggestions(const http::Context& ctx,
                                                                                    std::string query) const;

  // "upstream" or "wikipedia": the source this service asks.
  std::string_view source() const { return upstreamURL_.empty() ? "wikipedia" : "upstream"; }
  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& wikipediaURL() const { return wikipediaURL_; }
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

 private:
  friend Service NewService(std::string_view upstreamURL, std::chrono::nanoseconds timeout,
                            std::string_view wikipediaURL, std::vector<std::string> proxies);
  Service(std::string upstreamURL, std::string wikipediaURL, http::ClientOptions options)
      : upstreamURL_(std::move(upstreamURL)), wikipediaURL_(std::move(wikipediaURL)), http_(std::move(options)) {}

  std::string upstreamURL_;   // without trailing slashes; "" for none
  std::string wikipediaURL_;  // without trailing slashes
  http::Client http_;         // this service's own client
};

// `upstreamURL` loses every trailing "/"; an empty one selects Wikipedia.
// A zero or negative `timeout` means 5 seconds. `wikipediaURL` is the base
// address of the English Wikipedia's API host. `proxies` are taken in turn
// for its requests (empty: direct).
[[nodiscard]] Service NewService(std::string_view upstreamURL, std::chrono::nanoseconds timeout,
                                 std::string_view wikipediaURL = kDefaultWikipediaURL,
                                 std::vector<std::string> proxies = {});

// Reads an upstream answer: a JSON list of texts, or the OpenSearch pair
// whose first element is a text and whose second is a list of texts (the
// second is taken). JSON null gives no list.
[[nodiscard]] Result<SuggestionList> parseUpstreamSuggestions(std::string_view body);

// Reads a Wikipedia OpenSearch answer: a JSON list whose second element,
// when there is one, is the list of suggested titles. Fewer than two
// elements give no list.
[[nodiscard]] Result<SuggestionList> parseWikipediaSuggestions(std::string_view body);

}  // namespace quarn::autocomplete
