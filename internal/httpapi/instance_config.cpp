/*
 * Builds the instance description in one pass through a streaming JSON writer, so the order of the
 * calls is the order of the keys in the answer. Facts about each engine come from the engine
 * table, categories from the planner, and the enabled flag and timeout from the caller's info.
 */
#include "internal/httpapi/instance_config.h"

#include <chrono>

#include "internal/engines/table.h"
#include "internal/search/planner.h"
#include "internal/platform/json/writer.h"

namespace quarn::httpapi {

Result<std::string> InstanceConfigJSON(const InstanceInfo& info) {
  std::string out;
  json::Writer w(out);
  auto strings = [&w](const std::vector<std::string>& list) {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  };
  // Fractional seconds, so 2500 ms is written as 2.5. The one value serves every engine.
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
  for (const auto& e : engines::kEngines) {
    // The local set is keyed by std::string and its lookup needs that exact type.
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
    w.Bool(e.support.paging);
    w.Key("language_support");
    w.Bool(e.support.language);
    w.Key("safesearch");
    w.Bool(e.support.safesearch);
    w.Key("time_range_support");
    w.Bool(e.support.timeRange);
    w.Key("timeout");
    // A number the writer refuses ends the call, and the partly written text is dropped.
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
