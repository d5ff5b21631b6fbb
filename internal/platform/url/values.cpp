#include "internal/platform/url/values.h"

#include <algorithm>

#include "internal/platform/url/escape.h"

namespace quarn::url {

void Values::add(std::string name, std::string value) { pairs_.emplace_back(std::move(name), std::move(value)); }

void Values::set(std::string_view name, std::string value) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.first == name; });
  if (it == pairs_.end()) {
    pairs_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  const auto first = it - pairs_.begin();
  pairs_.erase(std::remove_if(pairs_.begin() + first + 1, pairs_.end(), [&](const Pair& p) { return p.first == name; }),
               pairs_.end());
}

void Values::erase(std::string_view name) {
  std::erase_if(pairs_, [&](const Pair& p) { return p.first == name; });
}

bool Values::has(std::string_view name) const { return find(name) != nullptr; }

std::string Values::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? *v : std::string();
}

const std::string* Values::find(std::string_view name) const {
  for (const auto& p : pairs_) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

std::vector<std::string> Values::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& p : pairs_) {
    if (p.first == name) out.push_back(p.second);
  }
  return out;
}

std::string Values::encode() const {
  std::vector<const Pair*> sorted;
  sorted.reserve(pairs_.size());
  for (const auto& p : pairs_) sorted.push_back(&p);
  // Stable, so the values of one name keep the order they were added in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pair* a, const Pair* b) { return a->first < b->first; });
  std::string out;
  for (const Pair* p : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  auto note = [&](Error e) {
    if (!out.error) out.error = std::move(e);
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name) {
      note(name.error());
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      note(value.error());
      continue;
    }
    out.values.add(std::move(*name), std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return detail::Escape(s, detail::Mode::QueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return detail::Unescape(s, detail::Mode::QueryComponent); }

std::string PathEscape(std::string_view s) { return detail::Escape(s, detail::Mode::PathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return detail::Unescape(s, detail::Mode::PathSegment); }

}  // namespace quarn::url
