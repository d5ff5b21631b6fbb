/*
 * Searches for videos through the YouTube Data API and turns the answer into rows. SearchQuery
 * settles the API key, builds the address, fetches the body, reads it into a plain structure and,
 * unless that carries an error code, makes one row for each item with a video id. The reader also
 * checks the kinds of several members it does not keep, so one wrong value there fails the whole
 * answer. Errors travel back as results, each step returning the first one it meets.
 */
#include "internal/engines/adapters/youtube.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <limits>

#include "internal/platform/dates/dates.h"
#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace json = boost::json;

// A search answer holds at most 20 items, a few kilobytes each; anything
// near this size is not an answer of the API.
constexpr std::size_t kAnswerLimit = 2u << 20;
constexpr std::size_t kErrorBodyLimit = 4096;
// Counts bytes of the description alone: the "..." and the date come on top.
constexpr std::size_t kDescriptionBytes = 300;

using quarn::json::fields::joinPath;
using quarn::json::fields::kindError;
using quarn::json::fields::readArray;
using quarn::json::fields::readInt;
using quarn::json::fields::readObject;
using quarn::json::fields::readString;

// Checks that every listed key of `obj` holds a string (or nothing).
Result<void> checkStrings(const json::object& obj, std::string_view path,
                          std::initializer_list<std::string_view> keys) {
  // The values are dropped; only their kinds matter. This serves keys that the engine never shows
  // but that must still be well formed.
  for (auto key : keys) {
    auto s = readString(obj, path, key);
    if (!s) return std::unexpected(s.error());
  }
  return {};
}

// A size that is absent gives an empty address, not an error, so the caller can fall back to
// another size.
Result<std::string> thumbnailURL(const json::object& thumbnails, std::string_view path, std::string_view size) {
  auto thumb = readObject(thumbnails, path, size);
  if (!thumb) return std::unexpected(thumb.error());
  if (!*thumb) return std::string();
  return readString(**thumb, joinPath(path, size), "url");
}

// `path` names the item in error messages, for example "items[3]", and grows with each level read.
// Reading stops at the first value of a wrong kind, so the order of the steps decides which error
// is reported.
Result<YouTubeSearchItem> readItem(const json::object& obj, const std::string& path) {
  YouTubeSearchItem item;
  auto id = readObject(obj, path, "id");
  if (!id) return std::unexpected(id.error());
  if (*id) {
    auto video = readString(**id, joinPath(path, "id"), "videoId");
    if (!video) return std::unexpected(video.error());
    item.VideoID = std::move(*video);
  }
  auto snippet = readObject(obj, path, "snippet");
  if (!snippet) return std::unexpected(snippet.error());
  // Without a snippet the item keeps just its id; if it has one it still becomes a row, with an
  // empty title and text.
  if (!*snippet) return item;
  const json::object& sn = **snippet;
  std::string sp = joinPath(path, "snippet");
  if (auto ok = checkStrings(sn, sp, {"channelId", "channelTitle"}); !ok) return std::unexpected(ok.error());
  auto published = readString(sn, sp, "publishedAt");
  if (!published) return std::unexpected(published.error());
  item.PublishedAt = std::move(*published);
  auto title = readString(sn, sp, "title");
  if (!title) return std::unexpected(title.error());
  item.Title = std::move(*title);
  auto description = readString(sn, sp, "description");
  if (!description) return std::unexpected(description.error());
  item.Description = std::move(*description);

  auto thumbnails = readObject(sn, sp, "thumbnails");
  if (!thumbnails) return std::unexpected(thumbnails.error());
  if (*thumbnails) {
    std::string tp = joinPath(sp, "thumbnails");
    // Read for its checks alone: the item has no field for this size, so the address is not kept.
    auto small = thumbnailURL(**thumbnails, tp, "default");
    if (!small) return std::unexpected(small.error());
    auto medium = thumbnailURL(**thumbnails, tp, "medium");
    if (!medium) return std::unexpected(medium.error());
    item.ThumbMedium = std::move(*medium);
    auto high = thumbnailURL(**thumbnails, tp, "high");
    if (!high) return std::unexpected(high.error());
    item.ThumbHigh = std::move(*high);
  }
  // The id inside "resourceId" is only checked. The video link rests on "id" -> "videoId" alone.
  auto resource = readObject(sn, sp, "resourceId");
  if (!resource) return std::unexpected(resource.error());
  if (*resource) {
    if (auto ok = checkStrings(**resource, joinPath(sp, "resourceId"), {"videoId"}); !ok)
      return std::unexpected(ok.error());
  }
  return item;
}

