/*
 * Keeps the latest 403 or 429 answer for each engine, with any wait its Retry-After header asks
 * for. Responses arrive through the observer callback, and a search later asks for a note no older
 * than its own start. One mutex guards the map, so both sides may run on different threads.
 */
#include "internal/health/block_notes.h"

#include <ctime>

#include "internal/platform/text/text.h"

namespace quarn::health {

void BlockNotes::record(std::string_view engine, const http::ClientResponse& resp) {
  if (resp.status != 403 && resp.status != 429) return;
  Note note;
  note.status = resp.status;
  note.retryAfter = ParseRetryAfter(resp.header.get("Retry-After"), std::chrono::system_clock::now());
  // Steady time orders notes against a search's start even if the wall clock is reset; only the
  // header's date needs system time.
  note.at = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  notes_[std::string(engine)] = note;
}

std::optional<BlockNotes::Note> BlockNotes::since(std::string_view engine,
                                                  std::chrono::steady_clock::time_point start) const {
  std::lock_guard lock(mu_);
  auto it = notes_.find(std::string(engine));
  if (it == notes_.end() || it->second.at < start) return std::nullopt;
  return it->second;
}

// The callback holds a bare `this`, so the BlockNotes must outlive it.
std::function<void(const http::ClientResponse&)> BlockNotes::observer(std::string engine) {
  return [this, engine = std::move(engine)](const http::ClientResponse& resp) { record(engine, resp); };
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = text::TrimBytes(value, " \t");
  if (value.empty()) return std::nullopt;
  bool digits = true;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    // Capping by length before the loop keeps the sum from overflowing.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);  // beyond any cap in use
    std::int64_t n = 0;
    for (char c : value) n = n * 10 + (c - '0');
    return std::chrono::seconds(n);
  }
  // IMF-fixdate, the form servers send: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::tm tm{};
  std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // Reads the fields as UTC; mktime would shift them by the local zone.
  const std::time_t at = ::timegm(&tm);
  const std::time_t nowT = std::chrono::system_clock::to_time_t(now);
  // A date already past means no wait, not a negative one.
  return std::chrono::seconds(at > nowT ? at - nowT : 0);
}

}  // namespace quarn::health
