#include "internal/search/fold.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/platform/text/text.h"
#include "internal/search/merge.h"

namespace quarn::search {
namespace {

// Sets `key` of a row's stored object, which alone is written for a row
// read from JSON.
void setMember(json::Object& object, std::string_view key, json::Value value) {
  if (json::Value* existing = json::Find(object, key)) {
    *existing = std::move(value);
    return;
  }
  object.push_back(json::Member{std::string(key), std::move(value)});
}

struct Group {
  contracts::MainResult row;
  std::vector<std::string> engineKeys;  // lower-cased, for the "already holds" check
};

void finish(Group& g) {
  auto& row = g.row;
  double sum = 0;
  for (std::int64_t p : row.Positions) sum += 1.0 / static_cast<double>(p);
  row.Score = static_cast<double>(row.Positions.size()) * sum;
  if (!row.raw) return;
  json::Array engines, positions;
  for (const auto& e : row.Engines) engines.emplace_back(e);
  for (std::int64_t p : row.Positions) positions.push_back(json::Value::Number(p));
  setMember(*row.raw, "engines", json::Value(std::move(engines)));
  setMember(*row.raw, "positions", json::Value(std::move(positions)));
  if (auto score = json::Value::FromDouble(row.Score)) setMember(*row.raw, "score", std::move(*score));
}

}  // namespace

void FoldDuplicates(contracts::SearchResponse& merged) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> byLink;
  std::unordered_map<std::string, std::int64_t> perEngine;
  for (auto& row : merged.Results) {
    std::string engine = text::ToLower(row.Engine);
    const std::int64_t position = ++perEngine[engine];
    const bool hasLink = row.URL && !row.URL->empty();
    const std::string link = hasLink ? resultURLKey(row) : std::string();
    if (hasLink) {
      if (auto it = byLink.find(link); it != byLink.end()) {
        Group& g = groups[it->second];
        if (std::find(g.engineKeys.begin(), g.engineKeys.end(), engine) == g.engineKeys.end()) {
          g.row.Engines.push_back(row.Engine);
          g.row.Positions.push_back(position);
          g.engineKeys.push_back(std::move(engine));
          continue;
        }
      }
    }
    Group g{std::move(row), {engine}};
    g.row.Engines = contracts::List<std::string>{g.row.Engine};
    g.row.Positions = contracts::List<std::int64_t>{position};
    if (hasLink) byLink.try_emplace(link, groups.size());
    groups.push_back(std::move(g));
  }
  for (auto& g : groups) finish(g);
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.row.Score > b.row.Score; });
  merged.Results.reset();
  merged.Results.set_present();
  for (auto& g : groups) merged.Results.push_back(std::move(g.row));
}

}  // namespace quarn::search
