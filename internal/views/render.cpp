#include "internal/views/render.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/url/values.h"
#include "internal/search/xml_escape.h"
#include "internal/views/embedded_files.h"

namespace quarn::views {
namespace {

using ctemplate::TemplateDictionary;

constexpr std::string_view kTemplatesDir = "templates/";
constexpr std::string_view kHTMLContentType = "text/html; charset=utf-8";

// A template set names the entry template and the page's "content"
// template that the entry includes (none for the fragment). All files live
// in one compiled cache; a set only decides which of them a page uses.
struct TemplateSet {
  const char* entry;
  const char* content;
};
constexpr TemplateSet tmplFull{"base.html", "results.html"};
constexpr TemplateSet tmplIndex{"base.html", "index.html"};
constexpr TemplateSet tmplFragment{"results_inner.html", nullptr};
constexpr TemplateSet tmplPreferences{"base.html", "preferences.html"};

// The "x-urlquery" template modifier: URLQueryEscape of the value. (Custom
// modifiers of the template engine must be named "x-...".)
class URLQueryModifier : public ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
              const std::string&) const override {
    out->Emit(URLQueryEscape(std::string_view(in, inlen)));
  }
};

struct Compiled {
  Settings settings;
  // Expanding is safe from any number of threads; the engine locks what it
  // needs inside. It is not const only because its interface is not.
  mutable ctemplate::TemplateCache cache;
};

std::mutex initMu;
std::atomic<const Compiled*> current{nullptr};
// Every set ever compiled stays alive: a render on another thread may still
// hold an earlier one when Init runs again (tests do that).
std::vector<std::unique_ptr<Compiled>>& allCompiled() {
  static std::vector<std::unique_ptr<Compiled>> v;
  return v;
}

Result<std::unique_ptr<Compiled>> compile(const Settings& settings) {
  static std::once_flag modifierOnce;
  static URLQueryModifier urlQuery;
  std::call_once(modifierOnce, [] { ctemplate::AddModifier("x-urlquery", &urlQuery); });

  auto c = std::make_unique<Compiled>();
  c->settings = settings;
  std::vector<std::string> loaded;
  for (const auto& f : embedded::Files()) {
    if (!f.path.starts_with(kTemplatesDir) || !f.path.ends_with(".html")) continue;
    std::string name(f.path.substr(kTemplatesDir.size()));
    if (!c->cache.StringToTemplateCache(name, std::string(f.data), ctemplate::DO_NOT_STRIP)) {
      return Fail("compile template " + name + ": template error");
    }
    loaded.push_back(std::move(name));
  }
  for (const char* name : {"base.html", "index.html", "results.html", "results_inner.html", "result_item.html",
                           "video_item.html", "image_item.html", "preferences.html"}) {
    if (std::find(loaded.begin(), loaded.end(), name) == loaded.end()) {
      return Fail(std::string("compile template ") + name + ": missing");
    }
  }
  c->cache.Freeze();
  return c;
}

