#include "internal/platform/http/types.h"

#include <algorithm>

namespace quarn::http {

boost::asio::awaitable<bool> ResponseWriter::flush() {
  if (!flusher_) co_return true;
  writeHeader(200);
  const bool first = !streamed_;
  streamed_ = true;
  co_return co_await flusher_(*this, first);
}

std::string_view Header::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_)
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
}

void Header::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second.assign(value);
  auto first = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + first + 1, entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

void Header::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::del(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return EqualFold(e.first, name); }),
      entries_.end());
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
