// The client of the upstream instance: every engine that does not run in
// this service is forwarded there, all in one form POST to "<base>/search"
// with JSON output per search. The client is immutable after NewClient, so
// any number of searches on any number of event loops may share it.
//
// Nothing here retries or logs; every failure comes back as an error value
// whose text the search service puts into the response as the "upstream"
// unresponsive pair.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/search_request.h"
#include "internal/contracts/search_response.h"
#include "internal/platform/error.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/context.h"

namespace quarn::upstream {

// Bytes of an answer read at most; a longer body is cut there, which makes
// it fail to decode.
inline constexpr std::size_t kMaxResponseBody = 4u << 20;  // 4 MiB

class Client {
 public:
  // The instance's base address in normal form, without trailing slashes.
  const std::string& baseURL() const { return baseURL_; }
  // The overall time-out of one request.
  std::chrono::milliseconds timeout() const { return http_.timeout(); }

  // Sends one search for `engines` and returns the instance's response
  // unchanged. No retry. Errors: the HTTP client's transport error as it
  // is, "upstream search failed with status <n>" for any status but 200,
  // "decode upstream JSON: <reason>" for a body that is not a response.
  [[nodiscard]] boost::asio::awaitable<Result<contracts::SearchResponse>> SearchJSON(
      const http::Context& ctx, contracts::SearchRequest req, std::vector<std::string> engines) const;

 private:
  friend Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout,
                                  std::vector<std::string> proxies);
  Client(std::string baseURL, http::ClientOptions options) : baseURL_(std::move(baseURL)), http_(std::move(options)) {}

  std::string baseURL_;
  http::Client http_;
};

// Checks and normalises the base address. Errors: "upstream base URL is
// empty", "invalid upstream base URL: <parser error>", "upstream URL must
// use http or https, got \"<scheme>\"". A zero or negative time-out means
// 10 seconds. `proxies` are taken in turn for its requests (empty: direct).
[[nodiscard]] Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout,
                                       std::vector<std::string> proxies = {});

// The form body SearchJSON sends for `req` and `engines`: fields in
// ascending byte order of their names, query-escaped.
[[nodiscard]] std::string searchForm(const contracts::SearchRequest& req, const std::vector<std::string>& engines);

// Fixed notation with six decimals, then trailing zeros and a trailing
// point removed: 2.5 -> "2.5", 3 -> "3", 0.1234567 -> "0.123457".
[[nodiscard]] std::string formatFloat(double v);

}  // namespace quarn::upstream
