#include "internal/views/render.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_emitter.h>
#include <ctemplate/template_modifiers.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/url/url.h"
#include "internal/platform/url/values.h"
#include "internal/search/xml_escape.h"
#include "internal/util/link_host.h"
#include "internal/views/embedded_files.h"
#include "internal/views/stats_page.h"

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
constexpr TemplateSet tmplStats{"base.html", "stats.html"};

// Two templates of the streamed page that exist only in the cache: a
// marker that stands where streamed markup goes when the page around it is
// rendered, and a list of result items.
constexpr const char* kSlotTemplate = "stream_slot";
constexpr std::string_view kSlotMark = "<!--quarn:stream-->";
constexpr const char* kRowsTemplate = "stream_rows";
// Where the rows block starts in the results block.
constexpr std::string_view kURLsOpen = "<div id=\"urls\"";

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
                           "video_item.html", "image_item.html", "preferences.html", "stats.html"}) {
    if (std::find(loaded.begin(), loaded.end(), name) == loaded.end()) {
      return Fail(std::string("compile template ") + name + ": missing");
    }
  }
  const std::pair<const char*, std::string> streamTemplates[] = {
      {kSlotTemplate, "{{%AUTOESCAPE context=\"HTML\"}}" + std::string(kSlotMark)},
      {kRowsTemplate, "{{%AUTOESCAPE context=\"HTML\"}}{{#RESULT}}{{>ITEM}}{{/RESULT}}"},
  };
  for (const auto& [name, text] : streamTemplates) {
    if (!c->cache.StringToTemplateCache(name, text, ctemplate::DO_NOT_STRIP)) {
      return Fail(std::string("compile template ") + name + ": template error");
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

// The icon address of a result link, or "" for none.
std::string faviconSource(const Settings& s, std::string_view link) {
  if (s.favicons == "off") return {};
  const std::string host = util::LinkHost(link);
  if (host.empty()) return {};
  if (s.favicons == "direct") return s.favicon_base + "/s2/favicons?domain=" + url::QueryEscape(host) + "&sz=32";
  return "/favicon/" + url::QueryEscape(host);
}

// A picture's address on the page: through the image proxy when there is
// one and the address is an outside http(s) one.
std::string pictureSource(const Settings& s, const std::string& src) {
  if (!s.image_url || src.empty()) return src;
  std::string absolute = src.starts_with("//") ? "https:" + src : src;
  auto parsed = url::Parse(absolute);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) return src;
  return s.image_url(absolute);
}

// The settings of the templates in use; every render has compiled them
// before it fills an item.
const Settings& activeSettings() {
  static const Settings defaults;
  const Compiled* c = current.load(std::memory_order_acquire);
  return c ? c->settings : defaults;
}

void fillItem(TemplateDictionary* item, const ResultView& r, const char* file) {
  const Settings& s = activeSettings();
  item->SetFilename(file);
  item->SetValue("URL", r.URL.value_or(std::string()));
  item->SetValue("SAFE_TITLE", r.SafeTitle);
  item->SetValue("SAFE_CONTENT", r.SafeContent);
  item->SetValue("ENGINE", r.Engine);
  item->SetValue("THUMBNAIL", pictureSource(s, r.Thumbnail));
  if (std::string icon = faviconSource(s, r.URL.value_or(std::string())); !icon.empty()) {
    item->SetValueAndShowSection("FAVICON_SRC", icon, "HAS_FAVICON");
  }
  show(item, "HAS_CONTENT", !r.Content.empty());
  show(item, "HAS_THUMBNAIL", !r.Thumbnail.empty());
  show(item, "NO_THUMBNAIL", r.Thumbnail.empty());
}

const char* itemFile(const ResultView& r) {
  if (r.Template == "videos" || r.Template == "videos.html") return "video_item.html";
  if (r.Template == "images") return "image_item.html";
  return "result_item.html";
}

// How the results block shows its rows: rendered, or a marker in their
// place (in the image grid or not), around which streamed rows go.
enum class RowsMode { Render, Marker, MarkerInGrid };

void addMarker(TemplateDictionary* section) { section->AddIncludeDictionary("ITEM")->SetFilename(kSlotTemplate); }

// What the results block (results_inner.html) shows. With a marker for the
// rows the no-results notice shows only when `notice` asks for it.
void fillResults(TemplateDictionary& d, const PageData& p, RowsMode mode = RowsMode::Render, bool notice = false) {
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

  if (mode == RowsMode::MarkerInGrid) {
    addMarker(d.AddSectionDictionary("IMAGE_GRID")->AddSectionDictionary("IMAGE"));
  } else if (mode == RowsMode::Marker) {
    addMarker(d.AddSectionDictionary("RESULT"));
    if (notice) d.ShowSection("NO_RESULTS");
  } else if (!p.Results.empty() && p.IsImageSearch) {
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

  if (!p.UnresponsiveEngines.empty()) {
    auto* line = d.AddSectionDictionary("UNRESPONSIVE");
    for (const auto& [name, reason] : p.UnresponsiveEngines) {
      auto* engine = line->AddSectionDictionary("ENGINE");
      engine->SetValue("NAME", name);
      engine->SetValue("REASON", reason);
    }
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

// What the results page (results.html) shows around the results block;
// with `slot` a marker stands in for the whole block.
void fillResultsPage(TemplateDictionary& d, const PageData& p, bool slot = false) {
  static constexpr std::pair<const char*, const char*> tabs[] = {
      {"all", "TAB_ALL"}, {"general", "TAB_GENERAL"}, {"it", "TAB_IT"}, {"news", "TAB_NEWS"}, {"images", "TAB_IMAGES"}};
  for (const auto& [value, section] : tabs) show(&d, section, p.ActiveCategory == value);
  auto* inner = d.AddIncludeDictionary("RESULTS_INNER");
  if (slot) {
    inner->SetFilename(kSlotTemplate);
    return;
  }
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

// Every template of a results page reads these, included ones too.
void setPageGlobals(TemplateDictionary& d, const Compiled&, const PageData& p) {
  d.SetTemplateGlobalValue("QUERY", p.Query);
}

// The text before and after the marker of a rendered page.
struct Split {
  std::string before;
  std::string after;
};

Result<Split> splitAtMarker(Result<std::string> page) {
  if (!page) return std::unexpected(page.error());
  auto at = page->find(kSlotMark);
  if (at == std::string::npos) return Fail("render streamed page: marker missing");
  return Split{page->substr(0, at), page->substr(at + kSlotMark.size())};
}

// The results block of `p` with a marker in place of the rows.
Result<Split> renderInnerAroundRows(const Compiled& c, const PageData& p, RowsMode mode, bool notice = false) {
  TemplateDictionary d("inner");
  setPageGlobals(d, c, p);
  fillResults(d, p, mode, notice);
  return splitAtMarker(expand(c, tmplFragment, d));
}

Result<std::string> renderSearchPage(const PageData& p, bool full) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("page");
  setPageGlobals(d, **c, p);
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

Result<StreamedPage> StreamedPage::Begin(const PageData& frame, std::size_t sources, std::string& out) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("page");
  setPageGlobals(d, **c, frame);
  fillFrame(d, **c, frame.SourceURL, frame.Query);
  auto* content = d.AddIncludeDictionary("CONTENT");
  content->SetFilename(tmplFull.content);
  fillResultsPage(*content, frame, true);
  auto page = splitAtMarker(expand(**c, tmplFull, d));
  if (!page) return std::unexpected(page.error());

  // The rows block opens where the results block shows it; the grid is what
  // an image search adds around its rows.
  auto plain = renderInnerAroundRows(**c, frame, RowsMode::Marker);
  if (!plain) return std::unexpected(plain.error());
  auto grid = renderInnerAroundRows(**c, frame, RowsMode::MarkerInGrid);
  if (!grid) return std::unexpected(grid.error());
  auto open = plain->before.rfind(kURLsOpen);
  if (open == std::string::npos || !grid->before.starts_with(plain->before) || !grid->after.ends_with(plain->after)) {
    return Fail("render streamed page: rows block not found");
  }

  StreamedPage s;
  s.urlsOpen_ = plain->before.substr(open);
  s.gridOpen_ = grid->before.substr(plain->before.size());
  s.gridClose_ = grid->after.substr(0, grid->after.size() - plain->after.size());
  s.tail_ = std::move(page->after);
  s.imageSearch_ = frame.IsImageSearch;

  out += page->before;
  out += "<div class=\"results-stream\">\n<div class=\"stream-progress\" id=\"streamProgress\" role=\"status\">";
  out += fmt::format("Searching {} {}\u2026", sources, sources == 1 ? "engine" : "engines");
  out += "</div>\n";
  out += s.urlsOpen_;
  return s;
}

Result<void> StreamedPage::Rows(std::span<const ResultView> rows, std::string& out) {
  if (rows.empty()) return {};
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("rows");
  for (const auto& r : rows) {
    if (imageSearch_ && r.Template != "images") continue;
    fillItem(d.AddSectionDictionary("RESULT")->AddIncludeDictionary("ITEM"), r,
             imageSearch_ ? "image_item.html" : itemFile(r));
  }
  std::string markup;
  if (!(*c)->cache.ExpandWithData(kRowsTemplate, ctemplate::DO_NOT_STRIP, &d, nullptr, &markup)) {
    return Fail("render streamed rows: expansion failed");
  }
  // The grid opens with the first row of any kind, as on the whole page.
  if (imageSearch_ && !inGrid_) {
    out += gridOpen_;
    inGrid_ = true;
  }
  out += markup;
  rowsSent_ += rows.size();
  return {};
}

void StreamedPage::Progress(std::size_t answered, std::size_t sources, std::string& out) const {
  // Digits only go into the script; it removes itself so the rows block
  // holds nothing but rows once scripts run.
  out += fmt::format(
      "<script>(function(s){{var p=document.getElementById(\"streamProgress\");"
      "if(p)p.textContent=\"{} of {} engines answered\\u2026\";if(s)s.remove();}})(document.currentScript);</script>",
      answered, std::max(answered, sources));
}

Result<void> StreamedPage::End(const PageData& last, std::string& out) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  const bool notice = rowsSent_ == 0 && last.Answers.empty();
  auto around = renderInnerAroundRows(**c, last, RowsMode::Marker, notice);
  if (!around) return std::unexpected(around.error());
  if (!around->before.ends_with(urlsOpen_)) return Fail("render streamed page: rows block moved");
  std::string_view lead(around->before);
  lead.remove_suffix(urlsOpen_.size());
  // What follows the marker: the notice when it shows, the end of the rows
  // block, then the paging and the rest of the results block.
  std::string_view after(around->after);
  std::size_t close = 0;
  if (notice) {
    auto bare = renderInnerAroundRows(**c, last, RowsMode::Marker, false);
    if (!bare) return std::unexpected(bare.error());
    if (!after.ends_with(bare->after)) return Fail("render streamed page: notice not found");
    close = after.size() - bare->after.size();
  }
  constexpr std::string_view kEndDiv = "</div>";
  if (!after.substr(close).starts_with(kEndDiv)) return Fail("render streamed page: rows block not closed");
  close += kEndDiv.size();
  if (close < after.size() && after[close] == '\n') ++close;

  if (inGrid_) out += gridClose_;
  out += after.substr(0, close);
  out += "<div class=\"results-lead\">";
  out += lead;
  out += "</div>\n";
  out += after.substr(close);
  out +=
      "<script>(function(s){var p=document.getElementById(\"streamProgress\");if(p)p.remove();if(s)s.remove();})"
      "(document.currentScript);</script>\n</div>";
  out += tail_;
  return {};
}

Result<void> RenderStats(http::ResponseWriter& w, const StatsPage& page) {
  auto c = compiled();
  if (!c) return std::unexpected(c.error());
  TemplateDictionary d("page");
  fillFrame(d, **c, page.sourceURL, "");
  auto* content = d.AddIncludeDictionary("CONTENT");
  content->SetFilename(tmplStats.content);
  content->SetValue("WINDOW_NOTE", page.windowNote);
  content->SetValue("GENERATED_AT", page.generatedAt);
  for (const auto& r : page.rows) {
    auto* row = content->AddSectionDictionary("ROW");
    row->SetValue("NAME", r.name);
    row->SetValue("REQUESTS", r.requests);
    row->SetValue("OK", r.ok);
    row->SetValue("ERROR", r.error);
    row->SetValue("TIMEOUT", r.timeout);
    row->SetValue("BLOCKED", r.blocked);
    row->SetValue("DEADLINE", r.deadline);
    row->SetValue("SKIPPED", r.suspendedSkips);
    row->SetValue("MEDIAN", r.medianMs);
    row->SetValue("P95", r.p95Ms);
    row->SetValue("UNTIL", r.suspendedUntil);
    row->SetValue("REASON", r.suspendedReason);
    show(row, "SUSPENDED", !r.suspendedUntil.empty());
    show(row, "ACTIVE", r.suspendedUntil.empty());
  }
  return send(w, expand(**c, tmplStats, d));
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
