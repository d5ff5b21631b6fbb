// Helpers shared by the fuzz targets: a check that turns a broken promise
// into a crash libFuzzer records with its input, and a reader of the small
// text format the request targets take, so seed files stay readable and
// can be written by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/contracts/main_result.h"
#include "internal/platform/http/types.h"

namespace quarn::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `ok` is false; libFuzzer keeps the input.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Every row an engine hands on must be writable as JSON: a row that is not
// would fail the whole search answer.
inline void CheckRowsWritable(const std::vector<contracts::MainResult>& rows) {
  for (const auto& row : rows) Check(row.MarshalJSON().has_value(), "engine row cannot be written as JSON");
}

// Reads a request written as
//   METHOD TARGET
//   Name: value        (any number of header lines)
//                      (one empty line)
//   body bytes...
// Lines end in "\n". A missing method or target reads as GET /search. The
// query after '?' becomes raw_query; the Host and Content-Type headers are
// copied where the server would put them.
inline http::Request ParseRequestText(std::string_view text) {
  http::Request r;
  r.method = "GET";
  r.target = "/search";
  r.remote_addr = "127.0.0.1:40000";
  auto line_end = text.find('\n');
  std::string_view first = text.substr(0, line_end);
  text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
  if (auto sp = first.find(' '); sp != std::string_view::npos) {
    r.method = std::string(first.substr(0, sp));
    r.target = std::string(first.substr(sp + 1));
  } else if (!first.empty()) {
    r.target = std::string(first);
  }
  while (!text.empty()) {
    line_end = text.find('\n');
    std::string_view line = text.substr(0, line_end);
    text = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 1);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.add(line.substr(0, colon), value);
  }
  r.body = std::string(text);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.raw_path = r.path;
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.host = std::string(r.header.get("Host"));
  return r;
}

}  // namespace quarn::fuzz
