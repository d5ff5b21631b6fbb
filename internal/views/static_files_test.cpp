/*
 * Checks the embedded assets as text: which paths StaticFS() lists, and whether the icon,
 * stylesheet and settings script hold the exact strings expected of them. file() fetches one asset
 * by path, and tokens() reads the custom properties out of a stylesheet rule so that both themes
 * can be compared value by value. Nothing is parsed as real CSS or JavaScript, so a change of
 * spacing alone can fail a test.
 */
#include "internal/views/static_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quarn::views {
namespace {

// The returned view stays good after the temporary list is gone, because it points at the embedded
// bytes, not into the list. An unknown path records a failure and yields an empty view, so the
// calling test goes on.
std::string_view file(const std::string& path) {
  for (const auto& [p, data] : StaticFS()) {
    if (p == path) return data;
  }
  ADD_FAILURE() << "no " << path;
  return {};
}

TEST(StaticFS, ListsTheAssets) {
  std::vector<std::string> paths;
  for (const auto& [path, data] : StaticFS()) {
    paths.push_back(path);
    EXPECT_FALSE(data.empty()) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"static/css/quarn.css", "static/css/stats.css", "static/img/favicon.svg",
                                             "static/js/autocomplete.js", "static/js/settings.js"}));
}

TEST(StaticFS, Favicon) {
  std::string_view svg = file("static/img/favicon.svg");
  for (const char* part :
       {"viewBox=\"0 0 24 24\"", "fill=\"none\"", "stroke=\"currentColor\"", "stroke-width=\"2\"",
        "stroke-linecap=\"round\"", "stroke-linejoin=\"round\"", "<circle cx=\"11\" cy=\"11\" r=\"8\"/>",
        "<line x1=\"21\" y1=\"21\" x2=\"16.65\" y2=\"16.65\"/>"}) {
    EXPECT_NE(svg.find(part), std::string_view::npos) << part;
  }
}

// The custom properties declared in the first rule whose selector is
// `selector`, with their values as written.
std::map<std::string, std::string> tokens(std::string_view css, std::string_view selector) {
  std::map<std::string, std::string> out;
  // The leading newline and the " {" tie the match to a whole selector at the start of a line, so
  // ":root" does not pick up :root[data-theme="dark"].
  std::string head = std::string("\n") + std::string(selector) + " {";
  std::size_t start = css.find(head);
  if (start == std::string_view::npos) return out;
  std::size_t end = css.find('}', start);
  std::string_view block = css.substr(start + head.size(), end - start - head.size());
  // For "--bg: #ffffff;" the name runs up to the colon and the value up to the semicolon, less its
  // leading spaces, giving --bg and #ffffff. Going on from the semicolon keeps a "--" inside a
  // value from being read as a name.
  for (std::size_t at = block.find("--"); at != std::string_view::npos; at = block.find("--", at + 1)) {
    std::size_t colon = block.find(':', at);
    std::size_t semi = block.find(';', colon);
    std::string name(block.substr(at, colon - at));
    std::string value(block.substr(colon + 1, semi - colon - 1));
    value.erase(0, value.find_first_not_of(' '));
    out[name] = value;
    at = semi;
  }
  return out;
}

TEST(StaticFS, StylesheetTokens) {
  std::string_view css = file("static/css/quarn.css");
  auto light = tokens(css, ":root");
  auto dark = tokens(css, ":root[data-theme=\"dark\"]");
  struct Token {
    const char* name;
    const char* light;
    const char* dark;
  };
  const Token themed[] = {
      {"--bg", "#ffffff", "#0f0f0f"},
      {"--bg-secondary", "#f8f9fa", "#1a1a1a"},
      {"--bg-tertiary", "#f1f3f5", "#242424"},
      {"--border", "#e9ecef", "#2e2e2e"},
      {"--border-focus", "#cad1d8", "#404040"},
      {"--text-primary", "#1a1a1a", "#e8eaed"},
      {"--text-secondary", "#5c6370", "#9aa0a6"},
      {"--text-muted", "#8b929e", "#6b7280"},
      {"--accent", "#0d9488", "#14b8a6"},
      {"--accent-hover", "#0f766e", "#2dd4bf"},
      {"--accent-soft", "#f0fdfa", "#134e4a"},
      {"--shadow-sm", "0 1px 3px rgba(0, 0, 0, 0.06)", "0 1px 3px rgba(0, 0, 0, 0.3)"},
      {"--shadow-md", "0 4px 12px rgba(0, 0, 0, 0.08)", "0 4px 12px rgba(0, 0, 0, 0.4)"},
  };
  for (const auto& t : themed) {
    // A token missing from the map reads as an empty string here, so it shows up as a mismatch.
    EXPECT_EQ(light[t.name], t.light) << t.name;
    EXPECT_EQ(dark[t.name], t.dark) << t.name;
  }
  const std::pair<const char*, const char*> fixed[] = {
      {"--radius-sm", "8px"},
      {"--radius-md", "12px"},
      {"--radius-lg", "16px"},
      {"--radius-full", "9999px"},
      {"--font", "-apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, sans-serif"},
      {"--font-mono", "\"IBM Plex Mono\", ui-monospace, monospace"},
  };
  for (const auto& [name, value] : fixed) {
    EXPECT_EQ(light[name], value) << name;
    // A dark value would override the shared one, so the name must be absent; count() looks
    // without inserting it.
    EXPECT_EQ(dark.count(name), 0u) << name << " belongs to both themes";
  }
}

// These elements keep the browser's own look: no rule may name them.
TEST(StaticFS, StylesheetLeavesDefaultLookClassesAlone) {
  std::string_view css = file("static/css/quarn.css");
  for (const char* selector : {".dialog-error", ".image-error", ".image-placeholder"}) {
    EXPECT_EQ(css.find(selector), std::string_view::npos) << selector;
  }
}

TEST(StaticFS, SettingsScriptConstants) {
  std::string_view js = file("static/js/settings.js");
  // The engine list must match down to its line break and indent.
  for (const char* part : {"var STORAGE_KEY = \"quarn_prefs\";",
                           "\"wikipedia\", \"arxiv\", \"crossref\", \"braveapi\", \"qwant\",\n    \"duckduckgo\", "
                           "\"github\", \"reddit\", \"bing\"",
                           "theme: \"system\"", "safeSearch: \"moderate\"", "format: \"html\""}) {
    EXPECT_NE(js.find(part), std::string_view::npos) << part;
  }
}

}  // namespace
}  // namespace quarn::views
