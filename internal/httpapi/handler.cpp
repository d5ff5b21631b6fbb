#include "internal/httpapi/handler.h"

#include <chrono>
#include <utility>

#include "internal/platform/http/router.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/search/form.h"
#include "internal/search/request_parser.h"
#include "internal/search/response_writer.h"
#include "internal/search/service.h"
#include "internal/views/page_data.h"
#include "internal/views/render.h"

// g++ 12 pairs the coroutine frames' class-specific operator delete with
// the aligned_alloc inside Asio's operator new and warns about a mismatch
// that is not there (fixed in g++ 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::httpapi {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

bool isPageFormat(std::string_view rawFormat) { return rawFormat.empty() || rawFormat == "html"; }

// The plain error answer, or, once a status has gone out with part of a
// body, the message appended to what was sent: the status and headers of
// an answer under way cannot change any more.
void failAnswer(http::ResponseWriter& w, int status, std::string_view message) {
  if (w.wroteHeader()) {
    w.write(message);
    w.write("\n");
    return;
  }
  http::PlainError(w, status, message);
}

// The results page without results (its no-results notice), for requests
// that cannot be searched. A rendering failure is not reported.
void renderEmptyResults(http::ResponseWriter& w, const http::Request& r, std::string_view sourceURL,
                        std::string_view query) {
  views::PageData data;
  data.SourceURL = std::string(sourceURL);
  data.Query = std::string(query);
  (void)views::RenderSearchAuto(w, r, data);
}

// The route coroutines below take what they need by shared ownership, so
// they depend on no closure object outliving the call.
boost::asio::awaitable<void> serveOpenSearch(std::shared_ptr<const std::string> baseURL, http::ResponseWriter& w) {
  auto doc = views::OpenSearchXML(*baseURL);
  if (!doc) {
    http::PlainError(w, 500, doc.error().message());
    co_return;
  }
  w.header().set("Content-Type", "application/opensearchdescription+xml; charset=utf-8");
  w.writeHeader(200);
  w.write(*doc);
}

boost::asio::awaitable<void> serveJSON(std::shared_ptr<const std::string> body, http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(*body);
  co_return;
}

}  // namespace

Handler::Handler(SearchFunc searchSvc, AutocompleteFunc autocompleteSvc, std::string sourceURL,
                 ObservedSearchFunc progressiveSvc, bool holdRows, SearchJSONFunc searchJSON)
    : searchSvc_(std::move(searchSvc)),
      searchJSON_(std::move(searchJSON)),
      autocompleteSvc_(std::move(autocompleteSvc)),
      sourceURL_(std::move(sourceURL)),
      progressiveSvc_(std::move(progressiveSvc)),
      holdRows_(holdRows) {}

Handler NewHandler(std::shared_ptr<const search::Service> searchSvc, AutocompleteFunc autocompleteSvc,
                   std::string sourceURL, PageOptions pages) {
  SearchFunc search = [svc = searchSvc](const http::Context& ctx, contracts::SearchRequest req,
                                        search::SearchTrace* trace) {
    return svc->Search(ctx, std::move(req), nullptr, trace);
  };
  SearchJSONFunc searchJSON = [svc = searchSvc](const http::Context& ctx, contracts::SearchRequest req,
                                                search::SearchTrace* trace) {
    return svc->SearchJSON(ctx, std::move(req), trace);
  };
  ObservedSearchFunc observed;
  if (pages.progressive) {
    observed = [svc = std::move(searchSvc)](const http::Context& ctx, contracts::SearchRequest req,
                                            std::shared_ptr<const search::SearchObserver> observer) {
      return svc->Search(ctx, std::move(req), std::move(observer));
    };
  }
  return Handler(std::move(search), std::move(autocompleteSvc), std::move(sourceURL), std::move(observed),
                 pages.holdRows, std::move(searchJSON));
}

http::Handler Handler::Bind(std::shared_ptr<const Handler> handler, Method method) {
  // The method's own awaitable, with no frame around it: the route holds
  // `handler`, and the server holds the routes while requests run.
  return [handler = std::move(handler), method](http::ResponseWriter& w, http::Request& r) {
    return ((*handler).*method)(w, r);
  };
}

boost::asio::awaitable<void> Handler::Index(http::ResponseWriter& w, http::Request& r) const {
  if (r.path != "/") {
    http::PlainError(w, 404, kNotFound);
    co_return;
  }
  // Clients written for other instances send searches to the root; 308
  // keeps the method and a posted form.
  if (!search::ReadForm(r).get("q").empty()) {
    std::string location = "/search";
    if (!r.raw_query.empty()) location += "?" + r.raw_query;
    http::Redirect(w, r, location, 308);
    co_return;
  }
  if (auto ok = views::RenderIndex(w, sourceURL_); !ok) failAnswer(w, 500, ok.error().message());
}

