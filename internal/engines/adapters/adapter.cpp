/*
 * Runs the steps around an engine's own search. Search settles what can be answered without
 * sending anything, in a fixed order, and passes the rest to the engine's SearchQuery, which can
 * build a request, send it through a fetch helper and fill rows that already carry the engine's
 * name. Transport errors, refused statuses and cut bodies travel in one Result; each check acts
 * only while it still holds a response, so the first failure is the one reported.
 */
#include "internal/engines/adapters/adapter.h"

#include <fmt/format.h>

#include <limits>

#include "internal/platform/text/text.h"

namespace quarn::engines::adapters {

std::string userAgentPlain() { return "quarn/0.1"; }
std::string userAgentCompatible() { return fmt::format("quarn/0.1 (compatible; +{})", kProjectHomePage); }
std::string userAgentGoCompatible() { return fmt::format("trevoxin-go/0.1 (compatible; +{})", kProjectHomePage); }

bool blankQuery(const contracts::SearchRequest& req) { return text::TrimSpace(req.Query).empty(); }

namespace {

void initResult(contracts::MainResult& row, std::string_view engine, std::string_view category,
                std::string_view templ) {
  row.Template = templ;
  row.Engine = engine;
  row.Category = category;
  // URL and Engines are made present here; in a row left at its defaults both are written as null.
  row.URL.emplace();
  row.Engines = contracts::List<std::string>(std::vector<std::string>(1, std::string(engine)));
}

}  // namespace

contracts::MainResult newResult(std::string_view engine, std::string_view category, std::string_view templ) {
  contracts::MainResult row;
  initResult(row, engine, category, templ);
  return row;
}

// The reference points into `rows` and may dangle once the vector grows, so finish one row before
// appending the next.
contracts::MainResult& appendResult(std::vector<contracts::MainResult>& rows, std::string_view engine,
                                    std::string_view category, std::string_view templ) {
  contracts::MainResult& row = rows.emplace_back();
  initResult(row, engine, category, templ);
  return row;
}

// The count is taken at this moment, so call this after the last row is in.
contracts::SearchResponse finishResponse(contracts::SearchResponse resp) {
  resp.NumberOfResults = static_cast<std::int64_t>(resp.Results.size());
  return resp;
}

std::int64_t pageOffset(std::int64_t pageno, std::int64_t perPage) {
  // Zero and negative pages count as the first, which also keeps pageno - 1 from underflowing.
  if (pageno <= 1) return 0;
  // Divides before multiplying, because signed overflow is undefined. With perPage 10 the quotient
  // is 922337203685477580: page 922337203685477581 still multiplies out, and the next one is held
  // at the maximum. An ordinary page 3 gives 20.
  if (pageno - 1 > std::numeric_limits<std::int64_t>::max() / perPage) return std::numeric_limits<std::int64_t>::max();
  return (pageno - 1) * perPage;
}

http::ClientRequest newGet(std::string url, const StatusRule& rule) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.limitBody(rule.bodyLimit, rule.discardLimit, rule.accept);
  return req;
}

bool statusAccepted(int status, const StatusRule& rule) {
  if (rule.accept == http::SuccessStatus::Only200) return status == 200;
  return status >= 200 && status <= 299;
}

Error statusError(int status, const StatusRule& rule) {
  return Error(fmt::format("{}status {}", rule.errorPrefix, status));
}

void checkStatus(Result<http::ClientResponse>& resp, const StatusRule& rule) {
  // The error is built from the response's status before the assignment replaces that response.
  if (resp && !statusAccepted(resp->status, rule)) resp = std::unexpected(statusError(resp->status, rule));
}

// `resp` is taken by value so that it lives in the coroutine's frame; the result is awaited after
// the caller's own locals are gone.
boost::asio::awaitable<Result<contracts::SearchResponse>> answered(Result<contracts::SearchResponse> resp) {
  co_return std::move(resp);
}

// `client`, `rule` and `ctx` are held as references across the await, so they must outlive it.
// Only the request is owned here.
boost::asio::awaitable<Result<http::ClientResponse>> fetchChecked(const http::Client& client, http::ClientRequest req,
                                                                  const StatusRule& rule, const http::Context& ctx) {
  auto resp = co_await client.Do(std::move(req), ctx);
  checkStatus(resp, rule);
  co_return resp;
}

Adapter::Adapter(std::string name, std::shared_ptr<const http::Client> client)
    : Adapter(std::move(name), std::move(client), Prologue{}) {}

// The prologue is copied but its initName is a view, so the text behind it must outlive the
// adapter, as a literal does.
Adapter::Adapter(std::string name, std::shared_ptr<const http::Client> client, Prologue prologue)
    : name_(std::move(name)), client_(std::move(client)), prologue_(prologue) {}

std::optional<contracts::SearchResponse> Adapter::Refusal(const contracts::SearchRequest&) const {
  return std::nullopt;
}

boost::asio::awaitable<Result<contracts::SearchResponse>> Adapter::Search(const http::Context& ctx,
                                                                          const contracts::SearchRequest& req) const {
  auto notInitialized = [this] {
    return Error(fmt::format("{} engine not initialized",
                             prologue_.initName.empty() ? std::string_view(name_) : prologue_.initName));
  };
  // The client is tested here or after the blank query, with the refusal in between. An engine
  // that checks its client first therefore reports a missing one even for a query it would refuse,
  // while the others can refuse without a client.
  if (prologue_.clientCheck == ClientCheck::BeforeBlankQuery && !client_)
    return answered(std::unexpected(notInitialized()));
  if (auto refused = Refusal(req)) return answered(std::move(*refused));
  if (blankQuery(req)) return answered(contracts::EmptyResponse(req.Query));
  if (!client_) return answered(std::unexpected(notInitialized()));
  // `ctx` and `req` go on by reference and the awaitable is returned before it has finished, so
  // the caller must keep both alive until the await ends.
  return SearchQuery(ctx, req);
}

boost::asio::awaitable<Result<http::ClientResponse>> Adapter::fetch(http::ClientRequest req, const StatusRule& rule,
                                                                    const http::Context& ctx) const {
  // Dereferences the client untested, relying on Search to have reached SearchQuery with one
  // present.
  return fetchChecked(*client_, std::move(req), rule, ctx);
}

void Adapter::checkWhole(Result<http::ClientResponse>& resp, const StatusRule& rule) const {
  // Status first: a refused answer with an overlong body is reported by its status, not by its
  // length.
  checkStatus(resp, rule);
  if (resp && resp->truncated)
    resp = std::unexpected(Error(fmt::format("{} answer longer than {} bytes", name_, rule.bodyLimit)));
}

boost::asio::awaitable<Result<http::ClientResponse>> Adapter::fetchWhole(http::ClientRequest req,
                                                                         const StatusRule& rule,
                                                                         const http::Context& ctx) const {
  auto resp = co_await client_->Do(std::move(req), ctx);
  // Reads name_ after the transfer, so the adapter itself must outlive the await.
  checkWhole(resp, rule);
  co_return resp;
}

}  // namespace quarn::engines::adapters
