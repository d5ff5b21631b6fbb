#include "internal/platform/http/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/platform/http/wire.h"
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
// Reads start small, since most requests are a few hundred bytes: a read
// that fills the room it was given doubles the next one, up to kReadChunk.
// The room goes back to kFirstRead once a request is answered, and a
// buffer that grew for a large request is freed then.
constexpr std::size_t kFirstRead = 2 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// How long, and how much, a closing connection keeps reading what the
// client still sends, so the client sees our answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// A body up to this size is copied behind the response head and sent with
// it as one buffer.
constexpr std::size_t kCopiedBody = 4 * 1024;

// One accepted connection. Its coroutine owns it; the watchdog timer and
// the peer watch hold references while they are pending.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(ConnectionHost& h, tcp::socket s, std::string r)
      : host(h), socket(std::move(s)), remote(std::move(r)), watchdog(host.io), watch_done(host.io) {}

  ConnectionHost& host;
  tcp::socket socket;
  boost::beast::flat_buffer buf;
  std::size_t read_size = kFirstRead;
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

  std::string head;       // the serialized response head, reused across requests
  Request req;            // the request being answered, reused across requests
  ResponseWriter writer;  // the answer being made, reused across requests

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

  // The room for the next read, and taking in what it read.
  boost::beast::flat_buffer::mutable_buffers_type readRoom() { return buf.prepare(read_size); }
  void commitRead(std::size_t n) {
    buf.commit(n);
    if (n == read_size && read_size < kReadChunk) read_size *= 2;
  }
  // Between requests: the next one starts with a small read again.
  void resetReads() {
    if (buf.size() != 0) return;
    read_size = kFirstRead;
    if (buf.capacity() > kFirstRead) buf.shrink_to_fit();
  }

  void startWatch(std::size_t limit) {
    if (peer_gone || buf.size() >= limit) return;
    watching = true;
    socket.async_read_some(readRoom(), [self = shared_from_this(), limit](error_code ec, std::size_t n) {
      self->watching = false;
      self->commitRead(n);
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

using ConnPtr = std::shared_ptr<Conn>;

// A peer watch reads the client's socket while its handler runs. Most
// handlers end long before the client could go away (a cache hit takes a
// fraction of a millisecond), and for them that read only costs a system
// call that finds nothing. So a request waits for the watch: every
// kWatchAfter the handlers still running since the round before get theirs.
// A client that leaves is noticed within two rounds.
constexpr auto kWatchAfter = std::chrono::milliseconds(20);

struct WatchSweep {
  explicit WatchSweep(asio::io_context& io) : timer(io) {}

  void add(Conn& c, std::uint64_t gen) {
    waiting.emplace_back(c.weak_from_this(), gen);
    if (!armed) arm();
  }

  void arm() {
    armed = true;
    timer.expires_after(kWatchAfter);
    timer.async_wait([this](error_code ec) {
      armed = false;
      if (ec) return;
      for (auto& [weak, gen] : due) {
        auto c = weak.lock();
        if (c && c->handler_running && c->request_gen == gen && !c->closed && !c->watching)
          c->startWatch(c->host.opts.max_header_bytes + kReadChunk);
      }
      due.clear();
      due.swap(waiting);
      if (!due.empty()) arm();
    });
  }

  asio::steady_timer timer;
  // Requests registered since the last round, and those of the round before.
  std::vector<std::pair<std::weak_ptr<Conn>, std::uint64_t>> waiting, due;
  bool armed = false;
};

// What a step of reading a request leaves the connection to do: go on,
// drop the connection without an answer (closed, reset or timed out), or
// refuse the request with the server's own answer and close.
struct Next {
  enum Kind { kGo, kDrop, kRefuse } kind = kGo;
  int status = 0;
  std::string_view text;
};
constexpr Next kGo{};
constexpr Next kDrop{Next::kDrop, 0, {}};
constexpr Next Refuse(int status, std::string_view text = "") { return {Next::kRefuse, status, text}; }

// Ends the connection: stops sending, reads and drops what the client still
// sends for a short bounded while, then closes.
asio::awaitable<void> CloseAfterAnswer(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c.setDeadline(Clock::now() + kLingerTime);
    std::array<char, 4096> sink;
    std::size_t total = 0;
    while (total < kLingerBytes && !c.timed_out) {
      auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
  }
  c.close();
}

// Writes one part of a streamed answer: the head with the first part, then
// what the body holds, which is emptied; the last part ends the chunked
// body. A part that cannot be written within the write time-out closes the
// connection and cancels the request.
asio::awaitable<bool> WriteStreamPart(Conn& c, ResponseWriter& w, const Request& r, int version, bool close,
                                      bool first, bool last) {
  if (c.closed || c.stream_failed) co_return false;
  std::array<asio::const_buffer, 4> bufs;
  std::size_t n = 0;
  if (first) {
    auto framing = wire::FrameResponse(w, r.method, version, close, c.head, true);
    c.stream_close = framing.close;
    bufs[n++] = asio::buffer(c.head);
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
    c.setDeadline(Clock::now() + c.host.opts.write_timeout);
    auto [ec, written] =
        co_await asio::async_write(c.socket, std::span<const asio::const_buffer>(bufs.data(), n), kTuple);
    (void)written;
    c.setDeadline(kNever);
    if (ec) {
      c.stream_failed = true;
      r.context.cancel();
      c.close();
      co_return false;
    }
  }
  body.clear();
  co_return true;
}

asio::awaitable<void> WriteRaw(Conn& c, std::string text) {
  c.setDeadline(Clock::now() + c.host.opts.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(text), kTuple);
  (void)n;
  if (ec) {
    c.close();
    co_return;
  }
  co_await CloseAfterAnswer(c);
}

// The header block. The idle time-out runs until the first byte, the header
// time-out from then on, for as long as the block is incomplete. A request
// line and header block over max_header_bytes is refused however its bytes
// arrive: while the block is incomplete by what has been read, and again
// once it is complete.
//
// One step over the bytes read so far: the block is complete (kGo), refused,
// or needs more bytes (nothing). `consumed` counts the block's bytes taken.
std::optional<Next> ParseHead(Conn& c, wire::RequestParser& parser, std::size_t& consumed) {
  const ServerOptions& opts = c.host.opts;
  error_code ec;
  auto n = parser.put(c.buf.data(), ec);
  c.buf.consume(n);
  consumed += n;
  if (parser.is_header_done()) return consumed > opts.max_header_bytes ? Refuse(431) : kGo;
  if (ec == bhttp::error::header_limit || consumed + c.buf.size() > opts.max_header_bytes) return Refuse(431);
  if (ec && ec != bhttp::error::need_more) return Refuse(400);
  return std::nullopt;
}

// Reads until the header block is complete (see ParseHead).
asio::awaitable<Next> ReadRestOfHead(Conn& c, wire::RequestParser& parser, std::size_t consumed) {
  c.setDeadline(Clock::now() + c.host.opts.header_timeout);
  for (;;) {
    auto [rec, got] = co_await c.socket.async_read_some(c.readRoom(), kTuple);
    c.commitRead(got);
    if (rec) co_return kDrop;
    if (auto next = ParseHead(c, parser, consumed)) co_return *next;
  }
}

// What the request line and header block must hold before a body is read.
Next CheckHead(Request& req, const wire::RequestParser& parser) {
  req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (!wire::ParseTarget(req)) return Refuse(400);
  if (parser.version() >= 11 && parser.hostCount() == 0) return Refuse(400, "missing required Host header");
  if (parser.hostCount() > 1) return Refuse(400, "too many Host headers");
  return kGo;
}

// The body: read only when it fits under the cap. A body over the cap is
// left unread, marked on the request, and closes the connection after the
// answer.
asio::awaitable<Next> ReadBody(Conn& c, wire::RequestParser& parser, Request& req, bool& close_after) {
  const ServerOptions& opts = c.host.opts;
  auto length = parser.content_length();
  bool has_body = parser.chunked() || (length && *length > 0);
  if (length && *length > opts.max_body_bytes) {
    req.body_too_large = true;
    close_after = true;
    co_return kGo;
  }
  if (!has_body) co_return kGo;
  c.setDeadline(Clock::now() + opts.body_timeout);
  bool expect_continue = parser.version() >= 11 && EqualFold(req.header.get("Expect"), "100-continue");
  bool body_error = false;
  parser.eager(true);
  for (;;) {
    error_code ec;
    if (c.buf.size() > 0) {
      auto n = parser.put(c.buf.data(), ec);
      c.buf.consume(n);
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
      auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(kContinue), kTuple);
      (void)wn;
      if (wec) break;
    }
    auto [rec, got] = co_await c.socket.async_read_some(c.readRoom(), kTuple);
    c.commitRead(got);
    if (rec) {
      if (rec == asio::error::eof) body_error = true;
      break;
    }
  }
  if (body_error && !c.timed_out && !c.closed) co_return Refuse(400);
  if (!parser.is_done() && !req.body_too_large) co_return kDrop;  // closed, reset or timed out mid-body
  co_return kGo;
}

// Before the handler runs. The peer watch starts only if the handler is
// still running a round or two of WatchSweep later: a handler that answers
// quickly never pays for it. The handler may stream its answer through `w`
// (see WriteStreamPart).
void BeginHandler(Conn& c, ResponseWriter& w, Request& req, int version, bool close_after) {
  c.setDeadline(kNever);
  c.watch_ctx = req.context;
  c.handler_running = true;
  auto gen = ++c.request_gen;
  if (!c.host.watch_sweep) c.host.watch_sweep = std::make_shared<WatchSweep>(c.host.io);
  static_cast<WatchSweep*>(c.host.watch_sweep.get())->add(c, gen);
  c.stream_req = &req;
  c.stream_version = version;
  c.stream_close_after = close_after;
  c.stream_close = false;
  c.stream_failed = false;
  if (req.method != "HEAD") {
    // Small enough to be kept inside the function object: no allocation
    // for the many answers that never stream.
    w.setFlusher([conn = &c](ResponseWriter& sw, bool first) {
      return WriteStreamPart(*conn, sw, *conn->stream_req, conn->stream_version,
                             conn->stream_close_after || conn->peer_gone, first, false);
    });
  }
}

void LogHandlerFailure(const Request& req, const char* what) {
  if (what) {
    log::Default().error("http: handler failed", {{"error", std::string_view(what)}, {"path", req.path}});
  } else {
    log::Default().error("http: handler failed", {{"path", req.path}});
  }
}

// After the handler: a peer watch still reading is stopped and waited for.
asio::awaitable<void> StopWatch(Conn& c) {
  error_code ignored;
  c.socket.cancel(ignored);
  c.watch_done.expires_at(kNever);
  (void)co_await c.watch_done.async_wait(kTuple);
}

// Frames the handler's answer into the connection's head and the buffers
// to write. A small body is copied behind the head, so the answer leaves as
// one buffer.
struct Answer {
  std::array<asio::const_buffer, 3> bufs;
  std::size_t count = 0;
  bool close = false;
};
Answer FrameAnswer(Conn& c, const ResponseWriter& w, const Request& req, int version, bool close_after) {
  auto framing = wire::FrameResponse(w, req.method, version, close_after, c.head);
  Answer a;
  a.close = framing.close;
  if (framing.body.size() + framing.tail.size() <= kCopiedBody) {
    c.head.append(framing.body);
    c.head.append(framing.tail);
    a.bufs[a.count++] = asio::buffer(c.head);
  } else {
    a.bufs = {asio::buffer(c.head), asio::buffer(framing.body), asio::buffer(framing.tail)};
    a.count = 3;
  }
  return a;
}

// The life of one connection: read a request, hand it to the handler,
// write the answer, and again while the connection is kept alive.
asio::awaitable<void> Session(ConnPtr c) {
  const ServerOptions& opts = c->host.opts;
  for (;;) {
    c->resetReads();
    Request& req = c->req;
    req.reset();
    req.remote_addr = c->remote;
    wire::RequestParser parser(req, opts.max_body_bytes);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);

    // The steps of a request are written out here rather than as
    // coroutines of their own, each of which would cost a frame per
    // request; the rare longer ways (a head in pieces, a body, a streamed
    // answer, closing) are coroutines.
    if (c->buf.size() == 0) {
      c->setDeadline(Clock::now() + opts.idle_timeout);
      auto [ec, n] = co_await c->socket.async_read_some(c->readRoom(), kTuple);
      c->commitRead(n);
      if (ec) break;
    }
    std::size_t consumed = 0;
    auto parsed = ParseHead(*c, parser, consumed);
    Next next = parsed ? *parsed : co_await ReadRestOfHead(*c, parser, consumed);
    bool close_after = false;
    if (next.kind == Next::kGo) next = CheckHead(req, parser);
    if (next.kind == Next::kGo) {
      close_after = !parser.keep_alive();
      // Most requests have no body: they skip the body reader altogether.
      if (parser.chunked() || parser.content_length().value_or(0) > 0)
        next = co_await ReadBody(*c, parser, req, close_after);
    }
    if (next.kind == Next::kDrop) break;
    if (next.kind == Next::kRefuse) {
      co_await WriteRaw(*c, wire::ServerAnswer(next.status, next.text));
      co_return;
    }

    // One writer serves every answer of the connection: the header list
    // and its texts are reused rather than allocated for each answer.
    ResponseWriter& w = c->writer;
    w.reset();
    BeginHandler(*c, w, req, parser.version(), close_after);
    bool handled = true;
    try {
      co_await c->host.handler(w, req);
    } catch (const std::exception& e) {
      handled = false;
      LogHandlerFailure(req, e.what());
    } catch (...) {
      handled = false;
      LogHandlerFailure(req, nullptr);
    }
    c->handler_running = false;
    if (c->watching) co_await StopWatch(*c);
    c->watch_ctx.reset();
    if (c->closed) co_return;
    if (w.streamed()) {
      // The status went out with the first part: a failed handler can only
      // end the connection, leaving the body visibly incomplete.
      if (!handled || c->stream_failed) break;
      if (!co_await WriteStreamPart(*c, w, req, parser.version(), false, false, true)) co_return;
      if (c->stream_close || c->peer_gone) {
        co_await CloseAfterAnswer(*c);
        co_return;
      }
      continue;
    }
    if (!handled) {
      co_await WriteRaw(*c, wire::ServerAnswer(500, ""));
      co_return;
    }
    if (c->peer_gone) close_after = true;
    const Answer answer = FrameAnswer(*c, w, req, parser.version(), close_after);
    c->setDeadline(Clock::now() + opts.write_timeout);
    error_code wec;
    if (answer.count == 1) {
      std::tie(wec, std::ignore) = co_await asio::async_write(c->socket, answer.bufs[0], kTuple);
    } else {
      std::tie(wec, std::ignore) = co_await asio::async_write(
          c->socket, std::span<const asio::const_buffer>(answer.bufs.data(), answer.count), kTuple);
    }
    if (wec) {
      c->close();
      co_return;
    }
    if (answer.close) {
      co_await CloseAfterAnswer(*c);
      co_return;
    }
  }
  c->close();
}

asio::awaitable<void> RunSession(ConnPtr c) {
  ++c->host.open;
  try {
    co_await Session(c);
  } catch (const std::exception& e) {
    log::Default().error("http: connection failed", {{"error", std::string_view(e.what())}});
  } catch (...) {}
  c->close();
  --c->host.open;
}

}  // namespace

void StartConnection(ConnectionHost& host, tcp::socket socket, std::string remote) {
  auto c = std::make_shared<Conn>(host, std::move(socket), std::move(remote));
  asio::co_spawn(host.io, RunSession(std::move(c)), asio::detached);
}

}  // namespace quarn::http
