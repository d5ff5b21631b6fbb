/*
 * Looks up one article summary per search and turns it into at most one row. SearchQuery picks the
 * language edition, puts the query into the request path as the article title, checks the status
 * and hands the body to the summary reader. An unknown title and a summary without a page link
 * both count as an empty answer, while other refused statuses and unreadable bodies are errors.
 * The edition and summary functions keep no state, and the engine holds just the endpoints it
 * copied when built.
 */
#include "internal/engines/adapters/wikipedia.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/crossref.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace fields = quarn::json::fields;
// The member errors of these answers quote the key.
constexpr auto kQuoted = fields::Style::Quoted;

// Codes are matched exactly, so entries must be lower case and use '-', as in "zh-min-nan". The
// size has to equal the number of entries: a larger one would fill the rest with empty views, and
// an empty code would then pass as valid.
constexpr std::array<std::string_view, 217> kLangs = {
    "aa",  "ab",  "ae",  "af",  "ak", "am",           "an",         "ar",     "arc",     "as",  "ast", "at",  "av",
    "ay",  "az",  "ba",  "be",  "bg", "bh",           "bi",         "bm",     "bn",      "bo",  "br",  "bs",  "ca",
    "ce",  "ch",  "co",  "cr",  "cs", "cu",           "cv",         "cy",     "da",      "de",  "di",  "dv",  "dz",
    "ee",  "el",  "en",  "eo",  "es", "et",           "eu",         "fa",     "ff",      "fi",  "fj",  "fo",  "fr",
    "fy",  "ga",  "gd",  "gl",  "gn", "gu",           "gv",         "ha",     "he",      "hi",  "ho",  "hr",  "ht",
    "hu",  "hy",  "hz",  "ia",  "id", "ie",           "ig",         "ii",     "ik",      "io",  "is",  "it",  "iu",
    "ja",  "jv",  "ka",  "kg",  "ki", "kj",           "kk",         "kl",     "km",      "kn",  "ko",  "kr",  "ks",
    "ku",  "kv",  "kw",  "ky",  "la", "lb",           "lg",         "li",     "lij",     "ln",  "lo",  "lt",  "lv",
    "mg",  "mh",  "mi",  "mk",  "ml", "mn",           "mo",         "mr",     "ms",      "mt",  "mus", "my",  "na",
    "nah", "nap", "nd",  "nds", "ne", "new",          "ng",         "nl",     "nn",      "no",  "nov", "nrm", "nv",
    "ny",  "oc",  "oj",  "om",  "or", "os",           "pa",         "pag",    "pam",     "pap", "pdc", "pl",  "pms",
    "pn",  "ps",  "pt",  "qu",  "rm", "rmy",          "rn",         "ro",     "roa-rup", "ru",  "rw",  "sa",  "sah",
    "sc",  "scn", "sco", "sd",  "se", "sg",           "sh",         "si",     "simple",  "sk",  "sl",  "sm",  "sn",
    "so",  "sq",  "sr",  "ss",  "st", "su",           "sv",         "sw",     "szl",     "ta",  "te",  "tg",  "th",
    "ti",  "tk",  "tl",  "tn",  "to", "tpi",          "tr",         "ts",     "tt",      "tum", "tw",  "ty",  "udm",
    "ug",  "uk",  "ur",  "uz",  "ve", "vec",          "vi",         "vls",    "vo",      "wa",  "wo",  "xal", "xh",
    "yi",  "yo",  "za",  "zea", "zh", "zh-classical", "zh-min-nan", "zh-yue", "zu"};

// Bounds the answer of an endpoint that gives no limit of its own.
constexpr std::size_t kSummaryBodyLimit = 2u << 20;

// Nothing changes after construction and SearchQuery is const, so one engine object can serve many
// searches.
class WikipediaEngine final : public Adapter {
 public:
  explicit WikipediaEngine(const EngineEnv& env)
      : Adapter("wikipedia", env.client, kClientFirst), endpoints_(env.endpoints) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    std::string edition = wikipediaEdition(req.Language);
    // The same rule goes into the request and into the status check below, so the two cannot
    // disagree about limits or accepted statuses.
    StatusRule rule{http::SuccessStatus::Any2xx, 16384, kSummaryBodyLimit, "wikipedia upstream error: "};
    // Path escaping keeps the title in one path segment: "AC/DC" becomes "AC%2FDC", where a bare
    // slash would address another resource.
    auto get =
        newGet(endpoints_.WikipediaURL(edition) + "/api/rest_v1/page/summary/" + url::PathEscape(req.Query), rule);
    get.header.set("User-Agent", userAgentGoCompatible());
    // Sends the language as the request gave it, not the edition chosen from it: "xx" asks the
    // "en" edition but still sends "xx".
    if (!req.Language.empty() && req.Language != "auto") get.header.set("Accept-Language", req.Language);

