#include "internal/platform/http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <sched.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "internal/platform/http/token.h"
#include "internal/platform/log/log.h"

namespace quarn::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kNever = Clock::time_point::max();
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How much is read per read call.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long, and how much, a closing connection keeps reading what the
// client still sends, so the client sees our answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;

// Error texts read like the rest of the service's: lower case first letter.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Feeds the request line and header fields straight into a Request, and
// the body too, up to the cap.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t max_body) : r_(r), max_body_(max_body) {}

  int version() const { return version_; }
  int hostCount() const { return host_count_; }
  bool bodyOverCap() const { return over_cap_; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    r_.header.add(n, v);
    if (f == bhttp::field::host) {
      ++host_count_;
      r_.host.assign(v);
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    if (length && *length <= max_body_) r_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t take(boost::beast::string_view body, error_code& ec) {
    if (body.size() > max_body_ - r_.body.size()) {
      over_cap_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    r_.body.append(body.data(), body.size());
    return body.size();
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  Request& r_;
  std::size_t max_body_;
  int version_ = 11;
  int host_count_ = 0;
  bool over_cap_ = false;
};

// Splits the request-target into the escaped path and the query and
// decodes the path. False for a target that is not a path or an absolute
// URL, or whose path holds a malformed escape.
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

std::string FormatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// The Date header value, formatted once per second per thread.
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

// Appends a header value with line breaks turned into spaces, so that no
// value can end the header block early or add headers of its own.
void AppendHeaderValue(std::string& out, std::string_view v) {
  for (;;) {
    auto bad = v.find_first_of(std::string_view("\r\n\0", 3));
    out.append(v.substr(0, bad));
    if (bad == std::string_view::npos) return;
    out.push_back(' ');
    v.remove_prefix(bad + 1);
  }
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

bool TemporaryAcceptError(const error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == err::connection_reset || ec == err::interrupted ||
         ec == err::try_again || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

struct Worker;

// One accepted connection. Its coroutine owns it; the watchdog timer and
// the peer watch hold references while they are pending.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Worker& w, tcp::socket s);

  Worker& worker;
  tcp::socket socket;
  boost::beast::flat_buffer buf;
  std::string remote;

  // Watchdog: one timer per connection that closes it when `deadline`
  // passes. Moving the deadline later costs nothing; the timer, when it
  // fires early, re-arms itself for the current deadline.
  asio::steady_timer watchdog;
  Clock::time_point deadline = kNever;
  Clock::time_point armed = kNever;
  std::uint64_t arm_gen = 0;
  bool timed_out = false;
  bool closed = false;

  // Peer watch: while a handler runs, a read notices the client going
  // away and keeps any bytes it sends for the next request.
  asio::steady_timer watch_done;
  std::optional<Context> watch_ctx;
  std::uint64_t request_gen = 0;
  bool handler_running = false;
  bool watching = false;
  bool peer_gone = false;

  std::string head;  // the serialized response head, reused across requests

  // A streamed answer (ResponseWriter::flush): the request it answers, its
  // HTTP version and whether it asked to close, then whether the connection
  // closes after the answer and whether a part could not be written.
  const Request* stream_req = nullptr;
  int stream_version = 11;
  bool stream_close_after = false;
  bool stream_close = false;
  bool stream_failed = false;

  void setDeadline(Clock::time_point t) {
    deadline = t;
    if (t < armed) arm(t);
  }
  void arm(Clock::time_point t) {
    armed = t;
    auto gen = ++arm_gen;
    watchdog.expires_at(t);
    watchdog.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (gen != self->arm_gen) return;
      self->armed = kNever;
      if (ec || self->closed || self->deadline == kNever) return;
      if (Clock::now() >= self->deadline) {
        self->timed_out = true;
        error_code ignored;
        self->socket.cancel(ignored);
        return;
      }
      self->arm(self->deadline);
    });
  }

  void startWatch(std::size_t limit) {
    if (peer_gone || buf.size() >= limit) return;
    watching = true;
    socket.async_read_some(buf.prepare(kReadChunk), [self = shared_from_this(), limit](error_code ec, std::size_t n) {
      self->watching = false;
      self->buf.commit(n);
      if (ec && ec != asio::error::operation_aborted) {
        self->peer_gone = true;
        if (self->watch_ctx) self->watch_ctx->cancel();
      } else if (!ec && self->handler_running) {
        self->startWatch(limit);
        return;
      }
      if (!self->handler_running) self->watch_done.cancel();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    watchdog.cancel();
    watch_done.cancel();
  }
};

struct ServerShared {
  Handler handler;
  ServerOptions opts;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> failure;

  void fail(Error e) {
    std::lock_guard lock(mu);
    if (!failure) failure = std::move(e);
    cv.notify_all();
  }
};

struct Worker {
  explicit Worker(ServerShared& s) : shared(s), io(1), acceptor(io) {}
  ServerShared& shared;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::size_t open = 0;
  std::thread thread;
};

Conn::Conn(Worker& w, tcp::socket s)
    : worker(w), socket(std::move(s)), watchdog(worker.io), watch_done(worker.io) {}

// An answer the server makes itself (malformed request, header block too
// large, failed handler); the connection closes after it.
std::string ServerAnswer(int status, std::string_view text) {
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  std::string body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  if (!text.empty()) fmt::format_to(std::back_inserter(body), ": {}", text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: {}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, std::string_view(reason.data(), reason.size()), DateNow(), body.size(), body);
}

struct Outgoing {
  bool close = false;
  std::array<asio::const_buffer, 3> bufs;
  std::size_t nbufs = 1;
};

// Serializes the handler's answer into c.head and the buffers to write.
// For the head of a streamed answer (`streaming`) only c.head is built: the
// body follows in chunks, or, for HTTP/1.0, until the connection closes.
void BuildResponse(Conn& c, const ResponseWriter& w, const Request& r, int version, bool close, Outgoing& out,
                   bool streaming = false) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  const std::string& body = w.body();
  bool head_only = r.method == "HEAD";
  bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;

  std::string& h = c.head;
  h.clear();
  h.append(version < 11 ? "HTTP/1.0 " : "HTTP/1.1 ");
  fmt::format_to(std::back_inserter(h), "{}", status);
  h.push_back(' ');
  if (auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status)); reason != "<unknown-status>")
    h.append(reason.data(), reason.size());
  h.append("\r\n");

  // One pass over the handler's headers. Framing headers are the server's
  // to write: they are noted here and written after the others.
  bool have_date = false, chunked = false;
  std::string_view declared_length;
  for (const auto& [k, v] : w.header().entries()) {
    if (!IsToken(k)) continue;
    switch (k[0] | 0x20) {
      case 'c':
        if (EqualFold(k, "Content-Length")) {
          declared_length = v;
          continue;
        }
        if (EqualFold(k, "Connection")) {
          if (HasToken(v, "close")) close = true;
          continue;
        }
        break;
      case 't':
        if (EqualFold(k, "Transfer-Encoding")) {
          if (HasToken(v, "chunked")) chunked = true;
          continue;
        }
        break;
      case 'd':
        if (EqualFold(k, "Date")) have_date = true;
        break;
    }
    h.append(k);
    h.append(": ");
    AppendHeaderValue(h, v);
    h.append("\r\n");
  }
  if (streaming && !bodyless) chunked = true;
  if (bodyless) chunked = false;
  if (chunked && version < 11) {
    chunked = false;
    close = true;  // an HTTP/1.0 client reads the body to the end of the connection
  }
  if (!bodyless) {
    if (chunked) {
      h.append("Transfer-Encoding: chunked\r\n");
    } else if (head_only && body.empty() && !declared_length.empty()) {
      // A HEAD handler may state the length of the body it did not write.
      h.append("Content-Length: ");
      AppendHeaderValue(h, declared_length);
      h.append("\r\n");
    } else if (!streaming && !(head_only && body.empty())) {
      fmt::format_to(std::back_inserter(h), "Content-Length: {}\r\n", body.size());
    }
  }
  if (!have_date) {
    h.append("Date: ");
    h.append(DateNow());
    h.append("\r\n");
  }
  if (close) {
    h.append("Connection: close\r\n");
  } else if (version < 11) {
    h.append("Connection: keep-alive\r\n");
  }
  h.append("\r\n");

  out.close = close;
  out.nbufs = 1;
  if (bodyless || head_only || streaming) {
    out.bufs[0] = asio::buffer(h);
    return;
  }
  if (chunked) {
    if (!body.empty()) fmt::format_to(std::back_inserter(h), "{:x}\r\n", body.size());
    out.bufs[0] = asio::buffer(h);
    if (!body.empty()) out.bufs[out.nbufs++] = asio::buffer(body);
    static constexpr std::string_view kEnd = "\r\n0\r\n\r\n";
    static constexpr std::string_view kEndEmpty = "0\r\n\r\n";
    out.bufs[out.nbufs++] = body.empty() ? asio::buffer(kEndEmpty) : asio::buffer(kEnd);
    return;
  }
  out.bufs[0] = asio::buffer(h);
  if (!body.empty()) out.bufs[out.nbufs++] = asio::buffer(body);
}

// Ends the connection: stops sending, reads and drops what the client still
// sends for a short bounded while, then closes.
asio::awaitable<void> CloseAfterAnswer(std::shared_ptr<Conn> c) {
  error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c->setDeadline(Clock::now() + kLingerTime);
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < kLingerBytes && !c->timed_out) {
      auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
  }
  c->close();
}

