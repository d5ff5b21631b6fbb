/*
 * Answers one search by asking the configured arXiv endpoint for a page of ten entries and turning
 * the Atom feed it sends back into rows. SearchQuery builds the address, fetches the body and
 * hands it to parseArxivAtom, which first gathers whole entries and then converts them, using
 * parseArxivPublished for the date. A failed fetch or a feed error goes back to the caller as it
 * came, so there is no partial answer. The engine keeps nothing of its own between searches beyond
 * the base address.
 */
#include "internal/engines/adapters/arxiv.h"

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/xml/reader.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

constexpr std::int64_t kPageSize = 10;

class ArxivEngine final : public Adapter {
 public:
  explicit ArxivEngine(const EngineEnv& env) : Adapter("arxiv", env.client, kClientFirst), base_(env.endpoints.arxiv) {}

  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    url::Values params;
    params.add("max_results", std::to_string(kPageSize));
    // Only the upstream query is trimmed; the response below repeats req.Query as it was given.
    params.add("search_query", "all:" + std::string(text::TrimSpace(req.Query)));
    params.add("start", std::to_string(pageOffset(req.Pageno, kPageSize)));
    StatusRule rule{http::SuccessStatus::Any2xx, 16384, http::kDefaultBodyLimit, "arxiv upstream error: "};
    auto get = newGet(base_ + "/api/query?" + params.encode(), rule);

    // A body past the limit comes back from here as an error, so a cut feed does not reach the
    // parser.
    auto resp = co_await fetchWhole(std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    auto rows = parseArxivAtom(resp->body);
    if (!rows) co_return std::unexpected(rows.error());

    auto out = contracts::EmptyResponse(req.Query);
    out.Results = contracts::List<contracts::MainResult>(std::move(*rows));
    co_return finishResponse(std::move(out));
  }

 private:
  std::string base_;
};

}  // namespace

std::optional<std::string> parseArxivPublished(std::string_view text) {
  auto t = dates::parseRfc3339(text::TrimSpace(text));
  if (!t) return std::nullopt;
  return dates::formatWithOffset(*t);
}

Result<std::vector<contracts::MainResult>> parseArxivAtom(std::string_view body) {
  xml::XmlReader reader(body);
  std::optional<arxivEntry> current;
  std::vector<arxivEntry> entries;
  for (;;) {
    auto tok = reader.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == xml::XmlTokenKind::EndOfDocument) break;
    if (tok->kind == xml::XmlTokenKind::EndElement) {
      if (current && text::ToLower(tok->name.local) == "entry") {
        // Completeness is judged at the end tag because id and title may come in either order.
        if (!current->Title.empty() && !current->ID.empty()) entries.push_back(std::move(*current));
        current.reset();
      }
      continue;
    }
    if (tok->kind != xml::XmlTokenKind::StartElement) continue;
    std::string name = text::ToLower(tok->name.local);
    if (name == "entry") {
      current.emplace();
      continue;
    }
    // Outside an entry there is nothing to fill, which is what keeps the feed's own title and id
    // out.
    if (!current) continue;
    std::string* field = name == "id"          ? &current->ID
                         : name == "title"     ? &current->Title
                         : name == "summary"   ? &current->Summary
                         : name == "published" ? &current->Published
                                               : nullptr;
    // Other elements are entered, not skipped, so a matching name deeper in the entry fills the
    // field too, and a later one replaces it.
    if (!field) continue;
    // A failed read leaves the field alone; the reader's error is sticky,
    // so the next token reports it and the whole feed fails.
    if (auto own = reader.readOwnText()) *field = std::string(text::TrimSpace(*own));
  }

  std::vector<contracts::MainResult> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    auto row = newResult("arxiv", "science", "default.html");
    row.Title = std::move(e.Title);
    row.Content = std::move(e.Summary);
    row.URL = std::move(e.ID);
    // An unreadable date leaves Pubdate empty and keeps the row.
    row.Pubdate = parseArxivPublished(e.Published);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const Engine> NewArxivEngine(const EngineEnv& env) { return std::make_shared<ArxivEngine>(env); }

}  // namespace quarn::engines::adapters
