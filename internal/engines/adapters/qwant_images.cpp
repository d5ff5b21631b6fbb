/*
 * Fetches one page of images from the JSON API and turns the answer into result rows. A search
 * sends one GET, sorts the answer by HTTP status and length, and only then hands the body to
 * parseQwantImages, which needs no network and keeps no state. A blocked request or a status other
 * than "success" gives a response naming the engine as unresponsive, while transport, HTTP and
 * syntax failures come back as errors. The engine holds only its base address beside what its base
 * class keeps, and the factory hands it out as a shared const object.
 */
#include "internal/engines/adapters/qwant_images.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <exception>
#include <limits>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/engines/adapters/qwant.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace json = boost::json;

// Longest accepted body of a successful answer, 2 << 20 = 2097152 bytes; the figure also appears
// in the message for a longer one.
constexpr std::size_t kAnswerLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 16384;
// Serves both as the requested count and as the step between pages, so the two cannot drift apart:
// page 3 starts at offset 40.
constexpr std::int64_t kPageSize = 20;
// The walk reads only a few levels, but the answer is generic and may nest
// deeper elsewhere; this bounds a hostile one.
constexpr std::size_t kMaxDepth = 512;

using quarn::json::fields::objectAt;

// Bad syntax and nesting beyond kMaxDepth are reported through `ec`, but the parser can still
// throw, for instance when memory runs out. Both paths end in a failed Result, so callers need no
// try block.
Result<json::value> parseDocument(std::string_view body) {
  try {
    json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec, {}, options);
    if (ec) return Fail(ec.message());
    return doc;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

class QwantImagesEngine final : public Adapter {
 public:
  explicit QwantImagesEngine(const EngineEnv& env)
      : Adapter("qwant_images", env.client, kClientFirst), base_(env.endpoints.qwant_api) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    url::Values params{
        {"count", std::to_string(kPageSize)},
        {"locale", qwantLocale(req.Language)},
        {"offset", std::to_string(pageOffset(req.Pageno, kPageSize))},
        {"q", req.Query},
        {"safesearch", std::to_string(req.Safesearch)},
    };
    const StatusRule rule{http::SuccessStatus::Any2xx, kErrorBodyLimit, kAnswerLimit, "qwant_images upstream error: "};
    auto get = newGet(base_ + "/v3/search/images?" + params.encode(), rule);
    get.header.set("User-Agent", userAgentCompatible());

    auto resp = co_await client().Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // Must come before the general status check: 403 is outside 2xx and would otherwise turn into
    // an error instead of a soft failure.
    if (resp->status == 403)
      co_return contracts::UnresponsiveResponse(req.Query, "qwant_images", "captcha_or_js_block");
    if (!statusAccepted(resp->status, rule)) co_return std::unexpected(statusError(resp->status, rule));
    // A cut answer is not the answer, even where its prefix would parse.
    if (resp->truncated)
      co_return std::unexpected(
          Error(fmt::format("qwant_images JSON parse error: answer longer than {} bytes", kAnswerLimit)));
    co_return parseQwantImages(resp->body, req.Query);
  }

 private:
  std::string base_;
};

}  // namespace

Result<contracts::SearchResponse> parseQwantImages(std::string_view body, const std::string& query) {
  auto doc = parseDocument(body);
  if (!doc) return Wrap(doc.error(), "qwant_images JSON parse error");
  // A bare null reads as an object without keys, so without a status.
  if (!doc->is_object() && !doc->is_null())
    return Fail(fmt::format("qwant_images JSON parse error: answer is not a JSON object"));
  const json::object* top = doc->is_object() ? &doc->get_object() : nullptr;
  if (!top || toString(top->if_contains("status")) != "success")
    return contracts::UnresponsiveResponse(query, "qwant_images", "api_error");

  auto out = contracts::EmptyResponse(query);
  const json::object* items = objectAt(objectAt(objectAt(top, "data"), "result"), "items");
  // The row pointers lead into `doc`, which therefore has to stay alive and unchanged until the
  // loop ends.
  for (const json::value* row : toSlice(items ? items->if_contains("mainline") : nullptr)) {
    if (!row->is_object()) continue;
    const json::object& r = row->get_object();
    if (toString(r.if_contains("type")) != "images") continue;
    for (const json::value* element : toSlice(r.if_contains("items"))) {
      if (!element->is_object()) continue;
      const json::object& img = element->get_object();
      std::string link = toString(img.if_contains("url"));
      std::string media = toString(img.if_contains("media"));
      if (link.empty() && media.empty()) continue;
      // Sizes count only as JSON texts; numbers give no size.
      std::string width = toString(img.if_contains("width"));
      std::string height = toString(img.if_contains("height"));
      std::string caption = toString(img.if_contains("source"));
      // Both halves are needed for a size: "1920", "1080" and "Flickr" give "1920 × 1080 —
      // Flickr", while a width alone leaves just the source.
      if (!width.empty() && !height.empty()) {
        caption = caption.empty() ? fmt::format("{} × {}", width, height)
                                  : fmt::format("{} × {} — {}", width, height, caption);
      }
      auto res = newResult("qwant_images", "images", "images");
      res.Title = toString(img.if_contains("title"));
      res.URL = link.empty() ? media : link;
      res.Thumbnail = media.empty() ? toString(img.if_contains("thumbnail")) : media;
      res.Content = std::move(caption);
      out.Results.push_back(std::move(res));
    }
  }
  return finishResponse(std::move(out));
}

std::shared_ptr<const Engine> NewQwantImagesEngine(const EngineEnv& env) {
  return std::make_shared<QwantImagesEngine>(env);
}

}  // namespace quarn::engines::adapters
