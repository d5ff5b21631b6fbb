/*
 * Searches images in two dependent steps and turns the JSON answer into rows. SearchQuery gets a
 * token through getVQD and extractVQD, puts it into the second request, and passes the body to
 * parseDDGImages, which reads plain DDGImage records before building rows from them. Failure is
 * handled differently by step: without a token the search still succeeds but names the engine as
 * unresponsive, while a bad status, a cut body or a wrong JSON kind is returned as an error. The
 * engine's methods are const and keep nothing between searches, so a token is fetched anew each
 * time.
 */
#include "internal/engines/adapters/ddg_images.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>
#include <limits>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace json = boost::json;

constexpr std::size_t kTokenPageLimit = 512u << 10;
// 2 MiB, or 2097152 bytes; this number also appears in the error for a longer answer.
constexpr std::size_t kAnswerLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 16384;
// Page 1 starts at offset 0, page 2 at 50 and page 3 at 100.
constexpr std::int64_t kPageSize = 50;

using quarn::json::fields::kindError;
using quarn::json::fields::readInt;
using quarn::json::fields::readString;

// One image as the answer gives it. A missing or null key leaves an empty text or a 0, which
// parseDDGImages takes as "not given".
struct DDGImage {
  std::string Title, URL, Thumbnail, Image, Source;
  std::int64_t Width = 0, Height = 0;
};

// Reads one image, stopping at the first key of the wrong kind. `path` is the image's place in the
// answer, so that an error can read "results[0].width: expected integer, got string".
Result<DDGImage> readImage(const json::object& obj, std::string_view path) {
  DDGImage img;
  struct Text {
    std::string_view key;
    std::string DDGImage::*field;
  };
  // Pairs each key with the member it fills, so one loop serves the five texts. The order decides
  // which key is reported when several are wrong.
  static constexpr std::array<Text, 5> kTexts = {{{"title", &DDGImage::Title},
                                                  {"url", &DDGImage::URL},
                                                  {"thumbnail", &DDGImage::Thumbnail},
                                                  {"image", &DDGImage::Image},
                                                  {"source", &DDGImage::Source}}};
  for (const auto& t : kTexts) {
    auto s = readString(obj, path, t.key);
    if (!s) return std::unexpected(s.error());
    img.*t.field = std::move(*s);
  }
  auto width = readInt(obj, path, "width");
  if (!width) return std::unexpected(width.error());
  img.Width = *width;
  auto height = readInt(obj, path, "height");
  if (!height) return std::unexpected(height.error());
  img.Height = *height;
  return img;
}

// Reads the whole list or fails: one malformed image discards those already read. A null document
// and a missing or null "results" count as an empty list.
Result<std::vector<DDGImage>> readImages(std::string_view body) {
  try {
    boost::system::error_code ec;
    // With `ec` given, bad syntax is reported through it, so it has to be checked before `doc` is
    // used. The catch below turns anything still thrown, such as a failed allocation, into an
    // ordinary error.
    json::value doc = json::parse(body, ec);
    if (ec) return Fail(ec.message());
    std::vector<DDGImage> out;
    if (doc.is_null()) return out;
    if (!doc.is_object()) return kindError("answer", "object", doc);
    const json::value* results = doc.get_object().if_contains("results");
    if (!results || results->is_null()) return out;
    if (!results->is_array()) return kindError("results", "array", *results);
    const json::array& list = results->get_array();
    out.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].is_null()) continue;  // an image without address
      // The index counts skipped nulls too, so the path names the image's true position in the
      // answer.
      std::string path = fmt::format("results[{}]", i);
      if (!list[i].is_object()) return kindError(path, "object", list[i]);
      auto img = readImage(list[i].get_object(), path);
      if (!img) return std::unexpected(img.error());
      out.push_back(std::move(*img));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

class DuckDuckGoImagesEngine final : public Adapter {
 public:
  explicit DuckDuckGoImagesEngine(const EngineEnv& env)
      : Adapter("ddg_images", env.client, kClientFirst), base_(env.endpoints.duckduckgo) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    // The trimmed text goes into both requests; responses carry req.Query as the caller wrote it.
    const std::string query(text::TrimSpace(req.Query));

