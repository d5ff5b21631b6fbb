// The steps every adapter shares, so that an adapter's own file holds only
// the request it builds and the parser of its answer. Adapter, the base of
// every adapter, owns the prologue of a search (the blank query, the missing
// client); beside it are result rows with the engine's name, the GET with
// its headers and body limits, the status rule with its error text, and the
// counted response. The empty and soft-failure answers are
// contracts::EmptyResponse and contracts::UnresponsiveResponse.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/contracts/main_result.h"
#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/engines/engine.h"
#include "internal/platform/error.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/context.h"

namespace quarn::engines::adapters {

// The project's home page, named in the compatible User-Agent texts.
inline constexpr std::string_view kProjectHomePage = "https://github.com/quarn/quarn";
// "quarn/0.1"
std::string userAgentPlain();
// "quarn/0.1 (compatible; +<home page>)"
std::string userAgentCompatible();
// "trevoxin-go/0.1 (compatible; +<home page>)"
std::string userAgentGoCompatible();

// What the catalogue hands every engine: the shared client, the base
// addresses of the outside services, and the few engine settings.
struct EngineEnv {
  std::shared_ptr<const http::Client> client;
  config::EndpointsConfig endpoints;
  std::string braveAPIKey;
  std::string braveAccessToken;
  std::string youtubeAPIKey;
  std::string qwantCategory = "web-lite";
  int qwantResultsPerPage = 10;
};

// True when the query is empty after trimming Unicode white space.
bool blankQuery(const contracts::SearchRequest& req);

// A row of `engine` with its category and template; URL present (empty),
// Engines = [engine].
contracts::MainResult newResult(std::string_view engine, std::string_view category, std::string_view templ);
// The same row made in place at the end of `rows`, for a parser that fills
// it there rather than moving it in.
contracts::MainResult& appendResult(std::vector<contracts::MainResult>& rows, std::string_view engine,
                                    std::string_view category, std::string_view templ);

// Sets the response's count to its number of rows and returns it.
contracts::SearchResponse finishResponse(contracts::SearchResponse resp);

// The offset of the first row of page `pageno` at `perPage` (> 0) rows a
// page: 0 up to page 1, held at the largest int64 instead of overflowing.
[[nodiscard]] std::int64_t pageOffset(std::int64_t pageno, std::int64_t perPage);

// The awaitable of an answer known before anything is sent, for a search
// that is a plain function handing back the awaitable of the next step.
[[nodiscard]] boost::asio::awaitable<Result<contracts::SearchResponse>> answered(Result<contracts::SearchResponse> resp);

// How an engine treats the status of its answer.
struct StatusRule {
  http::SuccessStatus accept = http::SuccessStatus::Only200;
  // Bytes of an error answer read (and discarded) before giving up.
  std::size_t discardLimit = 4096;
  // Bytes of an accepted answer kept; a longer body is cut there.
  std::size_t bodyLimit = http::kDefaultBodyLimit;
  // The error text is this prefix, "status " and the status number.
  std::string errorPrefix;
};

// A GET of `url` with `rule`'s body limits. Callers add their headers.
http::ClientRequest newGet(std::string url, const StatusRule& rule);

// True when `status` is accepted by `rule`.
bool statusAccepted(int status, const StatusRule& rule);

// The error for a refused status: errorPrefix + "status <n>".
Error statusError(int status, const StatusRule& rule);

// Applies the status rule in place: a transport error stays as it is, a
// refused status becomes statusError. For a search whose coroutine awaits
// the client itself, so that no coroutine of a helper stays alive beside
// it for the length of the transfer.
void checkStatus(Result<http::ClientResponse>& resp, const StatusRule& rule);

// Sends the request and applies the status rule: a transport error is
// returned unchanged, a refused status becomes statusError.
[[nodiscard]] boost::asio::awaitable<Result<http::ClientResponse>> fetchChecked(const http::Client& client,
                                                                                http::ClientRequest req,
                                                                                const StatusRule& rule,
                                                                                const http::Context& ctx);

// The base of every adapter. Search answers a blank query with the empty
// response and a missing client with "<name> engine not initialized", in the
// order the adapter asks for, and hands every other search to SearchQuery.
class Adapter : public Engine {
 public:
  // Whether a missing client is reported before a blank query is answered.
  enum class ClientCheck { AfterBlankQuery, BeforeBlankQuery };

  struct Prologue {
    ClientCheck clientCheck = ClientCheck::AfterBlankQuery;
    // The name in the "not initialized" error; the engine's own when empty.
    std::string_view initName;
  };
  static constexpr Prologue kClientFirst{ClientCheck::BeforeBlankQuery, {}};

  std::string Name() const final { return name_; }

  // Not a coroutine of its own: the prologue runs when called, and what
  // comes back is SearchQuery's awaitable (or one holding the early answer).
  [[nodiscard]] boost::asio::awaitable<Result<contracts::SearchResponse>> Search(
      const http::Context& ctx, const contracts::SearchRequest& req) const final;

 protected:
  // The client is checked after the blank query; the error names the engine.
  Adapter(std::string name, std::shared_ptr<const http::Client> client);
  Adapter(std::string name, std::shared_ptr<const http::Client> client, Prologue prologue);

  // The search of a query that is not blank, with the client present.
  [[nodiscard]] virtual boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const = 0;

  // An answer given before the blank-query test (and after the client test
  // when that comes first), such as a soft failure for a missing key.
  // None by default.
  [[nodiscard]] virtual std::optional<contracts::SearchResponse> Refusal(const contracts::SearchRequest& req) const;

  // The shared client; present inside SearchQuery.
  const http::Client& client() const { return *client_; }

  // fetchChecked through the shared client.
  [[nodiscard]] boost::asio::awaitable<Result<http::ClientResponse>> fetch(http::ClientRequest req,
                                                                           const StatusRule& rule,
                                                                           const http::Context& ctx) const;
  // fetch, failing with "<name> answer longer than <limit> bytes" when the
  // answer was cut at the rule's body limit: a cut answer is not the
  // answer, and the parse error of its cut end would not say why. One
  // coroutine around the client's, like fetchChecked.
  [[nodiscard]] boost::asio::awaitable<Result<http::ClientResponse>> fetchWhole(http::ClientRequest req,
                                                                                const StatusRule& rule,
                                                                                const http::Context& ctx) const;
  // fetchWhole's checks, in place, for a search whose coroutine awaits the
  // client itself.
  void checkWhole(Result<http::ClientResponse>& resp, const StatusRule& rule) const;

 private:
  std::string name_;
  std::shared_ptr<const http::Client> client_;
  Prologue prologue_;
};

}  // namespace quarn::engines::adapters