    auto resp = co_await client().Do(std::move(get), ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // Has to come before the status check, which accepts only 2xx and would turn an article that
    // does not exist into an error.
    if (resp->status == 404) co_return contracts::EmptyResponse(req.Query);
    if (!statusAccepted(resp->status, rule)) co_return std::unexpected(statusError(resp->status, rule));

    auto summary = parseWikipediaSummary(resp->body);
    if (!summary) co_return std::unexpected(summary.error());
    // A row needs a link, so a summary with a title but no desktop page gives no row.
    if (summary->Page.empty()) co_return contracts::EmptyResponse(req.Query);

    auto row = newResult("wikipedia", "general", "default.html");
    // The display title wins when there is one, so "Foo (band)" is shown rather than "Foo".
    row.Title = summary->Display.empty() ? summary->Title : summary->Display;
    row.Content = summary->Description;
    row.URL = summary->Page;
    auto out = contracts::EmptyResponse(req.Query);
    out.Results.push_back(std::move(row));
    co_return finishResponse(std::move(out));
  }

 private:
  config::EndpointsConfig endpoints_;
};

}  // namespace

bool isValidWikipediaLang(std::string_view code) {
  return std::find(kLangs.begin(), kLangs.end(), code) != kLangs.end();
}

// The cut at '-' comes before '_' is replaced, and the order matters: "zh_yue" has no '-' to cut
// at and becomes the edition "zh-yue", while "pt-BR" is cut to "pt". "de_DE" becomes "de-DE",
// which is no edition, so it falls back to "en", as does "DE" because case counts.
std::string wikipediaEdition(std::string_view language) {
  std::string_view lang = text::TrimSpace(language);
  if (lang.empty() || lang == "auto") return "en";
  std::string code(lang.substr(0, lang.find('-')));
  std::replace(code.begin(), code.end(), '_', '-');
  return isValidWikipediaLang(code) ? code : "en";
}

// Reads the keys one after another and returns at the first value of a wrong kind, so a caller
// never gets a half-filled summary. A null title reads like a missing one.
Result<WikipediaSummary> parseWikipediaSummary(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return Fail(ec.message());
  if (!doc.is_object()) return Fail("cannot read summary: not an object");
  const auto& obj = doc.get_object();
  WikipediaSummary s;
  auto title = fields::readString(obj, {}, "title", kQuoted);
  if (!title) return std::unexpected(title.error());
  s.Title = *title;
  auto desc = fields::readString(obj, {}, "description", kQuoted);
  if (!desc) return std::unexpected(desc.error());
  s.Description = *desc;
  // Two layers are tested: the result says whether the value had the right kind, and what it holds
  // says whether the object was there at all. An absent object is no error and leaves its field
  // empty.
  auto titles = fields::readObject(obj, {}, "titles", kQuoted);
  if (!titles) return std::unexpected(titles.error());
  if (*titles) {
    auto display = fields::readString(**titles, {}, "display", kQuoted);
    if (!display) return std::unexpected(display.error());
    s.Display = *display;
  }
  auto urls = fields::readObject(obj, {}, "content_urls", kQuoted);
  if (!urls) return std::unexpected(urls.error());
  if (*urls) {
    auto desktop = fields::readObject(**urls, {}, "desktop", kQuoted);
    if (!desktop) return std::unexpected(desktop.error());
    if (*desktop) {
      auto page = fields::readString(**desktop, {}, "page", kQuoted);
      if (!page) return std::unexpected(page.error());
      s.Page = *page;
    }
  }
  return s;
}

std::shared_ptr<const Engine> NewWikipediaEngine(const EngineEnv& env) {
  return std::make_shared<WikipediaEngine>(env);
}

}  // namespace quarn::engines::adapters