// Walks the top-level members in a fixed order, items first and "error" last. A wrong kind in any
// member read here discards the items already collected.
Result<YouTubeSearchResponse> readAnswer(const json::object& top) {
  YouTubeSearchResponse out;
  auto items = readArray(top, "", "items");
  if (!items) return std::unexpected(items.error());
  if (*items) {
    out.Items.reserve((*items)->size());
    // The index is the position in the answer, with null entries counted, so for [null, 5] the
    // error names items[1].
    for (std::size_t i = 0; i < (*items)->size(); ++i) {
      const json::value& v = (**items)[i];
      std::string path = fmt::format("items[{}]", i);
      if (v.is_null()) continue;  // reads as an item without a video id
      if (!v.is_object()) return kindError(path, "object", v);
      auto item = readItem(v.get_object(), path);
      if (!item) return std::unexpected(item.error());
      out.Items.push_back(std::move(*item));
    }
  }
  auto page = readObject(top, "", "pageInfo");
  if (!page) return std::unexpected(page.error());
  if (*page) {
    // Neither count is kept; a value that is no integer still fails the answer.
    for (auto key : {"totalResults", "resultsPerPage"}) {
      auto n = readInt(**page, "pageInfo", key);
      if (!n) return std::unexpected(n.error());
    }
  }
  if (auto ok = checkStrings(top, "", {"nextPageToken"}); !ok) return std::unexpected(ok.error());

  auto err = readObject(top, "", "error");
  if (!err) return std::unexpected(err.error());
  if (*err) {
    const json::object& e = **err;
    auto code = readInt(e, "error", "code");
    if (!code) return std::unexpected(code.error());
    if (auto ok = checkStrings(e, "error", {"message"}); !ok) return std::unexpected(ok.error());
    auto details = readArray(e, "error", "errors");
    if (!details) return std::unexpected(details.error());
    if (*details) {
      for (std::size_t i = 0; i < (*details)->size(); ++i) {
        const json::value& d = (**details)[i];
        std::string path = fmt::format("error.errors[{}]", i);
        if (d.is_null()) continue;
        if (!d.is_object()) return kindError(path, "object", d);
        if (auto ok = checkStrings(d.get_object(), path, {"domain", "reason", "message"}); !ok)
          return std::unexpected(ok.error());
      }
    }
    // Set whenever an error object is there, even with code 0, so callers must test for presence
    // and not for a nonzero value.
    out.ErrorCode = *code;
  }
  return out;
}

class YouTubeEngine final : public Adapter {
 public:
  explicit YouTubeEngine(const EngineEnv& env)
      : Adapter("youtube", env.client),
        apiKey_(env.youtubeAPIKey),
        baseURL_(env.endpoints.youtube_api),
        siteOrigin_(env.endpoints.youtube) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    // The environment is read per search so a key exported after start-up
    // is picked up; without any key the API's refusal tells the user.
    std::string key = apiKey_;
    // The configured key wins; the environment is asked only when it is empty. getenv returns null
    // for an unset variable, hence the test before the copy, and copying at once means the string
    // does not depend on the environment staying unchanged.
    if (key.empty()) {
      if (const char* env = std::getenv("YOUTUBE_API_KEY")) key = env;
    }
    // Only 200 counts as success here, so another 2xx status is an error. The rule is a local of
    // the coroutine and therefore outlives the wait below.
    const StatusRule rule{http::SuccessStatus::Only200, kErrorBodyLimit, kAnswerLimit, "youtube api error: "};
    auto get = newGet(youtubeSearchURL(baseURL_, key, req.Query, req.Pageno, req.Language), rule);
    auto resp = co_await fetchWhole(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());

    auto answer = parseYouTubeSearch(resp->body);
    if (!answer) co_return std::unexpected(answer.error());
    // Checked before rows are built, so an answer holding both items and an error fails. An error
    // object without a code is reported as "code 0".
    if (answer->ErrorCode)
      co_return std::unexpected(Error(fmt::format("youtube api error: code {}", *answer->ErrorCode)));

