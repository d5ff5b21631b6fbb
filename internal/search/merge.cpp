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

std::string resultURLKey(const contracts::MainResult& row) {
  const std::string raw = row.URL.value_or(std::string());
  auto parsed = url::Parse(raw);
  if (parsed && !parsed->host().empty()) return parsed->host() + parsed->path();
  return raw;
}

std::string resultDedupKey(const contracts::MainResult& row) {
  std::string key = text::ToLower(row.Engine);
  key += '|';
  key += text::ToLower(row.Title);
  key += '|';
  key += resultURLKey(row);
  return key;
}

std::size_t Merger::Add(const contracts::SearchResponse& resp) { return Add(contracts::SearchResponse(resp)); }

std::size_t Merger::Add(contracts::SearchResponse&& resp) {
  if (merged_.Query.empty()) merged_.Query = resp.Query;
  merged_.NumberOfResults = std::max(merged_.NumberOfResults, resp.NumberOfResults);
  std::size_t added = 0;
  for (auto& row : resp.Results) {
    if (seenResults_.insert(resultDedupKey(row)).second) {
      merged_.Results.push_back(std::move(row));
      ++added;
    }
  }
  for (auto& answer : resp.Answers) {
    std::string text;
    if (!json::AppendObject(text, answer, json::WriteOptions{.sort_keys = true})) {
      merged_.Answers.push_back(std::move(answer));
      continue;
    }
    if (seenAnswers_.insert(std::move(text)).second) merged_.Answers.push_back(std::move(answer));
  }
  unionStrings(merged_.Corrections, resp.Corrections, seenCorrections_);
  unionStrings(merged_.Suggestions, resp.Suggestions, seenSuggestions_);
  for (auto& box : resp.Infoboxes) merged_.Infoboxes.push_back(std::move(box));
  for (auto& pair : resp.UnresponsiveEngines) merged_.UnresponsiveEngines.push_back(std::move(pair));
  return added;
}

contracts::SearchResponse MergeResponses(std::vector<contracts::SearchResponse> responses) {
  Merger m;
  for (auto& resp : responses) m.Add(std::move(resp));
  return std::move(m).Result();
}

}  // namespace quarn::search
