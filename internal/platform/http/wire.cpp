#include "internal/platform/http/wire.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>

#include "internal/platform/http/token.h"
#include "internal/platform/text/scan.h"

namespace quarn::http::wire {

namespace bhttp = boost::beast::http;

namespace {

// Writes a response head into room sized for it beforehand: each piece is
// one copy, with no check of the room per piece.
class HeadWriter {
 public:
  explicit HeadWriter(char* at) : at_(at) {}
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view may point nowhere
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void put(char c) { *at_++ = c; }
  void number(std::uint64_t n) { at_ = std::to_chars(at_, at_ + 20, n).ptr; }
  void hex(std::uint64_t n) { at_ = std::to_chars(at_, at_ + 16, n, 16).ptr; }
  // "name: value\r\n", with line breaks and NULs in the value turned into
  // spaces, so that no value can end the header block early or add
  // headers of its own. Values (a policy, a digest) are long and almost never
  // hold such a byte, so they are checked wide first and copied whole.
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    char* v = at_;
    put(value);
    put("\r\n");
    if (text::findAny(value, '\r', '\n', '\0', 0) == std::string_view::npos) return;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (v[i] == '\r' || v[i] == '\n' || v[i] == '\0') v[i] = ' ';
  }
  char* at() const { return at_; }

 private:
  char* at_;
};

// The most a field takes beyond its name and value: ": " and CRLF.
constexpr std::size_t kFieldFrame = 4;
// Room for the status line's fixed parts and the server's own fields
// (Transfer-Encoding or Content-Length, Connection) beyond the Date value
// and a declared length, and a chunk size line.
constexpr std::size_t kHeadSlack = 192;

// How the framer treats a header field by its name.
enum class FieldKind { kPlain, kSkipped, kContentLength, kConnection, kTransferEncoding, kDate };

FieldKind Classify(std::string_view k) {
  if (!IsToken(k)) return FieldKind::kSkipped;
  switch (k[0] | 0x20) {
    case 'c':
      if (EqualFold(k, "Content-Length")) return FieldKind::kContentLength;
      if (EqualFold(k, "Connection")) return FieldKind::kConnection;
      break;
    case 't':
      if (EqualFold(k, "Transfer-Encoding")) return FieldKind::kTransferEncoding;
      break;
    case 'd':
      if (EqualFold(k, "Date")) return FieldKind::kDate;
      break;
  }
  return FieldKind::kPlain;
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version, error_code&) {
  r_.method.assign(method.data(), method.size());
  r_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value, error_code&) {
  std::string_view n(name.data(), name.size()), v(value.data(), value.size());
  r_.header.add(n, v);
  if (f == bhttp::field::host) {
    ++host_count_;
    r_.host.assign(v);
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length && *length <= max_body_) r_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::take(string_view body, error_code& ec) {
  if (body.size() > max_body_ - r_.body.size()) {
    over_cap_ = true;
    ec = bhttp::error::body_limit;
    return 0;
  }
  r_.body.append(body.data(), body.size());
  return body.size();
}

bool AppendPlainFields(std::string& out, std::span<const Header::Entry> fields) {
  for (const auto& [k, v] : fields)
    if (Classify(k) != FieldKind::kPlain) return false;
  std::size_t room = 0;
  for (const auto& [k, v] : fields) room += k.size() + v.size() + kFieldFrame;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* start, std::size_t) {
    HeadWriter w(start + at);
    for (const auto& [k, v] : fields) w.field(k, v);
    return static_cast<std::size_t>(w.at() - start);
  });
  return true;
}

