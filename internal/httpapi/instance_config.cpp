#include "internal/httpapi/instance_config.h"

#include <chrono>

#include "internal/search/planner.h"
#include "internal/platform/json/writer.h"

namespace quarn::httpapi {

const std::vector<EngineSupport>& engineSupport() {
  // What each engine reads from a search request besides the query.
  static const std::vector<EngineSupport> table = {
      //  name            paging language safe   time
      {"wikipedia", false, true, false, false},
      {"arxiv", true, false, false, false},
      {"crossref", true, false, false, false},
      {"braveapi", true, false, true, true},
      {"brave", true, false, false, false},
      {"qwant", true, true, true, false},
      {"duckduckgo", false, true, false, false},
      {"github", true, false, false, false},
      {"reddit", false, false, true, false},
      {"bing", true, false, false, false},
      {"google", true, true, true, false},
      {"youtube", true, true, false, false},
      {"bing_images", true, false, false, false},
      {"ddg_images", true, false, false, false},
      {"qwant_images", true, true, true, false},
  };
  return table;
}

Result<std::string> InstanceConfigJSON(const InstanceInfo& info) {
  std::string out;
  json::Writer w(out);
  auto strings = [&w](const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  };
  const double timeout = std::chrono::duration<double>(info.httpTimeout).count();

  w.BeginObject();
  w.Key("instance_name");
  w.String("quarn");
  w.Key("version");
  w.String(kVersion);
  w.Key("categories");
  strings(search::plannerCategories());
  w.Key("engines");
  w.BeginArray();
  for (const auto& e : engineSupport()) {
    const std::string name(e.name);
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("categories");
    strings(search::categoriesOfEngine(name));
    w.Key("enabled");
    w.Bool(info.localEngines.contains(name));
    w.Key("shortcut");
    w.String(name);
    w.Key("paging");
    w.Bool(e.paging);
    w.Key("language_support");
    w.Bool(e.language);
    w.Key("safesearch");
    w.Bool(e.safesearch);
    w.Key("time_range_support");
    w.Bool(e.timeRange);
    w.Key("timeout");
    if (auto ok = w.Double(timeout); !ok) return std::unexpected(ok.error());
    w.EndObject();
  }
  w.EndArray();
  w.Key("plugins");
  w.BeginArray();
  w.EndArray();
  w.Key("autocomplete");
  w.String(info.autocomplete);
  w.Key("safe_search");
  w.Int(0);
  w.Key("default_locale");
  w.String("");
  w.Key("default_theme");
  w.String("simple");
  w.Key("locales");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  out.push_back('\n');
  return out;
}

}  // namespace quarn::httpapi