boost::asio::awaitable<void> Handler::Search(http::ResponseWriter& w, http::Request& r) const {
  const auto started = std::chrono::steady_clock::now();
  const search::Form form = search::ReadForm(r);
  const std::string rawQuery(form.get("q"));
  const std::string rawFormat(form.get("format"));
  if (rawQuery.empty() && isPageFormat(rawFormat)) {
    http::Redirect(w, r, "/", 302);
    co_return;
  }

  auto parsed = search::ParseSearchRequest(r, form);
  if (!parsed) {
    search::SearchTrace none;
    none.total = std::chrono::steady_clock::now() - started;
    w.header().set("Server-Timing", search::ServerTiming(none));
    if (isPageFormat(rawFormat)) {
      renderEmptyResults(w, r, sourceURL_, rawQuery);
    } else {
      http::PlainError(w, 400, parsed.error().message());
    }
    co_return;
  }
  const bool page = parsed->Format == contracts::kFormatHTML;
  if (page && progressiveSvc_ && !views::IsHTMXRequest(r)) {
    // Named, not a temporary: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    PageParams params{sourceURL_, std::string(form.get("category")), std::string(form.get("time")),
                      std::string(form.get("type")), holdRows_};
    co_await ServeProgressivePage(progressiveSvc_, w, r, std::move(*parsed), std::move(params));
    co_return;
  }
  search::SearchTrace trace;
  if (parsed->Format == contracts::kFormatJSON && searchJSON_) {
    auto body = co_await searchJSON_(r.context, std::move(*parsed), &trace);
    w.header().set("Server-Timing", search::ServerTiming(trace));
    if (!body) {
      http::PlainError(w, 500, body.error().message());
      co_return;
    }
    w.header().set("Content-Type", "application/json; charset=utf-8");
    // The body is taken over rather than copied: an answer can be large.
    w.writeHeader(200);
    if (w.body().empty()) {
      w.mutableBody() = std::move(*body);
    } else {
      w.write(*body);
    }
    co_return;
  }
  // Kept for the page and the error answer once the request is handed on.
  const std::string query = parsed->Query;
  const std::int64_t pageno = parsed->Pageno;
  const contracts::OutputFormat format = parsed->Format;
  auto resp = co_await searchSvc_(r.context, std::move(*parsed), &trace);
  w.header().set("Server-Timing", search::ServerTiming(trace));
  if (!resp) {
    if (page) {
      renderEmptyResults(w, r, sourceURL_, query);
    } else {
      http::PlainError(w, 500, resp.error().message());
    }
    co_return;
  }

  if (page) {
    views::PageData data =
        views::FromResponse(*resp, query, pageno, form.get("category"), form.get("time"), form.get("type"));
    data.SourceURL = sourceURL_;
    if (auto ok = views::RenderSearchAuto(w, r, data); !ok) failAnswer(w, 500, ok.error().message());
    co_return;
  }
  if (auto ok = search::WriteSearchResponse(w, format, *resp); !ok) failAnswer(w, 500, ok.error().message());
}

boost::asio::awaitable<void> Handler::Preferences(http::ResponseWriter& w, http::Request& r) const {
  if (r.path != "/preferences") {
    http::PlainError(w, 404, kNotFound);
    co_return;
  }
  // The choices live in the browser; the posted form is not read.
  if (r.method == "POST") {
    http::Redirect(w, r, "/preferences", 302);
    co_return;
  }
  if (auto ok = views::RenderPreferences(w, sourceURL_); !ok) failAnswer(w, 500, ok.error().message());
}

boost::asio::awaitable<void> Handler::Healthz(http::ResponseWriter& w, http::Request&) const {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  w.write("OK");
  co_return;
}

boost::asio::awaitable<void> Handler::Autocompleter(http::ResponseWriter& w, http::Request& r) const {
  const std::string query(text::TrimSpace(search::ReadForm(r).get("q")));
  if (query.empty()) {
    w.writeHeader(400);
    co_return;
  }
  auto got = co_await autocompleteSvc_(r.context, query);
  std::string body;
  json::Writer out(body);
  if (!got) {
    out.BeginArray();
    out.EndArray();
  } else if (!*got) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& s : **got) out.String(s);
    out.EndArray();
  }
  body.push_back('\n');
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

http::Handler Handler::OpenSearch(std::string baseURL) const {
  auto shared = std::make_shared<const std::string>(std::move(baseURL));
  return [shared](http::ResponseWriter& w, http::Request&) { return serveOpenSearch(shared, w); };
}

Result<http::Handler> Handler::Config(const InstanceInfo& info) const {
  auto body = InstanceConfigJSON(info);
  if (!body) return std::unexpected(body.error());
  auto shared = std::make_shared<const std::string>(std::move(*body));
  return http::Handler([shared](http::ResponseWriter& w, http::Request&) { return serveJSON(shared, w); });
}

}  // namespace quarn::httpapi
