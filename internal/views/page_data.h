// The page model: what every page template is given, and FromResponse,
// which builds it from a merged SearchResponse. Result links, thumbnails and
// infobox images pass the result-URL safety rule on the way in, and titles
// and snippets get their character references decoded into SafeTitle and
// SafeContent (shown as text by the templates, never as markup).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/contracts/search_response.h"

namespace quarn::views {

// A result row with the fields its page template needs. Its JSON form is
// the MainResult's alone: the three view fields are never written.
struct ResultView : contracts::MainResult {
  std::string TemplateName;  // "video_item" or "result_item"
  std::string SafeTitle;     // Title with character references decoded
  std::string SafeContent;   // Content with character references decoded
};

struct InfoboxView {
  std::string Title;
  std::string Content;
  std::string ImgSrc;
};

struct FilterOption {
  std::string Label;
  std::string Value;
};

struct PageNumber {
  std::int64_t Num = 0;
  bool IsCurrent = false;
};

struct PageData {
  std::string SourceURL;  // empty hides the footer's source link
  std::string Query;
  std::int64_t Pageno = 0;  // 0 on pages without results
  std::int64_t PrevPage = 0;
  std::int64_t NextPage = 0;
  bool HasNext = false;
  std::int64_t NumberOfResults = 0;
  std::vector<ResultView> Results;
  std::vector<std::string> Answers;
  std::vector<std::string> Corrections;
  std::vector<std::string> Suggestions;
  std::vector<InfoboxView> Infoboxes;
  std::vector<std::pair<std::string, std::string>> UnresponsiveEngines;
  std::vector<PageNumber> PageNumbers;
  bool ShowHeader = false;  // true for full pages, false for the fragment
  bool IsImageSearch = false;
  std::vector<std::string> Categories;
  std::map<std::string, std::string> CategoryIcons;
  std::vector<std::string> DisabledCategories;
  std::string ActiveCategory;
  std::vector<FilterOption> TimeFilters;
  std::vector<FilterOption> TypeFilters;
  std::string ActiveTime;  // raw `time` parameter
  std::string ActiveType;  // raw `type` parameter
};

// One result row as the page shows it: the link and thumbnail through the
// result-URL safety rule, character references decoded into SafeTitle and
// SafeContent, the item template chosen.
[[nodiscard]] ResultView ResultViewOf(const contracts::MainResult& row);

// Builds the model of a results page for `pageno` (1 or more). Leaves
// SourceURL empty and ShowHeader false for the caller and the renderer.
[[nodiscard]] PageData FromResponse(const contracts::SearchResponse& response, std::string_view query,
                                    std::int64_t pageno, std::string_view category, std::string_view activeTime,
                                    std::string_view activeType);

}  // namespace quarn::views