    auto out = contracts::EmptyResponse(req.Query);
    out.Results = youtubeResults(*answer, siteOrigin_);
    co_return finishResponse(std::move(out));
  }

 private:
  std::string apiKey_;
  std::string baseURL_;
  std::string siteOrigin_;
};

}  // namespace

std::string youtubeSearchURL(std::string_view baseURL, std::string_view key, std::string_view query,
                             std::int64_t pageno, std::string_view language) {
  // Page numbers of 1 and below, negative ones included, count as the first page and ask for 10
  // items; 2 and above ask for 20.
  url::Values params{
      {"key", std::string(key)}, {"maxResults", pageno <= 1 ? "10" : "20"},
      {"part", "snippet"},       {"q", std::string(query)},
      {"type", "video"},
  };
  std::string out = fmt::format("{}/youtube/v3/search?{}", baseURL, params.encode());
  if (!language.empty() && language != "auto") {
    // Request parsing leaves only letters here, which escaping keeps as
    // they are; the escape only guards against a caller that skipped it.
    out += "&relevanceLanguage=";
    // "pt-BR" gives "pt"; with no '-' in it, find returns npos and the whole code is kept.
    out += url::QueryEscape(text::ToLower(language.substr(0, language.find('-'))));
  }
  return out;
}

// Syntax errors come back through the error code. The try block covers what can still be thrown,
// such as a failed allocation, so callers have just the result to check.
Result<YouTubeSearchResponse> parseYouTubeSearch(std::string_view body) {
  try {
    boost::system::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec) return Fail(ec.message());
    // A bare null reads as an answer without items or error, which leads to an empty result list.
    if (doc.is_null()) return YouTubeSearchResponse{};
    if (!doc.is_object()) return kindError("answer", "object", doc);
    return readAnswer(doc.get_object());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The date parts are used as written, with no shift to another time zone:
// "2024-03-05T23:30:00-08:00" has month 3, index 2 in the table, and gives "Mar 5, 2024".
std::string youtubePublished(std::string_view publishedAt) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto date = dates::parseRfc3339(publishedAt, dates::FractionMark::Dot);
  if (!date) return std::string();
  return fmt::format("{} {}, {:04}", kMonths[date->month - 1], date->day, date->year);
}

std::string youtubeContent(std::string_view description, std::string_view published) {
  std::string content;
  // A description of exactly 300 bytes is kept whole, without "...".
  if (description.size() > kDescriptionBytes) {
    // Cut at the last character boundary within the byte budget so the
    // line stays valid UTF-8; an invalid byte counts as a character.
    std::size_t cut = 0;
    // Steps over whole characters and stops before the one that would pass the limit. With 299
    // ASCII bytes followed by a three-byte character, 299 + 3 is over 300, so the cut stays at
    // 299. Since the text is longer than the limit, the loop ends by the break.
    while (cut < description.size()) {
      std::size_t len = 1;
      text::DecodeRune(description, cut, len);
      if (cut + len > kDescriptionBytes) break;
      cut += len;
    }
    content.assign(description.substr(0, cut));
    content += "...";
  } else {
    content.assign(description);
  }
  // The date is put in front after the cut, so it takes nothing from the description's 300 bytes.
  if (published.empty()) return content;
  return fmt::format("Published {} · {}", published, content);
}

// Rows keep the order of the answer, and as they all get score 1, that order is the only ranking
// they carry.
std::vector<contracts::MainResult> youtubeResults(const YouTubeSearchResponse& answer, std::string_view siteOrigin) {
  std::vector<contracts::MainResult> rows;
  for (const auto& item : answer.Items) {
    if (item.VideoID.empty()) continue;
    auto row = newResult("youtube", "videos", "videos.html");
    row.Title = item.Title;
    row.URL = fmt::format("{}/watch?v={}", siteOrigin, item.VideoID);
    row.Content = youtubeContent(item.Description, youtubePublished(item.PublishedAt));
    // Prefers the larger picture; if neither address was given, the thumbnail stays empty.
    row.Thumbnail = item.ThumbHigh.empty() ? item.ThumbMedium : item.ThumbHigh;
    row.Score = 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const Engine> NewYouTubeEngine(const EngineEnv& env) { return std::make_shared<YouTubeEngine>(env); }

}  // namespace quarn::engines::adapters
