#include "internal/search/merge.h"

#include <algorithm>
#include <unordered_set>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"

namespace quarn::search {
namespace {

void unionStrings(contracts::List<std::string>& dest, const contracts::List<std::string>& src,
                  std::unordered_set<std::string>& seen) {
  for (const auto& s : src)
    if (seen.insert(s).second) dest.push_back(s);
}

}  // namespace

std::string resultDedupKey(const contracts::MainResult& row) {
  std::string key = text::ToLower(row.Engine);
  key += '|';
  key += text::ToLower(row.Title);
  key += '|';
  const std::string raw = row.URL.value_or(std::string());
  auto parsed = url::Parse(raw);
  if (parsed && !parsed->host().empty()) {
    key += parsed->host();
    key += parsed->path();
  } else {
    key += raw;
  }
  return key;
}

contracts::SearchResponse MergeResponses(const std::vector<contracts::SearchResponse>& responses) {
  // Every list is present, even when no response fills it.
  contracts::SearchResponse merged = contracts::EmptyResponse("");
  std::unordered_set<std::string> seenResults, seenAnswers, seenCorrections, seenSuggestions;
  for (const auto& resp : responses) {
    if (merged.Query.empty()) merged.Query = resp.Query;
    merged.NumberOfResults = std::max(merged.NumberOfResults, resp.NumberOfResults);
    for (const auto& row : resp.Results)
      if (seenResults.insert(resultDedupKey(row)).second) merged.Results.push_back(row);
    for (const auto& answer : resp.Answers) {
      std::string text;
      if (!json::AppendObject(text, answer, json::WriteOptions{.sort_keys = true})) {
        merged.Answers.push_back(answer);
        continue;
      }
      if (seenAnswers.insert(std::move(text)).second) merged.Answers.push_back(answer);
    }
    unionStrings(merged.Corrections, resp.Corrections, seenCorrections);
    unionStrings(merged.Suggestions, resp.Suggestions, seenSuggestions);
    for (const auto& box : resp.Infoboxes) merged.Infoboxes.push_back(box);
    for (const auto& pair : resp.UnresponsiveEngines) merged.UnresponsiveEngines.push_back(pair);
  }
  return merged;
}

}  // namespace quarn::search