// Writes one part of a streamed answer: the head with the first part, then
// what the body holds, which is emptied; the last part ends the chunked
// body. A part that cannot be written within the write time-out closes the
// connection and cancels the request.
asio::awaitable<bool> WriteStreamPart(std::shared_ptr<Conn> c, ResponseWriter& w, const Request& r, int version,
                                      bool close, bool first, bool last) {
  if (c->closed || c->stream_failed) co_return false;
  std::array<asio::const_buffer, 4> bufs;
  std::size_t n = 0;
  if (first) {
    Outgoing out;
    BuildResponse(*c, w, r, version, close, out, true);
    c->stream_close = out.close;
    bufs[n++] = asio::buffer(c->head);
  }
  const bool chunked = version >= 11;
  std::string& body = w.mutableBody();
  char size_line[24];
  if (!body.empty()) {
    if (chunked) {
      auto len = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", body.size()).size;
      bufs[n++] = asio::buffer(size_line, len);
    }
    bufs[n++] = asio::buffer(body);
    if (chunked) bufs[n++] = asio::buffer(std::string_view("\r\n"));
  }
  if (last && chunked) bufs[n++] = asio::buffer(std::string_view("0\r\n\r\n"));
  if (n > 0) {
    c->setDeadline(Clock::now() + c->worker.shared.opts.write_timeout);
    auto [ec, written] = co_await asio::async_write(c->socket, std::span<const asio::const_buffer>(bufs.data(), n), kTuple);
    (void)written;
    c->setDeadline(kNever);
    if (ec) {
      c->stream_failed = true;
      r.context.cancel();
      c->close();
      co_return false;
    }
  }
  body.clear();
  co_return true;
}