Result<const Compiled*> compiled() {
  if (const Compiled* c = current.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(initMu);
  if (const Compiled* c = current.load(std::memory_order_acquire)) return c;
  auto c = compile(Settings{});
  if (!c) return std::unexpected(c.error());
  const Compiled* p = c->get();
  allCompiled().push_back(std::move(*c));
  current.store(p, std::memory_order_release);
  return p;
}

void show(TemplateDictionary* d, const char* section, bool on) {
  if (on) d->ShowSection(section);
}

// What the page frame (base.html) shows.
void fillFrame(TemplateDictionary& d, const Compiled& c, std::string_view sourceURL, std::string_view query) {
  show(&d, "HAS_QUERY", !query.empty());
  show(&d, "NO_QUERY", query.empty());
  show(&d, "HAS_SOURCE", !sourceURL.empty());
  d.SetValue("SOURCE_URL", std::string(sourceURL));
  d.SetValue("HOME_URL", c.settings.home_page_url);
  d.SetValue("LICENSE_URL", c.settings.license_url);
}

void fillItem(TemplateDictionary* item, const ResultView& r, const char* file) {
  item->SetFilename(file);
  item->SetValue("URL", r.URL.value_or(std::string()));
  item->SetValue("SAFE_TITLE", r.SafeTitle);
  item->SetValue("SAFE_CONTENT", r.SafeContent);
  item->SetValue("ENGINE", r.Engine);
  item->SetValue("THUMBNAIL", r.Thumbnail);
  show(item, "HAS_CONTENT", !r.Content.empty());
  show(item, "HAS_THUMBNAIL", !r.Thumbnail.empty());
  show(item, "NO_THUMBNAIL", r.Thumbnail.empty());
}

const char* itemFile(const ResultView& r) {
  if (r.Template == "videos" || r.Template == "videos.html") return "video_item.html";
  if (r.Template == "images") return "image_item.html";
  return "result_item.html";
}

// What the results block (results_inner.html) shows.
void fillResults(TemplateDictionary& d, const PageData& p) {
  if (!p.Corrections.empty()) {
    auto* block = d.AddSectionDictionary("CORRECTIONS");
    for (const auto& text : p.Corrections) block->AddSectionDictionary("CORRECTION")->SetValue("TEXT", text);
  }
  if (!p.Answers.empty() || !p.Infoboxes.empty()) {
    auto* block = d.AddSectionDictionary("ANSWERS");
    for (const auto& text : p.Answers) block->AddSectionDictionary("ANSWER")->SetValue("TEXT", text);
  }
  if (p.NumberOfResults != 0) {
    d.ShowSection("HAS_COUNT");
    d.SetValue("NUMBER_OF_RESULTS", std::to_string(p.NumberOfResults));
  }

  if (!p.Results.empty() && p.IsImageSearch) {
    auto* grid = d.AddSectionDictionary("IMAGE_GRID");
    for (const auto& r : p.Results) {
      if (r.Template != "images") continue;
      fillItem(grid->AddSectionDictionary("IMAGE")->AddIncludeDictionary("ITEM"), r, "image_item.html");
    }
  } else if (!p.Results.empty()) {
    for (const auto& r : p.Results) {
      fillItem(d.AddSectionDictionary("RESULT")->AddIncludeDictionary("ITEM"), r, itemFile(r));
    }
  } else if (p.Answers.empty()) {
    d.ShowSection("NO_RESULTS");
  }

  if (p.Pageno != 0) {
    auto* nav = d.AddSectionDictionary("PAGINATION");
    if (p.Pageno > 1) nav->AddSectionDictionary("PREV")->SetValue("PREV_PAGE", std::to_string(p.PrevPage));
    for (const auto& b : p.PageNumbers) {
      auto* button = nav->AddSectionDictionary("PAGE_BUTTON");
      button->SetValue("NUM", std::to_string(b.Num));
      button->ShowSection(b.IsCurrent ? "CURRENT" : "OTHER");
    }
    if (p.HasNext) nav->AddSectionDictionary("NEXT")->SetValue("NEXT_PAGE", std::to_string(p.NextPage));
  }
}

// What the results page (results.html) shows around the results block.
void fillResultsPage(TemplateDictionary& d, const PageData& p) {
  static constexpr std::pair<const char*, const char*> tabs[] = {
      {"all", "TAB_ALL"}, {"general", "TAB_GENERAL"}, {"it", "TAB_IT"}, {"news", "TAB_NEWS"}, {"images", "TAB_IMAGES"}};
  for (const auto& [value, section] : tabs) show(&d, section, p.ActiveCategory == value);
  auto* inner = d.AddIncludeDictionary("RESULTS_INNER");
  inner->SetFilename("results_inner.html");
  fillResults(*inner, p);
}

Result<std::string> expand(const Compiled& c, const TemplateSet& set, TemplateDictionary& d) {
  std::string out;
  if (!c.cache.ExpandWithData(set.entry, ctemplate::DO_NOT_STRIP, &d, nullptr, &out)) {
    return Fail(std::string("render template ") + set.entry + ": expansion failed");
  }
  return out;
}

// Sets the content type, then writes the page once it is complete, so a
// failed expansion leaves the body empty for the caller's error answer.
Result<void> send(http::ResponseWriter& w, Result<std::string> page) {
  w.header().set("Content-Type", kHTMLContentType);
  if (!page) return std::unexpected(page.error());
  w.write(*page);
  return {};
}

// A page made of the frame and one content template with a model that
// holds only the source URL (home, preferences).
Result<std::string> renderFramePage(const TemplateSet& set, std::string_view sourceURL) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("page");
  fillFrame(d, **c, sourceURL, "");
  d.AddIncludeDictionary("CONTENT")->SetFilename(set.content);
  return expand(**c, set, d);
}

