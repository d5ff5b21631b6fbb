/*
 * Builds a locale string from a language tag and reads optional JSON values without throwing on a
 * missing or mistyped one. The factory ignores its environment and returns a placeholder.
 */
#include "internal/engines/qwant.h"

#include <algorithm>

#include "internal/engines/engine_factories.h"
#include "internal/engines/placeholder_engine.h"
#include "internal/platform/text/text.h"

namespace quarn::engines {

// Lower-cases the part before the first separator and upper-cases ASCII letters after it: "de-at"
// gives "de_AT". A missing or blank region becomes US, so "fr" and "fr-" both give "fr_US".
std::string qwantLocale(std::string_view language) {
  std::string_view lang = text::TrimSpace(language);
  if (lang.empty() || lang == "auto") return "en_US";
  std::string code(lang);
  std::replace(code.begin(), code.end(), '-', '_');
  std::string_view whole = code;
  std::size_t cut = whole.find('_');
  std::string base = text::ToLower(whole.substr(0, cut));
  std::string region = "US";
  if (cut != std::string_view::npos) {
    std::string_view rest = text::TrimSpace(whole.substr(cut + 1));
    if (!rest.empty()) {
      region.assign(rest);
      for (char& c : region) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    }
  }
  return base + "_" + region;
}

std::string toString(const boost::json::value* v) {
  if (!v || !v->is_string()) return std::string();
  return std::string(v->get_string());
}

std::string toString(const boost::json::value& v) { return toString(&v); }

// The pointers refer into `v` and own nothing, so `v` must outlive them unchanged. Null and
// scalars give an empty list.
std::vector<const boost::json::value*> toSlice(const boost::json::value* v) {
  std::vector<const boost::json::value*> out;
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) out.push_back(&e);
  } else if (v->is_object()) {
    // A lone object counts as a list of one.
    out.push_back(v);
  }
  return out;
}

std::vector<const boost::json::value*> toSlice(const boost::json::value& v) { return toSlice(&v); }

std::shared_ptr<const Engine> NewQwantEngine(const EngineEnv&) { return std::make_shared<PlaceholderEngine>("qwant"); }

}  // namespace quarn::engines