asio::awaitable<void> WriteRaw(std::shared_ptr<Conn> c, std::string text) {
  c->setDeadline(Clock::now() + c->worker.shared.opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(text), kTuple);
  (void)n;
  if (ec) {
    c->close();
    co_return;
  }
  co_await CloseAfterAnswer(c);
}

// The life of one connection: read a request, hand it to the handler,
// write the answer, and again while the connection is kept alive.
asio::awaitable<void> Session(std::shared_ptr<Conn> c) {
  const ServerOptions& opts = c->worker.shared.opts;
  const Handler& handler = c->worker.shared.handler;
  const std::size_t watch_limit = opts.max_header_bytes + kReadChunk;

  for (;;) {
    Request req;
    req.remote_addr = c->remote;
    RequestParser parser(req, opts.max_body_bytes);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);

    // Header block. The idle time-out runs until the first byte, the header
    // time-out from then on.
    if (c->buf.size() == 0) {
      c->setDeadline(Clock::now() + opts.idle_timeout);
      auto [ec, n] = co_await c->socket.async_read_some(c->buf.prepare(kReadChunk), kTuple);
      c->buf.commit(n);
      if (ec) break;
    }
    c->setDeadline(Clock::now() + opts.header_timeout);
    std::size_t consumed = 0;
    int reject = 0;
    for (;;) {
      error_code ec;
      auto n = parser.put(c->buf.data(), ec);
      c->buf.consume(n);
      consumed += n;
      if (parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit || consumed + c->buf.size() > opts.max_header_bytes) {
        reject = 431;
        break;
      }
      if (ec && ec != bhttp::error::need_more) {
        reject = 400;
        break;
      }
      auto [rec, got] = co_await c->socket.async_read_some(c->buf.prepare(kReadChunk), kTuple);
      c->buf.commit(got);
      if (rec) break;
    }
    if (reject == 431) {
      co_await WriteRaw(c, ServerAnswer(431, ""));
      co_return;
    }
    if (reject == 400) {
      co_await WriteRaw(c, ServerAnswer(400, ""));
      co_return;
    }
    if (!parser.is_header_done()) break;  // closed, reset or timed out mid-header

    req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!ParseTarget(req)) {
      co_await WriteRaw(c, ServerAnswer(400, ""));
      co_return;
    }
    if (parser.version() >= 11 && parser.hostCount() == 0) {
      co_await WriteRaw(c, ServerAnswer(400, "missing required Host header"));
      co_return;
    }
    if (parser.hostCount() > 1) {
      co_await WriteRaw(c, ServerAnswer(400, "too many Host headers"));
      co_return;
    }

    // Body: read only when it fits under the cap.
    bool close_after = !parser.keep_alive();
    auto length = parser.content_length();
    bool has_body = parser.chunked() || (length && *length > 0);
    if (length && *length > opts.max_body_bytes) {
      req.body_too_large = true;
      close_after = true;
    } else if (has_body) {
      c->setDeadline(Clock::now() + opts.body_timeout);
      bool expect_continue = parser.version() >= 11 && EqualFold(req.header.get("Expect"), "100-continue");
      bool body_error = false;
      parser.eager(true);
      for (;;) {
        error_code ec;
        if (c->buf.size() > 0) {
          auto n = parser.put(c->buf.data(), ec);
          c->buf.consume(n);
          if (parser.is_done()) break;
          if (!ec && n > 0) continue;
          if (parser.bodyOverCap()) {
            req.body_too_large = true;
            req.body.clear();
            req.body.shrink_to_fit();
            close_after = true;
            break;
          }
          if (ec && ec != bhttp::error::need_more) {
            body_error = true;
            break;
          }
        }
        if (expect_continue) {
          expect_continue = false;
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(c->socket, asio::buffer(kContinue), kTuple);
          (void)wn;
          if (wec) break;
        }
        auto [rec, got] = co_await c->socket.async_read_some(c->buf.prepare(kReadChunk), kTuple);
        c->buf.commit(got);
        if (rec) {
          if (rec == asio::error::eof) body_error = true;
          break;
        }
      }
      if (body_error && !c->timed_out && !c->closed) {
        co_await WriteRaw(c, ServerAnswer(400, ""));
        co_return;
      }
      if (!parser.is_done() && !req.body_too_large) break;  // closed, reset or timed out mid-body
    }

    // Handler. The peer watch starts only if the handler suspends: a
    // handler that answers at once never pays for it.
    c->setDeadline(kNever);
    c->watch_ctx = req.context;
    c->handler_running = true;
    auto gen = ++c->request_gen;
    asio::post(c->worker.io, [c, gen, watch_limit] {
      if (c->handler_running && c->request_gen == gen && !c->closed) c->startWatch(watch_limit);
    });
    ResponseWriter w;
    c->stream_req = &req;
    c->stream_version = parser.version();
    c->stream_close_after = close_after;
    c->stream_close = false;
    c->stream_failed = false;
    if (req.method != "HEAD") {
      // Small enough to be kept inside the function object: no allocation
      // for the many answers that never stream.
      w.setFlusher([conn = c.get()](ResponseWriter& sw, bool first) {
        return WriteStreamPart(conn->shared_from_this(), sw, *conn->stream_req, conn->stream_version,
                               conn->stream_close_after || conn->peer_gone, first, false);
      });
    }
    bool failed = false;
    try {
      co_await handler(w, req);
    } catch (const std::exception& e) {
      failed = true;
      log::Default().error("http: handler failed", {{"error", std::string_view(e.what())}, {"path", req.path}});
    } catch (...) {
      failed = true;
      log::Default().error("http: handler failed", {{"path", req.path}});
    }
    c->handler_running = false;
    if (c->watching) {
      error_code ignored;
      c->socket.cancel(ignored);
      c->watch_done.expires_at(kNever);
      (void)co_await c->watch_done.async_wait(kTuple);
    }
    c->watch_ctx.reset();
    if (c->closed) co_return;
    if (w.streamed()) {
      // The status went out with the first part: a failed handler can only
      // end the connection, leaving the body visibly incomplete.
      if (failed || c->stream_failed) break;
      if (!co_await WriteStreamPart(c, w, req, parser.version(), false, false, true)) co_return;
      if (c->stream_close || c->peer_gone) {
        co_await CloseAfterAnswer(c);
        co_return;
      }
      continue;
    }
    if (failed) {
      co_await WriteRaw(c, ServerAnswer(500, ""));
      co_return;
    }

    if (c->peer_gone) close_after = true;
    Outgoing out;
    BuildResponse(*c, w, req, parser.version(), close_after, out);
    c->setDeadline(Clock::now() + opts.write_timeout);
    auto [wec, wn] = co_await asio::async_write(
        c->socket, std::span<const asio::const_buffer>(out.bufs.data(), out.nbufs), kTuple);
    (void)wn;
    if (wec) break;
    if (out.close) {
      co_await CloseAfterAnswer(c);
      co_return;
    }
    // A large header block once should not cost memory for the rest of a
    // long-lived connection.
    if (c->buf.size() == 0 && c->buf.capacity() > 4 * kReadChunk) c->buf.shrink_to_fit();
  }
  c->close();
}

