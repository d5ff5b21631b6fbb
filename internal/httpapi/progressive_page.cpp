#include "internal/httpapi/progressive_page.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "internal/search/merge.h"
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

namespace asio = boost::asio;

// What the search tells the page, in order, on the request's event loop.
// The page waits on `wake`, which every change cancels.
struct pageEvents {
  explicit pageEvents(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}

  std::optional<std::size_t> sources;  // set once the search got past the cache
  std::deque<contracts::SearchResponse> answers;
  std::optional<Result<contracts::SearchResponse>> done;
  asio::steady_timer wake;

  bool idle() const { return answers.empty() && !done; }
  void notify() { wake.cancel(); }
};

std::shared_ptr<const search::SearchObserver> observerFor(std::shared_ptr<pageEvents> events) {
  auto o = std::make_shared<search::SearchObserver>();
  o->planned = [events](std::size_t sources) {
    events->sources = sources;
    events->notify();
  };
  o->answered = [events](std::string_view, const contracts::SearchResponse& resp) {
    events->answers.push_back(resp);
    events->notify();
  };
  return o;
}

// The search as a task of its own, so the page can write while it runs. It
// owns copies of everything it uses.
asio::awaitable<void> runSearch(ObservedSearchFunc search, http::Context ctx, contracts::SearchRequest req,
                                std::shared_ptr<pageEvents> events) {
  Result<contracts::SearchResponse> outcome = Fail("search did not finish");
  try {
    // Named, not a temporary: g++ 12 mishandles temporaries with
    // destructors inside a co_await expression.
    auto observer = observerFor(events);
    outcome = co_await search(ctx, std::move(req), std::move(observer));
  } catch (const std::exception& e) {
    outcome = Fail(std::string("search failed: ") + e.what());
  } catch (...) {
    outcome = Fail("search failed");
  }
  events->done = std::move(outcome);
  events->notify();
}

// Writes `part` and sends it; false once the client cannot take it.
asio::awaitable<bool> sendPart(http::ResponseWriter& w, std::string& part) {
  w.write(part);
  part.clear();
  co_return co_await w.flush();
}

views::PageData pageModel(const contracts::SearchResponse& resp, const contracts::SearchRequest& req,
                          const PageParams& params) {
  views::PageData data = views::FromResponse(resp, req.Query, req.Pageno, params.category, params.time, params.type);
  data.SourceURL = params.sourceURL;
  return data;
}

}  // namespace

asio::awaitable<void> ServeProgressivePage(const ObservedSearchFunc& search, http::ResponseWriter& w,
                                           const http::Request& r, contracts::SearchRequest req, PageParams params) {
  auto events = std::make_shared<pageEvents>(co_await asio::this_coro::executor);
  asio::co_spawn(events->wake.get_executor(), runSearch(search, r.context, req, events), asio::detached);

  // The model of the frame: everything but the answer.
  const views::PageData frame = pageModel(contracts::SearchResponse{}, req, params);
  std::optional<views::StreamedPage> page;
  search::Merger merger;
  std::size_t sources = 0, answered = 0;
  bool writable = true;  // false once the client cannot be written to
  std::string failure;   // a part that could not be rendered
  std::string part;

  for (;;) {
    if (events->sources) {
      sources = std::max(sources, *events->sources);
      events->sources.reset();
      if (!page && failure.empty()) {
        auto begun = views::StreamedPage::Begin(frame, sources, part);
        if (begun) {
          page.emplace(std::move(*begun));
          w.header().set("Content-Type", "text/html; charset=utf-8");
          // Asks a buffering reverse proxy in front to pass the parts on
          // as they come.
          w.header().set("X-Accel-Buffering", "no");
          writable = co_await sendPart(w, part);
        } else {
          failure = begun.error().message();
        }
      }
      continue;
    }
    if (!events->answers.empty()) {
      contracts::SearchResponse resp = std::move(events->answers.front());
      events->answers.pop_front();
      ++answered;
      const std::size_t added = merger.Add(resp);
      if (!page || !writable || !failure.empty()) continue;
      if (!params.holdRows) {
        const auto& rows = merger.partial().Results;
        std::vector<views::ResultView> shown;
        shown.reserve(added);
        for (std::size_t i = rows.size() - added; i < rows.size(); ++i) shown.push_back(views::ResultViewOf(rows[i]));
        if (auto ok = page->Rows(shown, part); !ok) {
          failure = ok.error().message();
          part.clear();
          continue;
        }
      }
      page->Progress(answered, sources, part);
      writable = co_await sendPart(w, part);
      continue;
    }
    if (events->done) break;
    (void)co_await events->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  Result<contracts::SearchResponse> outcome = std::move(*events->done);
  if (!page) {
    // Nothing went out yet: the whole page at once, as without streaming.
    // A failed search shows the page without results; only a failure to
    // render the page of an answer is reported.
    views::PageData data;
    if (outcome) {
      data = pageModel(*outcome, req, params);
    } else {
      data.SourceURL = params.sourceURL;
      data.Query = req.Query;
    }
    if (auto ok = views::RenderSearch(w, data); !ok && outcome) http::PlainError(w, 500, ok.error().message());
    co_return;
  }
  if (!writable) co_return;
  if (!failure.empty()) {
    // The status went out with the first part: the message is appended.
    w.write(failure);
    w.write("\n");
    co_return;
  }
  const contracts::SearchResponse merged = outcome ? std::move(*outcome) : std::move(merger).Result();
  const views::PageData last = pageModel(merged, req, params);
  if (params.holdRows) {
    if (auto ok = page->Rows(last.Results, part); !ok) {
      w.write(ok.error().message());
      w.write("\n");
      co_return;
    }
  }
  if (auto ok = page->End(last, part); !ok) {
    w.write(ok.error().message());
    w.write("\n");
    co_return;
  }
  // The last part goes out as the handler returns, with the body's end.
  w.write(part);
}

}  // namespace quarn::httpapi
