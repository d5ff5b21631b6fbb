/*
 * Turns a merged search response and the request's raw parameters into the model the page
 * templates read. FromResponse copies counts and lists, sends each result through ResultViewOf,
 * pulls text out of the JSON answers and infoboxes, and works out paging from the page number.
 * Tabs, icons and filter choices come from tables built on first use and copied into each model.
 * Nothing here reports an error: a missing or wrongly typed text reads as empty, and an answer or
 * infobox left without text is dropped.
 */
#include "internal/views/page_data.h"

#include <algorithm>
#include <limits>

#include "internal/util/url_safety.h"
#include "internal/views/char_refs.h"

namespace quarn::views {
namespace {

const std::vector<std::string>& categories() {
  static const std::vector<std::string> v{"all", "news", "images", "videos", "maps"};
  return v;
}

const std::vector<std::string>& disabledCategories() {
  static const std::vector<std::string> v{"shopping", "music", "weather"};
  return v;
}

// Covers enabled and disabled categories alike, 5 + 3 = 8 entries, so a category added to either
// list needs its icon here.
const std::map<std::string, std::string>& categoryIcons() {
  static const std::map<std::string, std::string> m{
      {"all", "\U0001F310"},    {"news", "\U0001F4F0"},          {"images", "\U0001F5BC\uFE0F"},
      {"videos", "\U0001F3AC"}, {"maps", "\U0001F5FA\uFE0F"},    {"shopping", "\U0001F6D2"},
      {"music", "\U0001F3B5"},  {"weather", "\U0001F324\uFE0F"},
  };
  return m;
}

const std::vector<FilterOption>& timeFilters() {
  static const std::vector<FilterOption> v{
      {"Any time", ""},   {"Past hour", "h"},  {"Past 24 hours", "d"},
      {"Past week", "w"}, {"Past month", "m"}, {"Past year", "y"},
  };
  return v;
}

const std::vector<FilterOption>& typeFilters() {
  static const std::vector<FilterOption> v{
      {"All results", ""}, {"News", "news"}, {"Videos", "video"}, {"Images", "image"}};
  return v;
}

// The text under `key` of a JSON object, or "" when missing or not a text.
std::string textOf(const json::Object& object, std::string_view key) {
  const json::Value* v = json::Find(object, key);
  if (v == nullptr) return {};
  const std::string* s = v->if_string();
  return s ? *s : std::string();
}

constexpr std::int64_t kMaxPage = std::numeric_limits<std::int64_t>::max();

// Ten buttons: 1-10 up to page 5, then the current page fifth (the last
// ten numbers that exist for a page number near the integer limit).
std::vector<PageNumber> pageButtons(std::int64_t pageno) {
  // Page 50 gives 46 to 55. The cap matters only for the last five page numbers: at the limit
  // itself first is kMaxPage - 9, so first + 9 lands on kMaxPage instead of overflowing.
  std::int64_t first = std::min(pageno <= 5 ? 1 : pageno - 4, kMaxPage - 9);
  std::vector<PageNumber> buttons;
  buttons.reserve(10);
  for (std::int64_t i = 0; i < 10; ++i) buttons.push_back({first + i, first + i == pageno});
  return buttons;
}

}  // namespace

ResultView ResultViewOf(const contracts::MainResult& r) {
  ResultView v;
  // Copies only the base part, so the raw Title and Content stay next to their decoded versions.
  static_cast<contracts::MainResult&>(v) = r;
  v.TemplateName = (r.Template == "videos" || r.Template == "videos.html") ? "video_item" : "result_item";
  // An absent link stays absent; a refused one stays present but empty.
  if (v.URL) v.URL = util::SanitizeResultURL(*v.URL);
  v.Thumbnail = util::SanitizeResultURL(v.Thumbnail);
  v.SafeTitle = DecodeCharRefs(r.Title);
  v.SafeContent = DecodeCharRefs(r.Content);
  return v;
}

PageData FromResponse(const contracts::SearchResponse& response, std::string_view query, std::int64_t pageno,
                      std::string_view category, std::string_view activeTime, std::string_view activeType) {
  PageData p;
  p.ActiveCategory = category.empty() ? "all" : std::string(category);
  // Exact match: "Images" is kept as the active category but is not an image search.
  p.IsImageSearch = p.ActiveCategory == "images";
  p.ActiveTime = activeTime;
  p.ActiveType = activeType;

  p.Query = query;
  p.Pageno = pageno;
  p.NumberOfResults = response.NumberOfResults;
  p.UnresponsiveEngines = response.UnresponsiveEngines.items();
  p.Corrections = response.Corrections.items();
  p.Suggestions = response.Suggestions.items();

  p.Categories = categories();
  p.DisabledCategories = disabledCategories();
  p.CategoryIcons = categoryIcons();
  p.TimeFilters = timeFilters();
  p.TypeFilters = typeFilters();

  p.Results.reserve(response.Results.size());
  for (const auto& r : response.Results) p.Results.push_back(ResultViewOf(r));

  for (const auto& answer : response.Answers) {
    std::string text = textOf(answer, "answer");
    if (!text.empty()) p.Answers.push_back(std::move(text));
  }

  for (const auto& box : response.Infoboxes) {
    InfoboxView v{textOf(box, "title"), textOf(box, "infobox"), util::SanitizeResultURL(textOf(box, "img_src"))};
    // An image alone does not keep a box; a title or content does.
    if (!v.Title.empty() || !v.Content.empty()) p.Infoboxes.push_back(std::move(v));
  }

  p.PrevPage = std::max<std::int64_t>(pageno - 1, 1);
  // Stays on the last page number, since adding 1 there would overflow.
  p.NextPage = pageno < kMaxPage ? pageno + 1 : pageno;
  p.HasNext = !response.Results.empty();
  p.PageNumbers = pageButtons(pageno);
  return p;
}

}  // namespace quarn::views
