#include "internal/search/merge.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"

namespace quarn::search {
namespace {

void unionStrings(contracts::List<std::string>& dest, const contracts::List<std::string>& src,
                  std::unordered_set<std::string>& seen) {
  for (const auto& s : src)
    if (seen.insert(s).second) dest.push_back(s);
}

// The bytes of a host taken as written: letters, digits and "-._~".
constexpr std::array<bool, 256> kPlainHostBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c)
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  return t;
}();

bool isPlainHostByte(unsigned char c) { return kPlainHostBytes[c]; }

// The first byte at or after `i` that the link key must look at: a
// control byte or DEL, "%", "?" or "#"; the size when there is none.
std::size_t nextKeyByte(std::string_view s, std::size_t i) {
  auto special = [](unsigned char c) { return c < 0x20 || c == 0x7F || c == '%' || c == '?' || c == '#'; };
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i control = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
    const __m128i marks = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')),
                                       _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('?')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('#'))));
    if (const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, marks))); m != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(m));
  }
#endif
  while (i < s.size() && !special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Appends what the URL parser makes of host and path, read straight off
// the text of the usual link: "http://" or "https://", a host of letters,
// digits and "-._~" only (no user, port or IPv6 literal), a path without
// escapes, no escape in the fragment and no control byte anywhere. Such a
// host and path are taken as written. Anything else appends nothing and
// returns false, for the parser to read.
bool appendPlainHostAndPath(std::string& out, std::string_view raw) {
  const std::size_t start = url::HTTPSchemePrefixLength(raw);
  if (start == 0) return false;
  std::size_t i = start;
  while (i < raw.size() && isPlainHostByte(static_cast<unsigned char>(raw[i]))) ++i;
  if (i == start || (i < raw.size() && raw[i] != '/' && raw[i] != '?' && raw[i] != '#')) return false;
  // The path ends at the first "?" or "#", the query at the first "#"
  // after it. Escapes are decoded in the path and checked in the fragment;
  // the query is kept as it is.
  enum class Part { Path, Query, Fragment } part = Part::Path;
  std::size_t pathEnd = raw.size();
  for (std::size_t j = nextKeyByte(raw, i); j < raw.size(); j = nextKeyByte(raw, j + 1)) {
    const auto c = static_cast<unsigned char>(raw[j]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '%') {
      if (part != Part::Query) return false;
    } else if (c == '?') {
      if (part == Part::Path) {
        pathEnd = j;
        part = Part::Query;
      }
    } else if (part != Part::Fragment) {  // '#'
      if (part == Part::Path) pathEnd = j;
      part = Part::Fragment;
    }
  }
  out.append(raw.substr(start, pathEnd - start));
  return true;
}

void appendURLKey(std::string& out, const contracts::MainResult& row) {
  const std::string_view raw = row.URL ? std::string_view(*row.URL) : std::string_view();
  if (appendPlainHostAndPath(out, raw)) return;
  auto parsed = url::Parse(raw);
  if (parsed && !parsed->host().empty()) {
    out += parsed->host();
    out += parsed->path();
    return;
  }
  out += raw;
}

}  // namespace

std::string resultURLKey(const contracts::MainResult& row) {
  std::string key;
  appendURLKey(key, row);
  return key;
}

namespace {

// Appends `s` lower-cased; ASCII text, the usual case, in one pass over
// the copy, sixteen bytes at a time. The copy is followed by sixteen zero
// bytes while it is lower-cased, so that its last block is read whole
// without reading a byte that was not written; the size handed back ends
// the text before them.
void appendLower(std::string& out, std::string_view s) {
  constexpr std::size_t kPadding = 16;
  const std::size_t start = out.size();
  bool ascii = true;
  out.resize_and_overwrite(start + s.size() + kPadding, [&](char* buf, std::size_t) {
    char* p = buf + start;
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    std::memset(p + s.size(), 0, kPadding);
#if defined(__SSE2__)
    for (std::size_t i = 0; i < s.size(); i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(v) != 0) {
        ascii = false;
        break;
      }
      // ASCII bytes compare the same signed: 'A' to 'Z' get the 0x20 bit.
      const __m128i upper =
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('A' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('Z' + 1)));
      v = _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    }
#else
    for (std::size_t i = 0; ascii && i < s.size(); ++i) {
      const char c = p[i];
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (c >= 'A' && c <= 'Z') p[i] = static_cast<char>(c + ('a' - 'A'));
    }
#endif
    return ascii ? start + s.size() : start;
  });
  if (!ascii) out += text::ToLower(s);
}