bool ParseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path = r.raw_path = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t[0] != '/') {
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    auto sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    auto rest = t.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    auto authority = rest.substr(0, end);
    if (authority.empty()) return false;
    r.host.assign(authority);
    t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (t[0] == '?') {
      r.raw_path = "/";
      r.raw_query.assign(t.substr(1));
      t = {};
    }
  }
  if (!t.empty()) {
    auto q = t.find('?');
    r.raw_path.assign(t.substr(0, q));
    if (q != std::string_view::npos) r.raw_query.assign(t.substr(q + 1));
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::string& raw = r.raw_path;
  if (raw.find('%') == std::string::npos) {
    r.path = raw;
    return true;
  }
  r.path.clear();
  r.path.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      r.path.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    r.path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string_view DateNow() {
  thread_local std::time_t cached = 0;
  thread_local char text[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached) {
    cached = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {text, len};
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string ServerAnswer(int status, std::string_view text) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  if (!text.empty()) fmt::format_to(std::back_inserter(body), ": {}", text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: {}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), DateNow(), body.size(), body);
}

Framing FrameResponse(const ResponseWriter& w, std::string_view method, int version, bool close, std::string& h,
                      bool streaming) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  const std::string& body = w.body();
  const bool head_only = method == "HEAD";
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  std::string_view reason;
  if (auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status)); r != "<unknown-status>")
    reason = std::string_view(r.data(), r.size());
  const auto fields = w.header().entries();
  const PreparedFields* block = w.header().prepared();
  const bool block_framed = block && !block->framed().empty();
  const std::string_view date = DateNow();

  std::size_t room = kHeadSlack + reason.size() + date.size();
  for (const auto& [k, v] : fields.before()) room += k.size() + v.size() + kFieldFrame;
  if (block_framed) {
    room += block->framed().size();
  } else {
    for (const auto& [k, v] : fields.block()) room += k.size() + v.size() + kFieldFrame;
  }
  for (const auto& [k, v] : fields.after()) room += k.size() + v.size() + kFieldFrame;

  bool chunked = false;
  h.clear();
  h.resize_and_overwrite(room, [&](char* start, std::size_t) {
    HeadWriter out(start);
    out.put(version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.number(static_cast<std::uint64_t>(status));
    out.put(' ');
    out.put(reason);
    out.put("\r\n");

    // One pass over the handler's headers. Framing headers are the
    // server's to write: they are noted here and written after the others.
    // A prepared block holds none, so its text goes out as it is.
    bool have_date = false;
    std::string_view declared_length;
    auto frameField = [&](std::string_view k, std::string_view v) {
      switch (Classify(k)) {
        case FieldKind::kSkipped: return;
        case FieldKind::kContentLength: declared_length = v; return;
        case FieldKind::kConnection:
          if (HasToken(v, "close")) close = true;
          return;
        case FieldKind::kTransferEncoding:
          if (HasToken(v, "chunked")) chunked = true;
          return;
        case FieldKind::kDate: have_date = true; break;
        case FieldKind::kPlain: break;
      }
      out.field(k, v);
    };
    for (const auto& [k, v] : fields.before()) frameField(k, v);
    if (block_framed) {
      out.put(block->framed());
    } else {
      for (const auto& [k, v] : fields.block()) frameField(k, v);
    }
    for (const auto& [k, v] : fields.after()) frameField(k, v);

    if (streaming && !bodyless) chunked = true;
    if (bodyless) chunked = false;
    if (chunked && version < 11) {
      chunked = false;
      close = true;  // an HTTP/1.0 client reads the body to the end of the connection
    }
    if (!bodyless) {
      if (chunked) {
        out.put("Transfer-Encoding: chunked\r\n");
      } else if (head_only && body.empty() && !declared_length.empty()) {
        // A HEAD handler may state the length of the body it did not write.
        out.field("Content-Length", declared_length);
      } else if (!streaming && !(head_only && body.empty())) {
        out.put("Content-Length: ");
        out.number(body.size());
        out.put("\r\n");
      }
    }
    if (!have_date) {
      out.put("Date: ");
      out.put(date);
      out.put("\r\n");
    }
    if (close) {
      out.put("Connection: close\r\n");
    } else if (version < 11) {
      out.put("Connection: keep-alive\r\n");
    }
    out.put("\r\n");
    if (chunked && !bodyless && !head_only && !streaming && !body.empty()) {
      out.hex(body.size());
      out.put("\r\n");
    }
    return static_cast<std::size_t>(out.at() - start);
  });

  Framing out;
  out.close = close;
  if (bodyless || head_only || streaming) return out;
  out.body = body;
  if (chunked) out.tail = body.empty() ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
  return out;
}

}  // namespace quarn::http::wire