asio::awaitable<void> RunSession(std::shared_ptr<Conn> c) {
  ++c->worker.open;
  try {
    co_await Session(c);
  } catch (const std::exception& e) {
    log::Default().error("http: connection failed", {{"error", std::string_view(e.what())}});
  } catch (...) {
  }
  c->close();
  --c->worker.open;
}

asio::awaitable<void> AcceptLoop(Worker& w) {
  auto backoff = std::chrono::milliseconds(0);
  asio::steady_timer pause(w.io);
  for (;;) {
    auto [ec, sock] = co_await w.acceptor.async_accept(kTuple);
    if (w.shared.stopping) co_return;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors or a connection gone before accept: wait a
        // little instead of spinning, then try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        (void)co_await pause.async_wait(kTuple);
        continue;
      }
      error_code ignored;
      auto local = w.acceptor.local_endpoint(ignored);
      w.shared.fail(Error(fmt::format("accept tcp {}: {}", FormatRemote(local), LowerFirst(ec.message()))));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    if (w.shared.opts.max_connections_per_worker > 0 && w.open >= w.shared.opts.max_connections_per_worker) {
      error_code ignored;
      sock.close(ignored);
      continue;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    auto remote = sock.remote_endpoint(ignored);
    auto c = std::make_shared<Conn>(w, std::move(sock));
    c->remote = FormatRemote(remote);
    asio::co_spawn(w.io, RunSession(std::move(c)), asio::detached);
  }
}