Result<std::string> renderSearchPage(const PageData& p, bool full) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("page");
  // Every template of the page reads these, included ones too.
  d.SetTemplateGlobalValue("QUERY", p.Query);
  d.SetTemplateGlobalValue("FAVICON_BASE", (*c)->settings.favicon_base);
  if (!full) {
    fillResults(d, p);
    return expand(**c, tmplFragment, d);
  }
  fillFrame(d, **c, p.SourceURL, p.Query);
  auto* content = d.AddIncludeDictionary("CONTENT");
  content->SetFilename(tmplFull.content);
  fillResultsPage(*content, p);
  return expand(**c, tmplFull, d);
}

}  // namespace

Result<void> Init(const Settings& settings) {
  std::lock_guard lock(initMu);
  auto c = compile(settings);
  if (!c) return std::unexpected(c.error());
  const Compiled* p = c->get();
  allCompiled().push_back(std::move(*c));
  current.store(p, std::memory_order_release);
  return {};
}

Result<void> RenderIndex(http::ResponseWriter& w, std::string_view sourceURL) {
  return send(w, renderFramePage(tmplIndex, sourceURL));
}

Result<void> RenderSearch(http::ResponseWriter& w, const PageData& data) {
  return send(w, renderSearchPage(data, true));
}

Result<void> RenderSearchFragment(http::ResponseWriter& w, const PageData& data) {
  return send(w, renderSearchPage(data, false));
}

Result<void> RenderSearchAuto(http::ResponseWriter& w, const http::Request& r, const PageData& data) {
  return IsHTMXRequest(r) ? RenderSearchFragment(w, data) : RenderSearch(w, data);
}

Result<void> RenderPreferences(http::ResponseWriter& w, std::string_view sourceURL) {
  return send(w, renderFramePage(tmplPreferences, sourceURL));
}

bool IsHTMXRequest(const http::Request& r) { return r.header.get("HX-Request") == "true"; }

Result<std::string> OpenSearchXML(std::string_view baseURL) {
  constexpr std::string_view kFile = "templates/opensearch.xml";
  const embedded::File* file = nullptr;
  for (const auto& f : embedded::Files()) {
    if (f.path == kFile) file = &f;
  }
  if (file == nullptr) return Fail("open templates/opensearch.xml: file does not exist");
  auto c = compiled();
  if (!c) return std::unexpected(c.error());

  // One pass over the file, so text put in is never searched again.
  const std::pair<std::string_view, std::string> placeholders[] = {
      {"{baseUrl}", search::xmlEscape(baseURL)},
      {"{homePage}", search::xmlEscape((*c)->settings.home_page_url)},
  };
  std::string_view text = file->data;
  std::string out;
  out.reserve(text.size() + 4 * baseURL.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t brace = text.find('{', i);
    if (brace == std::string_view::npos) break;
    out.append(text.substr(i, brace - i));
    i = brace;
    bool replaced = false;
    for (const auto& [name, value] : placeholders) {
      if (text.substr(i).starts_with(name)) {
        out += value;
        i += name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string URLQueryEscape(std::string_view text) { return url::QueryEscape(text); }

}  // namespace quarn::views