std::size_t keyLength(const contracts::MainResult& row) {
  return row.Engine.size() + row.Title.size() + (row.URL ? row.URL->size() : 0) + 2;
}

}  // namespace

void appendDedupKey(std::string& out, const contracts::MainResult& row) {
  appendLower(out, row.Engine);
  out += '|';
  appendLower(out, row.Title);
  out += '|';
  appendURLKey(out, row);
}

std::string resultDedupKey(const contracts::MainResult& row) {
  std::string key;
  key.reserve(keyLength(row));
  appendDedupKey(key, row);
  return key;
}

void KeySet::reserve(std::size_t keys, std::size_t bytes) {
  text_.reserve(held_ + bytes);
  std::size_t slots = 16;
  while (slots < 2 * (used_ + keys)) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

void KeySet::grow(std::size_t slots) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots));
  for (const Slot& s : old) {
    if (s.size == kEmpty) continue;
    std::size_t i = s.hash & (slots - 1);
    while (slots_[i].size != kEmpty) i = (i + 1) & (slots - 1);
    slots_[i] = s;
  }
}

bool KeySet::addPending() {
  if (2 * (used_ + 1) > slots_.size()) grow(std::max<std::size_t>(16, 2 * slots_.size()));
  const std::string_view key = std::string_view(text_).substr(held_);
  const std::size_t hash = std::hash<std::string_view>{}(key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (; slots_[i].size != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].hash == hash && textOf(slots_[i]) == key) {
      text_.resize(held_);
      return false;
    }
  }
  slots_[i] = Slot{hash, held_, key.size()};
  held_ = text_.size();
  ++used_;
  return true;
}

void Merger::reserve(const std::vector<contracts::SearchResponse>& responses) {
  std::size_t rows = 0, bytes = 0;
  for (const auto& resp : responses) {
    rows += resp.Results.size();
    for (const auto& row : resp.Results) bytes += keyLength(row);
  }
  merged_.Results.reserve(merged_.Results.size() + rows);
  seenResults_.reserve(rows, bytes);
}

std::size_t Merger::Add(const contracts::SearchResponse& resp) { return Add(contracts::SearchResponse(resp)); }

std::size_t Merger::Add(contracts::SearchResponse&& resp) {
  if (merged_.Query.empty()) merged_.Query = resp.Query;
  merged_.NumberOfResults = std::max(merged_.NumberOfResults, resp.NumberOfResults);
  std::size_t added = 0;
  for (auto& row : resp.Results) {
    appendDedupKey(seenResults_.pending(), row);
    if (seenResults_.addPending()) {
      merged_.Results.emplace_back(std::move(row));
      ++added;
    }
  }
  for (auto& answer : resp.Answers) {
    std::string text;
    if (!json::AppendObject(text, answer, json::WriteOptions{.sort_keys = true})) {
      merged_.Answers.push_back(std::move(answer));
      continue;
    }
    if (seenAnswers_.insert(std::move(text)).second) merged_.Answers.push_back(std::move(answer));
  }
  unionStrings(merged_.Corrections, resp.Corrections, seenCorrections_);
  unionStrings(merged_.Suggestions, resp.Suggestions, seenSuggestions_);
  for (auto& box : resp.Infoboxes) merged_.Infoboxes.push_back(std::move(box));
  for (auto& pair : resp.UnresponsiveEngines) merged_.UnresponsiveEngines.push_back(std::move(pair));
  return added;
}

contracts::SearchResponse MergeResponses(std::vector<contracts::SearchResponse> responses) {
  Merger m;
  m.reserve(responses);
  for (auto& resp : responses) m.Add(std::move(resp));
  return std::move(m).Result();
}

}  // namespace quarn::search