// The address text used in listen errors: ":8080" for every interface.
std::string ListenText(const std::string& host, std::uint16_t port) {
  if (host.empty()) return fmt::format(":{}", port);
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

struct Server::Impl {
  ServerShared shared;
  std::vector<std::unique_ptr<Worker>> workers;
  bool listening = false;
  bool running = false;
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->shared.handler = std::move(handler);
  impl_->shared.opts = std::move(options);
  if (impl_->shared.opts.threads <= 0) {
    // The cores this process may run on (taskset, cgroup cpusets), not all
    // the machine has.
    int n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
    impl_->shared.opts.threads = n <= 0 ? 1 : n;
  }
}

Server::~Server() {
  stop();
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
  // Each event loop is destroyed with its pending connections before the
  // next, while the handler they refer to is still alive.
  impl_->workers.clear();
}

Result<std::uint16_t> Server::listen() {
  if (impl_->listening) return Fail("http: server already listening");
  const ServerOptions& opts = impl_->shared.opts;
  const std::string text = ListenText(opts.host, opts.port);
  auto fail = [&](std::string_view step, const error_code& ec) {
    impl_->workers.clear();
    return Fail(fmt::format("listen tcp {}: {}: {}", text, step, LowerFirst(ec.message())));
  };

  error_code ec;
  tcp::endpoint ep;
  if (opts.host.empty()) {
    ep = tcp::endpoint(tcp::v6(), opts.port);
  } else {
    auto addr = asio::ip::make_address(opts.host, ec);
    if (ec) return Fail(fmt::format("listen tcp {}: invalid address", text));
    ep = tcp::endpoint(addr, opts.port);
  }

  // A socket of the same program elsewhere, sharing the port through
  // SO_REUSEPORT, would silently split the traffic: bind once without it
  // first so a port that is taken in any way fails here.
  asio::io_context probe_io(1);
  tcp::acceptor probe(probe_io);
  auto open_bind = [&](tcp::acceptor& a, const tcp::endpoint& at, bool reuse_port) -> std::string_view {
    a.open(at.protocol(), ec);
    if (ec) return "socket";
    if (at.address().is_v6() && opts.host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (reuse_port) {
      int one = 1;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        ec = error_code(errno, boost::system::system_category());
        return "setsockopt";
      }
    }
    a.bind(at, ec);
    if (ec) return "bind";
    return {};
  };
  auto step = open_bind(probe, ep, false);
  if (ec && step == "socket" && opts.host.empty()) {
    // No IPv6 on this machine: every interface means every IPv4 interface.
    ep = tcp::endpoint(tcp::v4(), opts.port);
    error_code ignored;
    probe.close(ignored);
    step = open_bind(probe, ep, false);
  }
  if (ec) return fail(step, ec);
  auto port = probe.local_endpoint(ec).port();
  if (ec) return fail("getsockname", ec);
  probe.close(ec);
  ep.port(port);

  for (int i = 0; i < opts.threads; ++i) {
    auto w = std::make_unique<Worker>(impl_->shared);
    step = open_bind(w->acceptor, ep, true);
    if (ec) return fail(step, ec);
    w->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl_->workers.push_back(std::move(w));
  }
  impl_->listening = true;
  return port;
}

Error Server::run() {
  if (!impl_->listening) return Error("http: server is not listening");
  if (impl_->running) return Error("http: server already running");
  impl_->running = true;
  auto& shared = impl_->shared;
  for (auto& wp : impl_->workers) {
    Worker* w = wp.get();
    asio::co_spawn(w->io, AcceptLoop(*w), asio::detached);
    w->thread = std::thread([w] {
      for (;;) {
        try {
          w->io.run();
          return;
        } catch (const std::exception& e) {
          log::Default().error("http: event loop error", {{"error", std::string_view(e.what())}});
        }
      }
    });
  }
  Error result;
  {
    std::unique_lock lock(shared.mu);
    shared.cv.wait(lock, [&] { return shared.failure.has_value() || shared.stopping.load(); });
    result = shared.failure ? *shared.failure : Error("http: server stopped");
  }
  stop();
  for (auto& w : impl_->workers)
    if (w->thread.joinable()) w->thread.join();
  return result;
}

void Server::stop() {
  auto& shared = impl_->shared;
  {
    std::lock_guard lock(shared.mu);
    shared.stopping = true;
    shared.cv.notify_all();
  }
  for (auto& w : impl_->workers) w->io.stop();
}

}  // namespace quarn::http
