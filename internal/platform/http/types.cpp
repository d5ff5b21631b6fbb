#include "internal/platform/http/types.h"

#include <algorithm>

namespace quarn::http {

boost::asio::awaitable<void> Answered() { co_return; }

boost::asio::awaitable<bool> ResponseWriter::flush() {
  if (!flusher_) co_return true;
  writeHeader(200);
  const bool first = !streamed_;
  streamed_ = true;
  co_return co_await flusher_(*this, first);
}

namespace {
// What a cleared header list or a reset writer keeps for reuse.
constexpr std::size_t kKeptEntries = 32;
constexpr std::size_t kKeptText = 1024;
constexpr std::size_t kKeptBody = 4096;

// Empties `s`, giving its memory back when it is large.
void clearKeepingSmall(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}
}  // namespace

std::string_view Header::get(std::string_view name) const {
  for (const auto& [k, v] : entries())
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries())
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  auto live = entries();
  return std::any_of(live.begin(), live.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (!EqualFold(entries_[i].first, name)) continue;
    entries_[i].second.assign(value);
    dropFrom(i + 1, name);
    return;
  }
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  if (size_ < entries_.size()) {
    entries_[size_].first.assign(name);
    entries_[size_].second.assign(value);
  } else {
    entries_.emplace_back(std::string(name), std::string(value));
  }
  ++size_;
}

void Header::del(std::string_view name) { dropFrom(0, name); }

void Header::dropFrom(std::size_t from, std::string_view name) {
  // Kept entries move down in order; dropped ones end up as spare slots.
  std::size_t kept = from;
  for (std::size_t i = from; i < size_; ++i) {
    if (EqualFold(entries_[i].first, name)) continue;
    if (i != kept) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  size_ = kept;
}

void Header::clear() {
  if (entries_.size() > kKeptEntries) entries_.resize(kKeptEntries);
  for (auto& [name, value] : entries_) {
    clearKeepingSmall(name, kKeptText);
    clearKeepingSmall(value, kKeptText);
  }
  size_ = 0;
}

void ResponseWriter::reset() {
  header_.clear();
  status_ = 200;
  wrote_header_ = false;
  streamed_ = false;
  clearKeepingSmall(body_, kKeptBody);
  flusher_ = nullptr;
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

}  // namespace quarn::http