    // Why the token could not be had (no page, no marker) is of no use to
    // the user; the pair says which step failed.
    auto vqd = co_await getVQD(ctx, query);
    if (!vqd) co_return contracts::UnresponsiveResponse(req.Query, "ddg_images", "vqd_fetch_failed");

    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kAnswerLimit, "ddg_images upstream error: "};
    // The token may hold characters with a meaning in a query, so it is escaped: 4-12/3+4 is sent
    // as 4-12%2F3%2B4. Left bare, its '+' would be read as a space.
    auto get = newGet(fmt::format("{}/i.js?q={}&kl=wt-wt&l=wt-wt&p=1&s={}&vqd={}", base_, url::QueryEscape(query),
                                  pageOffset(req.Pageno, kPageSize), url::QueryEscape(*vqd)),
                      rule);
    get.header.set("User-Agent", userAgentCompatible());
    get.header.set("Referer", base_ + "/");
    auto resp = co_await fetch(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // A cut answer is not the answer, even where its prefix would parse.
    if (resp->truncated)
      co_return std::unexpected(
          Error(fmt::format("ddg_images JSON parse error: answer longer than {} bytes", kAnswerLimit)));
    co_return parseDDGImages(resp->body, req.Query);
  }

 private:
  // The per-query token from the ordinary search page, read up to 512 KiB
  // whatever its status.
  boost::asio::awaitable<Result<std::string>> getVQD(const http::Context& ctx, const std::string& query) const {
    http::ClientRequest get;
    get.method = "GET";
    get.url = fmt::format("{}/?q={}", base_, url::QueryEscape(query));
    get.limitBody(kTokenPageLimit, kTokenPageLimit);
    get.header.set("User-Agent", userAgentCompatible());
    // Sent through the client directly, without a StatusRule, because a page with an error status
    // may still hold a token.
    auto resp = co_await client().Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    std::string token = extractVQD(resp->body);
    if (token.empty()) co_return std::unexpected(Error("vqd token not found in response"));
    co_return token;
  }

  std::string base_;
};

}  // namespace

std::string extractVQD(std::string_view page) {
  // Each marker is tried at its first occurrence alone: after an empty vqd='' the search moves on
  // to the double-quoted form, not to a later single-quoted one.
  for (std::string_view marker : {std::string_view("vqd='"), std::string_view("vqd=\"")}) {
    std::size_t at = page.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = page.substr(at + marker.size());
    // Without a closing quote find_first_of gives npos, which substr takes as "the rest of the
    // page".
    std::string_view token = rest.substr(0, rest.find_first_of("'\""));
    if (!token.empty()) return std::string(token);
  }
  return std::string();
}

Result<contracts::SearchResponse> parseDDGImages(std::string_view body, const std::string& query) {
  auto images = readImages(body);
  if (!images) return Wrap(images.error(), "ddg_images JSON parse error");
  auto out = contracts::EmptyResponse(query);
  for (const auto& img : *images) {
    if (img.URL.empty()) continue;
    auto row = newResult("ddg_images", "images", "images");
    row.Title = img.Title;
    row.URL = img.URL;
    row.Thumbnail = img.Image.empty() ? img.Thumbnail : img.Image;
    std::string content;
    // One positive side is not enough: 0 by 1080 gives no size at all.
    if (img.Width > 0 && img.Height > 0) content = fmt::format("{} × {}", img.Width, img.Height);
    // The dash is written between two parts only. A 1920 by 1080 image from "Bing" gives "1920 ×
    // 1080 — Bing", and without a size just "Bing".
    if (!img.Source.empty()) content = content.empty() ? img.Source : fmt::format("{} — {}", content, img.Source);
    row.Content = std::move(content);
    out.Results.push_back(std::move(row));
  }
  return finishResponse(std::move(out));
}

std::shared_ptr<const Engine> NewDuckDuckGoImagesEngine(const EngineEnv& env) {
  return std::make_shared<DuckDuckGoImagesEngine>(env);
}

}  // namespace quarn::engines::adapters
