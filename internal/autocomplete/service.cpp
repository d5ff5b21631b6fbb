#include "internal/autocomplete/service.h"

#include <fmt/format.h>

#include <utility>

#include "internal/platform/json/reader.h"
#include "internal/platform/json/value.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::autocomplete {
namespace {

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// A JSON list of texts. null gives no list; a null element reads as the
// empty text, as it does in the other text lists of the service.
Result<SuggestionList> textList(const json::Value& v) {
  if (v.is_null()) return SuggestionList{};
  const json::Array* arr = v.if_array();
  if (!arr) return Fail(fmt::format("expected array, got {}", json::KindName(v.kind())));
  std::vector<std::string> out;
  out.reserve(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const json::Value& e = (*arr)[i];
    if (e.is_null()) {
      out.emplace_back();
    } else if (const std::string* s = e.if_string()) {
      out.push_back(*s);
    } else {
      return Fail(fmt::format("[{}]: expected string, got {}", i, json::KindName(e.kind())));
    }
  }
  return SuggestionList(std::move(out));
}

// Sends `req` and returns the body of a 200 answer, at most kMaxAnswerBytes
// of it; any other status fails with `statusError` and its body is not read.
boost::asio::awaitable<Result<std::string>> fetch(const http::Client& client, http::ClientRequest req,
                                                  const http::Context& ctx, std::string_view statusError) {
  req.limitBody(kMaxAnswerBytes, 0, http::SuccessStatus::Only200);
  auto resp = co_await client.Do(std::move(req), ctx);
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status != 200) co_return Fail(std::string(statusError));
  co_return std::move(resp->body);
}

}  // namespace

Service NewService(std::string_view upstreamURL, std::chrono::nanoseconds timeout, std::string_view wikipediaURL,
                   std::vector<std::string> proxies) {
  if (timeout <= std::chrono::nanoseconds::zero()) timeout = std::chrono::seconds(5);
  http::ClientOptions options;
  // Rounded up so that a sub-millisecond time-out stays a time-out.
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  options.proxies = std::move(proxies);
  return Service(withoutTrailingSlashes(upstreamURL), withoutTrailingSlashes(wikipediaURL), std::move(options));
}

boost::asio::awaitable<Result<SuggestionList>> Service::Suggestions(const http::Context& ctx, std::string query) const {
  if (text::TrimSpace(query).empty()) co_return SuggestionList{};
  if (!upstreamURL_.empty()) co_return co_await upstreamSuggestions(ctx, std::move(query));
  co_return co_await wikipediaSuggestions(ctx, std::move(query));
}

boost::asio::awaitable<Result<SuggestionList>> Service::upstreamSuggestions(const http::Context& ctx,
                                                                            std::string query) const {
  http::ClientRequest req;
  req.url = upstreamURL_ + "/autocompleter?q=" + url::QueryEscape(query);
  req.header.set("Accept", "application/json");
  auto body = co_await fetch(http_, std::move(req), ctx, "upstream autocompleter failed");
  if (!body) co_return std::unexpected(body.error());
  co_return parseUpstreamSuggestions(*body);
}

boost::asio::awaitable<Result<SuggestionList>> Service::wikipediaSuggestions(const http::Context& ctx,
                                                                             std::string query) const {
  // Keys in ascending order, as the form encoder writes them.
  url::Values params{{"action", "opensearch"}, {"format", "json"}, {"formatversion", "2"},
                     {"limit", "10"},          {"namespace", "0"}, {"search", std::move(query)}};
  http::ClientRequest req;
  req.url = wikipediaURL_ + "/w/api.php?" + params.encode();
  req.header.set("User-Agent", fmt::format("trevoxin-go/0.1 (compatible; +{})", kProjectHomePage));
  auto body = co_await fetch(http_, std::move(req), ctx, "wikipedia opensearch failed");
  if (!body) co_return std::unexpected(body.error());
  co_return parseWikipediaSuggestions(*body);
}

Result<SuggestionList> parseUpstreamSuggestions(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::unexpected(v.error());
  auto plain = textList(*v);
  if (plain) return plain;
  // An instance answers a request without X-Requested-With with the
  // OpenSearch pair [query, [suggestion, ...]].
  if (const json::Array* arr = v->if_array(); arr && arr->size() >= 2 && (*arr)[0].is_string() && (*arr)[1].is_array())
    return textList((*arr)[1]);
  return plain;
}

Result<SuggestionList> parseWikipediaSuggestions(std::string_view body) {
  auto v = json::Parse(body);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return SuggestionList{};
  const json::Array* arr = v->if_array();
  if (!arr) return Fail(fmt::format("expected array, got {}", json::KindName(v->kind())));
  if (arr->size() < 2) return SuggestionList{};
  return textList((*arr)[1]);
}

}  // namespace quarn::autocomplete
