// Writes sample pages (home, results, image results, fragment, preferences,
// empty results) and the static tree into a directory, to look at the pages
// in a browser: render_samples OUT_DIR, then open OUT_DIR/results.html.
// Page links to /static/... are rewritten to the local copy.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/views/views.h"

namespace {

using quarn::contracts::MainResult;
using quarn::contracts::SearchResponse;

// Fills only what a plain web row needs. media() starts from this row and then sets the template
// and thumbnail.
MainResult web(std::string title, std::string url, std::string content, std::string engine) {
  MainResult r;
  r.Template = "default.html";
  r.Title = std::move(title);
  r.URL = std::move(url);
  r.Content = std::move(content);
  r.Engine = std::move(engine);
  return r;
}

MainResult media(std::string tmpl, std::string title, std::string url, std::string thumb, std::string content,
                 std::string engine) {
  MainResult r = web(std::move(title), std::move(url), std::move(content), std::move(engine));
  // Must follow the call to web(), which has already put "default.html" in Template; this
  // overwrites it.
  r.Template = std::move(tmpl);
  r.Thumbnail = std::move(thumb);
  return r;
}

// Sample thumbnails are small local pictures written beside the pages, so
// image cards show something without a network.
constexpr const char* kColors[][2] = {{"#0ea5e9", "#1e3a8a"}, {"#f97316", "#7c2d12"}, {"#6366f1", "#111827"},
                                      {"#facc15", "#b45309"}, {"#22c55e", "#312e81"}, {"#94a3b8", "#0f172a"},
                                      {"#ef4444", "#f59e0b"}, {"#14b8a6", "#0369a1"}};

// The path is relative, so it serves both as the thumbnail address in a page and, joined to the
// output directory, as the file main() writes. Number 2 gives "sample-img/2.svg".
std::string swatchPath(int i) { return "sample-img/" + std::to_string(i) + ".svg"; }

// Draws picture i as a gradient with a circle and a hill line, shifted by i so the swatches differ
// in shape as well as colour. For i = 2 the colours run from #6366f1 to #111827, the circle sits
// at x = 80 + 40 = 120 and the first peak at y = 150 + 10 = 160.
std::string swatchSVG(int i) {
  return std::string(
             "<svg xmlns='http://www.w3.org/2000/svg' width='320' height='320'><defs><linearGradient "
             "id='g' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='") +
         kColors[i % 8][0] + "'/><stop offset='1' stop-color='" + kColors[i % 8][1] +
         "'/></linearGradient></defs><rect width='320' height='320' fill='url(#g)'/><circle cx='" +
         std::to_string(80 + 20 * i) + "' cy='110' r='38' fill='rgba(255,255,255,0.55)'/><path d='M0 260 L110 " +
         std::to_string(150 + 5 * i) + " L200 230 L260 180 L320 240 L320 320 L0 320Z' fill='rgba(0,0,0,0.35)'/></svg>";
}

SearchResponse webResponse() {
  SearchResponse r;
  r.NumberOfResults = 48200;
  r.Results.push_back(web("Rust Programming Language", "https://www.rust-lang.org/",
                          "A language empowering everyone to build reliable and efficient software.", "duckduckgo"));
  r.Results.push_back(web("The Rust Programming Language &mdash; The Book", "https://doc.rust-lang.org/book/",
                          "by Steve Klabnik and Carol Nichols, with contributions from the Rust Community. This "
                          "version of the text assumes you&#39;re using Rust 1.85.0 or later.",
                          "google"));
  r.Results.push_back(web("Rust (programming language) - Wikipedia",
                          "https://en.wikipedia.org/wiki/Rust_(programming_language)",
                          "Rust is a general-purpose programming language emphasizing performance, type safety, and "
                          "concurrency. It enforces memory safety, meaning that all references point to valid "
                          "memory, without a garbage collector.",
                          "wikipedia"));
  r.Results.push_back(media("videos.html", "Rust in 100 Seconds", "https://www.youtube.com/watch?v=5C_HPTJg5ek",
                            swatchPath(2),
                            "Rust is a memory-safe compiled programming language for building high-performance "
                            "systems. It has the simplicity of high-level languages &amp; the speed of C.",
                            "youtube"));
  r.Results.push_back(web("rust-lang/rust: Empowering everyone to build reliable and efficient software.",
                          "https://github.com/rust-lang/rust",
                          "This is the main source code repository for Rust. It contains the compiler, standard "
                          "library, and documentation. ★ 98k",
                          "github"));
  // This row carries hostile input: raw tags, escaped tags, a script address and an overlong word.
  // On the page the tags should read as text and the long word should wrap.
  r.Results.push_back(web("A <script>alert(1)</script> title with &lt;b&gt;markup&lt;/b&gt;",
                          "javascript:alert(document.cookie)",
                          "Hostile text stays text: <img src=x onerror=alert(1)> and a very long word "
                          "Pneumonoultramicroscopicsilicovolcanoconiosis-and-then-some-more-characters-to-wrap.",
                          "bing"));
  r.Results.push_back(web("Learn Rust - Rust Programming Language", "https://www.rust-lang.org/learn",
                          "Get started with Rust. Affectionately nicknamed “the book,” The Rust Programming "
                          "Language will give you an overview of the language from first principles.",
                          "brave"));
  r.Corrections.push_back("rust programming");
  // An answer is a JSON object with its text under the key "answer", not a bare string.
  quarn::json::Object answer;
  answer.push_back({"answer", quarn::json::Value("Rust 1.85 was released on 20 February 2025.")});
  r.Answers.push_back(answer);
  return r;
}

// Gives each of the eight names its own path and a host taken in turn, so each of the four hosts
// appears twice. Item 5, for example, gets host 5 % 4 = 1 and the path /photo/5. It alone has an
// empty thumbnail, to show an image card without a picture.
SearchResponse imageResponse() {
  SearchResponse r;
  r.NumberOfResults = 120;
  const char* names[] = {
      "Mountain lake at dawn",         "Red fox in the snow",   "City skyline at night", "Desert dunes",
      "Northern lights over a forest", "Lighthouse on a cliff", "Autumn leaves",         "Coral reef"};
  const char* hosts[] = {"unsplash.example", "pexels.example", "flickr.example", "wikimedia.example"};
  int i = 0;
  for (const char* n : names) {
    r.Results.push_back(media("images", n, std::string("https://") + hosts[i % 4] + "/photo/" + std::to_string(i),
                              i == 5 ? "" : swatchPath(i), hosts[i % 4], "bing_images"));
    ++i;
  }
  return r;
}

// Creates the parent folders first, since opening an output stream does not make them. If the file
// cannot be opened, the stream is already failed, the write does nothing and the result is false.
// An existing file is overwritten.
bool writeFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

// Points the page's absolute /static/ links at the copy beside it.
std::string localLinks(std::string page) {
  // The nine characters matched include the opening quote, so only quoted values that begin with
  // /static/ change, not the same text inside a longer address. The replacement has no slash after
  // the quote, so the search can resume at the same position without finding it again.
  for (std::size_t at = 0; (at = page.find("\"/static/", at)) != std::string::npos;) {
    page.replace(at, 9, "\"static/");
  }
  return page;
}

// The same page as a browser with the dark theme stored would show it.
std::string darkVariant(std::string page) {
  // Only the first match of each pattern is changed, and a pattern the page lacks is skipped
  // without an error, so these texts must follow the exact wording of the rendered pages.
  for (std::string_view from : {std::string_view("data-theme=\"light\">"), std::string_view("theme || \"light\""),
                                std::string_view("load(\"quarn-theme\") || \"light\"")}) {
    if (auto at = page.find(from); at != std::string::npos) {
      std::string to(from);
      // Swaps just the word light and keeps the text around it, so data-theme="light" becomes
      // data-theme="dark".
      to.replace(to.find("light"), 5, "dark");
      page.replace(at, from.size(), to);
    }
  }
  return page;
}

// Writes NAME.html and NAME-dark.html.
bool emit(const std::filesystem::path& dir, const std::string& name, const quarn::Result<void>& r,
          const quarn::http::ResponseWriter& w) {
  // A failed render writes neither file; the error goes to stderr under the page's name, and the
  // false returned makes the exit code 1.
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().message().c_str());
    return false;
  }
  std::string page = localLinks(w.body());
  return writeFile(dir / (name + ".html"), page) && writeFile(dir / (name + "-dark.html"), darkVariant(page));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  // Outcomes are gathered with &=, which does not short-circuit, so a failed page or file is
  // recorded and the remaining ones are still tried.
  bool ok = true;
  // The paths start with "static/", so the files land beside the pages, where localLinks() points.
  for (const auto& [path, data] : quarn::views::StaticFS()) ok &= writeFile(dir / path, data);
  // The count must cover the swatch numbers the pages use: up to 7 in the image rows, and 2 for
  // the video row.
  for (int i = 0; i < 8; ++i) ok &= writeFile(dir / swatchPath(i), swatchSVG(i));

  const std::string source = "https://code.example/quarn";
  {
    quarn::http::ResponseWriter w;
    // The renderer fills w while the arguments of emit() are evaluated, so the page is there when
    // emit() reads w.body(). A fresh writer for each page keeps the bodies apart.
    ok &= emit(dir, "index", quarn::views::RenderIndex(w, source), w);
  }
  {
    // The query is misspelt to go with the correction "rust programming" that webResponse()
    // carries.
    auto page = quarn::views::FromResponse(webResponse(), "rust programing", 1, "", "", "");
    page.SourceURL = source;
    quarn::http::ResponseWriter w;
    ok &= emit(dir, "results", quarn::views::RenderSearch(w, page), w);
    quarn::http::ResponseWriter f;
    ok &= emit(dir, "fragment", quarn::views::RenderSearchFragment(f, page), f);
  }
  {
    auto page = quarn::views::FromResponse(webResponse(), "rust programing", 7, "", "", "");
    quarn::http::ResponseWriter w;
    ok &= emit(dir, "results-page7", quarn::views::RenderSearch(w, page), w);
  }
  {
    auto page = quarn::views::FromResponse(imageResponse(), "landscapes", 1, "images", "", "");
    quarn::http::ResponseWriter w;
    ok &= emit(dir, "images", quarn::views::RenderSearch(w, page), w);
  }
  {
    auto page = quarn::views::FromResponse(SearchResponse{}, "qwxzy plorf", 1, "", "", "");
    quarn::http::ResponseWriter w;
    ok &= emit(dir, "empty", quarn::views::RenderSearch(w, page), w);
  }
  {
    quarn::http::ResponseWriter w;
    ok &= emit(dir, "preferences", quarn::views::RenderPreferences(w, source), w);
  }
  auto xml = quarn::views::OpenSearchXML("https://search.example");
  // xml is dereferenced only if it holds a value, as && stops at a failed result; that failure
  // then counts in ok.
  ok &= xml && writeFile(dir / "opensearch.xml", *xml);
  return ok ? 0 : 1;
}
