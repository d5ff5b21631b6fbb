/*
 * Searches the Crossref works API and maps each work to a science result. SearchQuery builds the
 * request, awaits it, has the response checked and passes it to answer, which parses the body into
 * crossrefItem values and moves each into a row through crossrefResult. Reading is strict: one
 * member of the wrong type fails the whole answer, while an absent one leaves its field empty.
 * Dates arrive as lists of numbers and are normalised through a day count, so parts out of range
 * roll over.
 */
#include "internal/engines/adapters/crossref.h"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <utility>

#include "internal/engines/adapters/adapter.h"
#include "internal/engines/adapters/factories.h"
#include "internal/platform/json/fields.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"

namespace quarn::engines::adapters {
namespace {

namespace fields = quarn::json::fields;
// The member errors of these answers quote the key.
constexpr auto kQuoted = fields::Style::Quoted;

// The request sends no row count, so this has to match the number of works the API returns per
// page by default, or pages would overlap or leave gaps.
constexpr std::int64_t kPageSize = 20;
// The members read below; the parse keeps no others.
constexpr std::array<std::string_view, 12> kMembers = {"message", "items",     "type",  "URL",     "DOI",       "abstract",
                                                       "page",    "publisher", "title", "subject", "published", "date-parts"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the end of the shifted year.
  y -= m <= 2;
  // Rounds down for negative years as well: -1 becomes -400 / 400 = -1, where plain division would
  // give 0.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // Days since March 1. The fraction yields the days before each month: for April (153 * 1 + 2) /
  // 5 = 31.
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to
  // 1970-01-01. For that date the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, std::int64_t& m, std::int64_t& d) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: (146096 - 100 + 4 - 1) / 365 is 399, and without it the result would be 400, outside the
  // era.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year that daysFromCivil took them out of.
  y = yoe + era * 400 + (m <= 2);
}

// `s` without the white space around it; taken over when it has none.
std::string trimmed(std::string&& s) {
  const std::string_view t = text::TrimSpace(s);
  // An equal size means nothing was trimmed, so the buffer can be moved. Otherwise `t` still
  // points into `s` and is copied out.
  if (t.size() == s.size()) return std::move(s);
  return std::string(t);
}

// Division in C++ rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: floorDiv(-1, 12) is -1. `b` must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Result<std::vector<std::vector<std::int64_t>>> readDateParts(const boost::json::object& published) {
  auto outer = fields::readArray(published, {}, "date-parts", kQuoted);
  if (!outer) return std::unexpected(outer.error());
  std::vector<std::vector<std::int64_t>> parts;
  if (!*outer) return parts;
  for (const auto& inner : **outer) {
    // Added before the null check, so a null list keeps its place as an empty row.
    auto& row = parts.emplace_back();
    if (inner.is_null()) continue;
    if (!inner.is_array()) return fields::notKindError("date-parts", "a list of lists");
    for (const auto& n : inner.get_array()) {
      if (n.is_null()) {
        // A null number becomes 0 so that the parts after it keep their positions.
        row.push_back(0);
      } else if (n.is_int64()) {
        row.push_back(n.get_int64());
      } else {
        return fields::notKindError("date-parts", "a list of lists of integers");
      }
    }
  }
  return parts;
}

Result<crossrefItem> readItem(const boost::json::value& v) {
  crossrefItem item;
  auto obj = fields::asObject(v, "items", kQuoted);
  if (!obj) return std::unexpected(obj.error());
  if (!*obj) return item;
  const auto& o = **obj;
  // Pairs each key with the field it fills, so the loop below treats all the plain strings alike
  // and stops at the first error.
  const std::initializer_list<std::pair<std::string_view, std::string*>> texts = {
      {"type", &item.Type},         {"URL", &item.URL},   {"DOI", &item.DOI},
      {"abstract", &item.Abstract}, {"page", &item.Page}, {"publisher", &item.Publisher}};
  for (auto [key, field] : texts) {
    auto s = fields::readString(o, {}, key, kQuoted);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto title = fields::readStringList(o, {}, "title", kQuoted);
  if (!title) return std::unexpected(title.error());
  item.Title = std::move(*title);
  auto subject = fields::readStringList(o, {}, "subject", kQuoted);
  if (!subject) return std::unexpected(subject.error());
  item.Subject = std::move(*subject);
  auto published = fields::readObject(o, {}, "published", kQuoted);
  if (!published) return std::unexpected(published.error());
  // Without the member, Published stays unset, and crossrefResult then leaves the date alone.
  if (*published) {
    auto parts = readDateParts(**published);
    if (!parts) return std::unexpected(parts.error());
    item.Published = crossrefPublished{std::move(*parts)};
  }
  return item;
}

class CrossrefEngine final : public Adapter {
 public:
  explicit CrossrefEngine(const EngineEnv& env)
      : Adapter("crossref", env.client, kClientFirst), base_(env.endpoints.crossref) {}

  // Building the request and reading the answer happen outside the
  // coroutine, whose frame lives as long as the transfer.
  boost::asio::awaitable<Result<contracts::SearchResponse>> SearchQuery(
      const http::Context& ctx, const contracts::SearchRequest& req) const override {
    auto resp = co_await client().Do(request(req), ctx);
    // Must come before answer, which looks at nothing but the error and the body.
    checkWhole(resp, kRule);
    co_return answer(resp, req);
  }

 private:
  inline static const StatusRule kRule{http::SuccessStatus::Any2xx, 16384, http::kDefaultBodyLimit,
                                       "crossref upstream error: "};

  http::ClientRequest request(const contracts::SearchRequest& req) const {
    url::Values params;
    params.add("offset", std::to_string(pageOffset(req.Pageno, kPageSize)));
    params.add("query", std::string(text::TrimSpace(req.Query)));
    return newGet(base_ + "/works?" + params.encode(), kRule);
  }

  static Result<contracts::SearchResponse> answer(const Result<http::ClientResponse>& resp,
                                                  const contracts::SearchRequest& req) {
    if (!resp) return std::unexpected(resp.error());
    auto items = parseCrossrefWorks(resp->body);
    if (!items) return std::unexpected(items.error());

    auto out = contracts::EmptyResponse(req.Query);
    out.Results.reserve(items->size());
    for (auto& item : *items) out.Results.push_back(crossrefResult(std::move(item)));
    return finishResponse(std::move(out));
  }

  std::string base_;
};

}  // namespace

Result<std::vector<crossrefItem>> parseCrossrefWorks(std::string_view body) {
  auto parsed = fields::parseJsonBody(body, kMembers);
  if (!parsed) return std::unexpected(parsed.error());
  const boost::json::value& doc = parsed->value();
  std::vector<crossrefItem> items;
  // "answer" is only the label used in the error; the root has no key of its own.
  auto root = fields::asObject(doc, "answer", kQuoted);
  if (!root) return std::unexpected(root.error());
  if (!*root) return items;
  auto message = fields::readObject(**root, {}, "message", kQuoted);
  if (!message) return std::unexpected(message.error());
  if (!*message) return items;
  auto list = fields::readArray(**message, {}, "items", kQuoted);
  if (!list) return std::unexpected(list.error());
  if (!*list) return items;
  items.reserve((*list)->size());
  for (const auto& v : **list) {
    auto item = readItem(v);
    // One unreadable entry fails the whole answer instead of being skipped.
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

// Only the first list counts, and a missing month or day is taken as 1. Parts out of range roll
// over: {2023, 2, 29} gives 2023-03-01, and {2024, 14} gives 2025-02-01.
std::optional<std::string> parseCrossrefDateParts(const std::vector<std::vector<std::int64_t>>& dateParts) {
  if (dateParts.empty() || dateParts.front().empty()) return std::nullopt;
  const auto& p = dateParts.front();
  std::int64_t year = p[0];
  std::int64_t month = p.size() > 1 ? p[1] : 1;
  std::int64_t day = p.size() > 2 ? p[2] : 1;
  // Far beyond any printable year; the bound keeps the arithmetic exact.
  constexpr std::int64_t kYearBound = 1'000'000'000, kPartBound = 1'000'000'000'000;
  // Checked before any arithmetic, since values near the 64-bit limits would overflow in the sums
  // below.
  if (year < -kYearBound || year > kYearBound || month < -kPartBound || month > kPartBound || day < -kPartBound ||
      day > kPartBound)
    return std::nullopt;
  std::int64_t months = year * 12 + (month - 1);
  // Rounding down keeps the month within 1 to 12. Month 0 of 2024 makes 24287 months, which is
  // year 2023 and month 12.
  std::int64_t y = floorDiv(months, 12);
  std::int64_t m = months - y * 12 + 1;
  std::int64_t d = 0;
  // The day is added to the count of the month's first day, so it can cross month and year ends in
  // both directions.
  civilFromDays(daysFromCivil(y, m, 1) + (day - 1), y, m, d);
  // Tested after the roll-over, because a large month or day can carry the year across either
  // bound.
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d} 00:00:00+0000", y, m, d);
}

contracts::MainResult crossrefResult(crossrefItem item) {
  auto row = newResult("crossref", "science", "default.html");
  if (!item.Title.empty()) row.Title = trimmed(std::move(item.Title.front()));
  row.Content = trimmed(std::move(item.Abstract));
  row.URL = trimmed(std::move(item.URL));
  // The URL is trimmed first, so one of only white space also falls back to the DOI, which is used
  // as it stands without a resolver prefix.
  if (row.URL->empty()) row.URL = trimmed(std::move(item.DOI));
  if (item.Published) row.Pubdate = parseCrossrefDateParts(item.Published->DateParts);
  return row;
}

std::shared_ptr<const Engine> NewCrossrefEngine(const EngineEnv& env) { return std::make_shared<CrossrefEngine>(env); }

}  // namespace quarn::engines::adapters
