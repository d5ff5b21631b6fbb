#include "internal/search/csv_writer.h"

#include <cmath>

#include "internal/platform/json/writer.h"
#include "internal/platform/text/text.h"
#include "internal/platform/url/url.h"

namespace quarn::search {

namespace {

bool fieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  std::size_t len;
  return text::IsSpace(text::DecodeRune(field, 0, len));
}

std::string_view stringOrEmpty(const json::Object& answer, std::string_view key) {
  const json::Value* v = json::Find(answer, key);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

Result<void> writeRows(BufferedWriter& out, const contracts::SearchResponse& response) {
  std::string row;
  auto emit = [&](std::span<const std::string_view> fields) {
    row.clear();
    appendCSVRow(row, fields);
    return out.write(row);
  };

  if (auto r = emit(csvRowHeader); !r) return r;
  for (const contracts::MainResult& res : response.Results) {
    std::string_view url = res.URL ? std::string_view(*res.URL) : std::string_view();
    std::string host = hostFromURL(url);
    std::string score = formatFloat(res.Score);
    const std::array<std::string_view, 7> fields = {res.Title, url, res.Content, host, res.Engine, score, "result"};
    if (auto r = emit(fields); !r) return r;
  }
  for (const json::Object& answer : response.Answers) {
    std::string_view url = stringOrEmpty(answer, "url");
    std::string host = hostFromURL(url);
    std::string score = scoreString(json::Find(answer, "score"));
    const std::array<std::string_view, 7> fields = {stringOrEmpty(answer, "title"),
                                                    url,
                                                    stringOrEmpty(answer, "content"),
                                                    host,
                                                    stringOrEmpty(answer, "engine"),
                                                    score,
                                                    "answer"};
    if (auto r = emit(fields); !r) return r;
  }
  for (const std::string& s : response.Suggestions) {
    const std::array<std::string_view, 7> fields = {s, "", "", "", "", "", "suggestion"};
    if (auto r = emit(fields); !r) return r;
  }
  for (const std::string& c : response.Corrections) {
    const std::array<std::string_view, 7> fields = {c, "", "", "", "", "", "correction"};
    if (auto r = emit(fields); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> BufferedWriter::write(std::string_view data) {
  if (err_) return std::unexpected(*err_);
  while (data.size() > kSize - buf_.size()) {
    if (buf_.empty()) {
      // Too big for the buffer: hand it on directly.
      if (auto r = sink_(data); !r) {
        err_ = r.error();
        return r;
      }
      return {};
    }
    std::size_t n = kSize - buf_.size();
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (auto r = flush(); !r) return r;
  }
  buf_.append(data);
  return {};
}

Result<void> BufferedWriter::flush() {
  if (err_) return std::unexpected(*err_);
  if (buf_.empty()) return {};
  auto r = sink_(buf_);
  buf_.clear();
  if (!r) err_ = r.error();
  return r;
}

void appendCSVRow(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view f = fields[i];
    if (!fieldNeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out += '"';
    for (std::size_t j = 0; j < f.size();) {
      std::size_t q = f.find('"', j);
      if (q == std::string_view::npos) {
        out.append(f.substr(j));
        break;
      }
      out.append(f.substr(j, q + 1 - j));
      out += '"';
      j = q + 1;
    }
    out += '"';
  }
  out += '\n';
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Plain notation with the shortest round-trip digits, as JSON has it in
  // its plain range but without switching to an exponent.
  std::string out;
  json::AppendPlainDouble(out, d);
  return out;
}

std::string scoreString(const json::Value* v) {
  if (v == nullptr) return {};
  const std::string* literal = v->if_number();
  if (literal == nullptr) return {};
  if (auto n = v->to_int64()) return std::to_string(*n);
  auto d = v->to_double();
  if (!d || !std::isfinite(*d)) return {};
  return formatFloat(*d);
}

std::string hostFromURL(std::string_view url) {
  if (text::TrimSpace(url).empty()) return {};
  auto parsed = url::Parse(url);
  if (!parsed) return {};
  return parsed->host();
}

Result<void> writeCSV(const WriteFunc& sink, const contracts::SearchResponse& response) {
  BufferedWriter out(sink);
  Result<void> r = writeRows(out, response);
  (void)out.flush();
  return r;
}

Result<void> writeCSV(http::ResponseWriter& w, const contracts::SearchResponse& response) {
  w.header().set("Content-Type", "text/csv; charset=utf-8");
  WriteFunc sink = [&w](std::string_view data) -> Result<void> {
    w.write(data);
    return {};
  };
  return writeCSV(sink, response);
}

}  // namespace quarn::search
