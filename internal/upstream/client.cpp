#include "internal/upstream/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/platform/json/reader.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/quote.h"
#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"

namespace quarn::upstream {
namespace {

// An error answer is only read so the connection can be reused; its text
// is never shown.
constexpr std::size_t kErrorBodyLimit = 16384;

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

std::string formatFloat(double v) {
  std::string s = fmt::format("{:.6f}", v);
  // Only a number with a decimal point has zeros that are not significant.
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Result<Client> NewClient(std::string_view baseURL, std::chrono::nanoseconds timeout, std::vector<std::string> proxies) {
  if (text::TrimSpace(baseURL).empty()) return Fail("upstream base URL is empty");
  auto parsed = url::Parse(baseURL);
  if (!parsed) return Wrap(parsed.error(), "invalid upstream base URL");
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return Fail("upstream URL must use http or https, got " + url::Quote(parsed->scheme()));

  std::string base = parsed->String();
  while (!base.empty() && base.back() == '/') base.pop_back();

  http::ClientOptions options;
  // Round up so that a positive time-out under a millisecond stays positive.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  options.timeout = ms.count() > 0 ? ms : std::chrono::milliseconds(std::chrono::seconds(10));
  options.proxies = std::move(proxies);
  return Client(std::move(base), std::move(options));
}

std::string searchForm(const contracts::SearchRequest& req, const std::vector<std::string>& engines) {
  url::Values form;
  form.add("q", req.Query);
  form.add("format", "json");
  form.add("pageno", std::to_string(req.Pageno));
  form.add("safesearch", std::to_string(req.Safesearch));
  form.add("language", req.Language);
  if (req.TimeRange) form.add("time_range", *req.TimeRange);
  if (req.TimeoutLimit) form.add("timeout_limit", formatFloat(*req.TimeoutLimit));
  if (!req.Categories.empty()) form.add("categories", joinComma(req.Categories));
  if (!engines.empty()) form.add("engines", joinComma(engines));
  // Every engine's data travels, also for engines run locally: the instance
  // ignores what it does not use.
  for (const auto& [engine, entries] : req.EngineData)
    for (const auto& [key, value] : entries) form.add(fmt::format("engine_data-{}-{}", engine, key), value);
  return form.encode();
}

boost::asio::awaitable<Result<contracts::SearchResponse>> Client::SearchJSON(const http::Context& ctx,
                                                                             contracts::SearchRequest req,
                                                                             std::vector<std::string> engines) const {
  http::ClientRequest post;
  post.method = "POST";
  post.url = baseURL_ + "/search";
  post.header.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  post.body = searchForm(req, engines);
  post.limitBody(kMaxResponseBody, kErrorBodyLimit, http::SuccessStatus::Only200);

  auto resp = co_await http_.Do(std::move(post), ctx);
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->status != 200) co_return Fail(fmt::format("upstream search failed with status {}", resp->status));

  // A body cut at the limit is incomplete JSON and fails here, as it should.
  auto decoded = contracts::ParseSearchResponse(resp->body, {.allow_trailing_data = true});
  if (!decoded) co_return Wrap(decoded.error(), "decode upstream JSON");
  co_return std::move(*decoded);
}

}  // namespace quarn::upstream
