/*
 * Searches arXiv through its query API and turns the Atom feed it returns into result rows. Search
 * builds the address, fetches it under a status rule and hands the body to parseArxivAtom, which
 * first collects entries from the XML tokens and then makes one row per entry. Publication times
 * go through parseArxivPublished, which relies on parseRfc3339 for all validation. The engine
 * holds only its client and base address, both set at construction, and a search changes neither.
 */
#include "internal/engines/arxiv.h"

#include <fmt/format.h>

#include <limits>

#include "internal/engines/engine_factories.h"
#include "internal/engines/xml_reader.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines {
namespace {

constexpr std::int64_t kPageSize = 10;

// Reads `n` decimal digits at s[i]; -1 when any is not a digit.
int digits(std::string_view s, std::size_t i, std::size_t n) {
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    // There is no bounds check: the caller must know that i + n stays within s, as parseRfc3339
    // does from its size tests.
    char c = s[i + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// 2024 and 2000 are leap years, 1900 is not.
bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; parseRfc3339 tests the month before it calls
// this.
int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// The feed offset of a page: ten entries per page, never negative, and
// saturated rather than overflowing for absurd page numbers.
std::int64_t pageStart(std::int64_t pageno) {
  std::int64_t start = 0;
  // Also keeps pageno - 1 below from overflowing for the smallest possible value.
  if (pageno <= 1) return 0;
  // Page 3 gives 20. On overflow the builtin returns true and leaves a wrapped product in start,
  // so that value is not used.
  if (__builtin_mul_overflow(pageno - 1, kPageSize, &start)) return std::numeric_limits<std::int64_t>::max();
  return start;
}

class ArxivEngine final : public Engine {
 public:
  explicit ArxivEngine(const EngineEnv& env) : client_(env.client), base_(env.endpoints.arxiv) {}

  std::string Name() const override { return "arxiv"; }

  boost::asio::awaitable<Result<contracts::SearchResponse>> Search(const http::Context& ctx,
                                                                   contracts::SearchRequest req) const override {
    // Comes before the blank-query test, so without a client even a blank query is an error.
    if (!client_) co_return std::unexpected(Error("arxiv engine not initialized"));
    if (blankQuery(req)) co_return emptyResponse(req.Query);

    url::Values params;
    params.add("max_results", std::to_string(kPageSize));
    // The "all:" prefix makes arXiv search every field. Only the upstream query is trimmed; the
    // response carries the query as it was given.
    params.add("search_query", "all:" + std::string(text::TrimSpace(req.Query)));
    params.add("start", std::to_string(pageStart(req.Pageno)));
    StatusRule rule{http::SuccessStatus::Any2xx, 16384, http::kDefaultBodyLimit, "arxiv upstream error: "};
    auto get = newGet(base_ + "/api/query?" + params.encode(), rule);

    auto resp = co_await fetchChecked(*client_, std::move(get), rule, ctx);
    if (!resp) co_return std::unexpected(resp.error());
    // A cut answer is not the answer; say so rather than report the parse
    // error of its cut end.
    if (resp->truncated)
      co_return std::unexpected(Error(fmt::format("arxiv answer longer than {} bytes", rule.bodyLimit)));
    auto rows = parseArxivAtom(resp->body);
    if (!rows) co_return std::unexpected(rows.error());

    auto out = emptyResponse(req.Query);
    out.Results = contracts::List<contracts::MainResult>(std::move(*rows));
    co_return finishResponse(std::move(out));
  }

 private:
  std::shared_ptr<const http::Client> client_;
  std::string base_;
};

}  // namespace

// Tests the fixed positions first: 20 characters is the shortest valid form, as in
// 2024-03-05T14:00:00Z, and that size test makes every index up to 19 valid. The fields stay in
// the written offset, which is recorded beside them and not applied.
std::optional<Rfc3339Time> parseRfc3339(std::string_view s) {
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  Rfc3339Time t;
  t.year = digits(s, 0, 4);
  t.month = digits(s, 5, 2);
  t.day = digits(s, 8, 2);
  t.hour = digits(s, 11, 2);
  t.minute = digits(s, 14, 2);
  t.second = digits(s, 17, 2);
  // digits gives -1 for a non-digit, so the lower bounds also reject malformed numbers. The month
  // must be tested before daysInMonth uses it. A leap second, :60, is refused.
  if (t.year < 0 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    return std::nullopt;
  std::size_t i = 19;
  // A fraction needs at least one digit and is skipped, not stored.
  if (s[i] == '.' || s[i] == ',') {
    std::size_t first = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == first) return std::nullopt;
  }
  // When the fraction runs to the end of the text, zone is empty and is refused below.
  std::string_view zone = s.substr(i);
  if (zone == "Z") return t;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  int oh = digits(zone, 1, 2), om = digits(zone, 4, 2);
  if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
  // "-05:30" becomes -(5 * 60 + 30) = -330.
  t.offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  return t;
}

// Rewrites the time without converting it: 2024-03-05T14:00:00-05:30 becomes "2024-03-05
// 14:00:00-0530".
std::optional<std::string> parseArxivPublished(std::string_view text) {
  auto t = parseRfc3339(text::TrimSpace(text));
  if (!t) return std::nullopt;
  // The sign is printed on its own, so the hours and minutes come from the magnitude: 330 gives 05
  // and 30.
  int off = t->offsetMinutes < 0 ? -t->offsetMinutes : t->offsetMinutes;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{}{:02d}{:02d}", t->year, t->month, t->day, t->hour,
                     t->minute, t->second, t->offsetMinutes < 0 ? '-' : '+', off / 60, off % 60);
}

Result<std::vector<contracts::MainResult>> parseArxivAtom(std::string_view body) {
  XmlReader reader(body);
  // Set only between an entry's start and end tags, which keeps the feed's own title and id out of
  // the rows.
  std::optional<arxivEntry> current;
  std::vector<arxivEntry> entries;
  for (;;) {
    auto tok = reader.next();
    if (!tok) return std::unexpected(tok.error());
    if (tok->kind == XmlTokenKind::EndOfDocument) break;
    if (tok->kind == XmlTokenKind::EndElement) {
      if (current && text::ToLower(tok->name.local) == "entry") {
        // An entry without a title or an id is dropped; a missing summary or date does not matter.
        if (!current->Title.empty() && !current->ID.empty()) entries.push_back(std::move(*current));
        current.reset();
      }
      continue;
    }
    if (tok->kind != XmlTokenKind::StartElement) continue;
    // Names are matched without namespace prefix and without regard to case.
    std::string name = text::ToLower(tok->name.local);
    if (name == "entry") {
      current.emplace();
      continue;
    }
    if (!current) continue;
    std::string* field = name == "id"          ? &current->ID
                         : name == "title"     ? &current->Title
                         : name == "summary"   ? &current->Summary
                         : name == "published" ? &current->Published
                                               : nullptr;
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
    // A date that does not parse leaves Pubdate empty and keeps the row.
    row.Pubdate = parseArxivPublished(e.Published);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<const Engine> NewArxivEngine(const EngineEnv& env) { return std::make_shared<ArxivEngine>(env); }

}  // namespace quarn::engines
