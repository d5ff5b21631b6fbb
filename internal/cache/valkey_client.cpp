#include "internal/cache/valkey_client.h"

#include "internal/cache/sentinel.h"
#include "internal/platform/http/event_loop.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <deque>
#include <exception>
#include <span>
#include <tuple>
#include <unordered_map>

namespace quarn::cache {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// A connection lives on one event loop, which one thread runs: its
// sockets and timers use the loop's own executor, so no operation pays for
// a strand or for a type-erased executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kCanceled = "context canceled";
constexpr std::string_view kClosed = "valkey: client is closed";

std::atomic<std::uint64_t> next_client_id{1};

// Splits "host:port" ("[v6]:port" for IPv6). An empty host is this machine.
Result<std::pair<std::string, std::string>> parseAddress(const std::string& address) {
  auto bad = [&](std::string_view why) { return Fail(fmt::format("valkey: address \"{}\": {}", address, why)); };
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return bad("missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string::npos) {
    return bad("malformed host");
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return bad("invalid port");
  }
  if (host.empty()) host = "localhost";
  return std::pair{host, port};
}

// The command as the protocol frames it: an array of bulk strings.
template <class Args>
std::string frameCommand(const Args& args) {
  std::size_t size = 16;
  for (const auto& a : args) size += std::string_view(a).size() + 24;
  std::string out;
  out.reserve(size);
  const auto header = [&out](char type, std::size_t n) {
    char line[24];
    line[0] = type;
    char* end = std::to_chars(line + 1, line + sizeof line - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(line, end);
  };
  header('*', std::size(args));
  for (const auto& a : args) {
    const std::string_view text(a);
    header('$', text.size());
    out.append(text);
    out.append("\r\n");
  }
  return out;
}

}  // namespace

struct ValkeyClient::Shared {
  ValkeyOptions options;
  std::string host, port;
  std::optional<std::string> address_error;
  std::shared_ptr<SentinelWatch> sentinel;  // null: connect to `host`:`port`
  std::string label;                        // names the server in errors
  std::uint64_t id = next_client_id++;
  std::atomic<bool> closed{false};

  std::mutex mu;  // guards `connections`; never held across I/O
  std::vector<std::weak_ptr<ValkeyConnection>> connections;

  std::string errorText(std::string_view what) const { return fmt::format("valkey {}: {}", label, what); }
};

namespace {

// One command waiting for its reply, on its connection's event loop. It
// completes once: with the reply, a failure, or "context canceled". The
// waiter's handler is always called from a later turn of the loop, never
// from inside the code that completes it.
class Pending : public std::enable_shared_from_this<Pending> {
 public:
  Pending(Executor ex, Clock::time_point deadline_) : executor(ex), deadline(deadline_) {}
  virtual ~Pending() = default;

  void complete(Result<Reply> r) {
    if (done) return;
    done = true;
    registration = {};
    finish(std::move(r));
  }
  // Completes with "context canceled" from the next turn of the loop, so
  // that it may be called from inside a cancellation callback.
  void cancelLater() {
    asio::post(executor, [self = weak_from_this()] {
      if (auto p = self.lock()) p->complete(Fail(std::string(kCanceled)));
    });
  }

  const Executor executor;
  const Clock::time_point deadline;
  bool done = false;
  http::Context::Registration registration;

 private:
  virtual void finish(Result<Reply> r) = 0;
};

// A Pending that resumes the handler of the awaiting operation.
template <class Handler>
class PendingFor final : public Pending {
 public:
  PendingFor(Executor ex, Clock::time_point deadline_, Handler handler)
      : Pending(ex, deadline_),
        handler_(std::move(handler)),
        // The waiter's loop keeps running until its answer is delivered.
        work_(asio::prefer(asio::get_associated_executor(handler_, ex), asio::execution::outstanding_work.tracked)) {}

  // A cancellation of the awaiting operation (its slot) ends the wait too.
  void watchCancellation() {
    slot_ = asio::get_associated_cancellation_slot(handler_);
    if (slot_.is_connected()) {
      slot_.assign([self = weak_from_this()](asio::cancellation_type) {
        if (auto p = self.lock()) p->cancelLater();
      });
    }
  }

 private:
  void finish(Result<Reply> r) override {
    if (slot_.is_connected()) slot_.clear();
    auto work = std::move(work_);
    asio::post(work, [h = std::move(handler_), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }

  Handler handler_;
  asio::any_io_executor work_;
  asio::cancellation_slot slot_;
};

// Owns the connections of every client used on one event loop, so they end
// with that loop (sockets must not outlive their loop).
class ConnectionRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ConnectionRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // The connection of `client` on this loop; `created` tells whether it is new.
  template <class Make>
  std::shared_ptr<ValkeyConnection> findOrMake(std::uint64_t client, Make&& make, bool& created) {
    std::lock_guard lock(mu_);
    auto& slot = connections_[client];
    created = !slot;
    if (created) slot = make(this);
    return slot;
  }

  void erase(std::uint64_t client) {
    std::shared_ptr<ValkeyConnection> drop;
    std::lock_guard lock(mu_);
    auto it = connections_.find(client);
    if (it == connections_.end()) return;
    drop = std::move(it->second);
    connections_.erase(it);
  }

 private:
  void shutdown() override {
    std::unordered_map<std::uint64_t, std::shared_ptr<ValkeyConnection>> drop;
    {
      std::lock_guard lock(mu_);
      drop.swap(connections_);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<ValkeyConnection>> connections_;
};

}  // namespace

class ValkeyLink;

// The connection of one client on one event loop. Every member is used on
// that loop's thread only. It keeps at most one live link (TCP connection)
// and makes a new one when that fails, once the back-off has passed.
class ValkeyConnection : public std::enable_shared_from_this<ValkeyConnection> {
 public:
  ValkeyConnection(Executor ex, std::shared_ptr<ValkeyClient::Shared> shared, ConnectionRegistry* registry)
      : executor_(ex), shared_(std::move(shared)), registry_(registry), backoff_(shared_->options.min_backoff) {}

  const Executor& executor() const { return executor_; }
  const ValkeyClient::Shared& shared() const { return *shared_; }

  // Sends `cmd` for `p`, or completes `p` at once when it cannot be sent.
  void send(const std::shared_ptr<Pending>& p, std::string_view cmd);
  void close();

  void linkFailed(const ValkeyLink* link, const std::string& error, bool penalize);
  void linkHealthy() {
    backoff_ = shared_->options.min_backoff;
    retry_at_ = {};
  }

 private:
  Executor executor_;
  std::shared_ptr<ValkeyClient::Shared> shared_;
  ConnectionRegistry* registry_;
  std::shared_ptr<ValkeyLink> link_;
  Clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_;
  std::string last_error_;
};

// One TCP connection: the commands in flight in FIFO order, their bytes not
// yet written, and the reply reader. Reads and the watchdog run only while
// replies are expected, so an idle connection holds no pending operation
// and an event loop with nothing else to do can finish. Commands queued in
// one turn of the loop go out in one write.
class ValkeyLink : public std::enable_shared_from_this<ValkeyLink> {
 public:
  enum class Kind { kUser, kHandshake };
  struct Entry {
    std::shared_ptr<Pending> pending;  // null for handshake commands
    Kind kind = Kind::kUser;
    Clock::time_point deadline;
    std::string what;  // names a handshake command in its error
  };

  ValkeyLink(const Executor& ex, std::shared_ptr<ValkeyClient::Shared> shared, std::weak_ptr<ValkeyConnection> conn)
      : socket_(ex),
        resolver_(ex),
        watchdog_(ex),
        shared_(std::move(shared)),
        conn_(std::move(conn)),
        reader_(shared_->options.max_reply_bytes) {}

  bool failed() const { return failed_; }

  // Queues AUTH and SELECT as configured and starts connecting.
  void start() {
    const auto& o = shared_->options;
    auto deadline = Clock::now() + o.timeout;
    if (!o.password.empty()) pushHandshake({"AUTH", o.password}, "auth", deadline);
    if (o.db != 0) pushHandshake({"SELECT", std::to_string(o.db)}, fmt::format("select {}", o.db), deadline);
    asio::co_spawn(socket_.get_executor(), connect(shared_from_this()), asio::detached);
  }

  void enqueue(std::shared_ptr<Pending> p, std::string_view cmd) {
    Entry e;
    e.deadline = p->deadline;
    e.pending = std::move(p);
    push(std::move(e), cmd);
  }

  // For a connection with nothing in flight, what happened to it since it
  // was last used: the server may have closed it (a restart) or sent bytes
  // nobody asked for.
  enum class Idle { kBusyOrAlive, kClosed, kGarbage };
  Idle idleState() {
    if (!connected_ || !queue_.empty()) return Idle::kBusyOrAlive;
    char c;
    ssize_t r = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r > 0) return Idle::kGarbage;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Idle::kBusyOrAlive;
    return Idle::kClosed;
  }

  // Ends the link: closes the socket and fails every command in flight
  // with `error`. `penalize` starts the back-off before the next link.
  void fail(const std::string& error, bool penalize) {
    if (failed_) return;
    failed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    stopWatchdog();
    auto queue = std::move(queue_);
    queue_.clear();
    out_.clear();
    for (auto& e : queue) {
      if (e.pending) e.pending->complete(Fail(error));
    }
    // The primary may have moved; the next connection asks the sentinels.
    if (shared_->sentinel && error != kClosed) shared_->sentinel->MarkStale();
    if (auto c = conn_.lock()) c->linkFailed(this, error, penalize);
  }

 private:
  void pushHandshake(std::vector<std::string> args, std::string what, Clock::time_point deadline) {
    Entry e;
    e.kind = Kind::kHandshake;
    e.deadline = deadline;
    e.what = std::move(what);
    push(std::move(e), frameCommand(args));
  }

  void push(Entry e, std::string_view cmd) {
    auto deadline = e.deadline;
    queue_.push_back(std::move(e));
    out_.append(cmd);
    if (connected_) {
      flushSoon();
      readMore();
    }
    if (!watching_ || deadline < armed_) arm(watching_ ? deadline : earliestDeadline());
  }

  Clock::time_point earliestDeadline() const {
    auto d = Clock::time_point::max();
    for (const auto& e : queue_) d = std::min(d, e.deadline);
    return d;
  }

  static asio::awaitable<void> connect(std::shared_ptr<ValkeyLink> self) {
    const auto& sh = *self->shared_;
    std::string host = sh.host, port = sh.port;
    if (sh.sentinel) {
      auto primary = co_await sh.sentinel->Primary();
      if (self->failed_) co_return;
      if (!primary) {
        self->fail(sh.errorText(primary.error().message()), true);
        co_return;
      }
      std::tie(host, port) = *primary;
    }
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
    } else {
      auto [rec, results] = co_await self->resolver_.async_resolve(host, port, kTuple);
      if (self->failed_) co_return;
      if (rec) {
        self->fail(sh.errorText(fmt::format("resolve {}: {}", host, rec.message())), true);
        co_return;
      }
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    auto [cec, ep] = co_await asio::async_connect(self->socket_, endpoints, kTuple);
    if (self->failed_) co_return;
    if (cec) {
      self->fail(sh.errorText(cec.message()), true);
      co_return;
    }
    boost::system::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    self->connected_ = true;
    self->flush();
    self->readMore();
  }

  // Writes what is queued from a later turn of the loop, so that the
  // commands of every request served in this turn share one write.
  void flushSoon() {
    if (writing_ || flush_posted_) return;
    flush_posted_ = true;
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  void flush() {
    if (failed_ || writing_ || !connected_ || out_.empty()) return;
    writing_ = true;
    sending_.swap(out_);
    out_.clear();
    asio::async_write(socket_, asio::buffer(sending_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->failed_) return;
      if (ec) {
        self->fail(self->shared_->errorText(ec.message()), true);
        return;
      }
      self->flush();
    });
  }

  void readMore() {
    if (failed_ || reading_ || !connected_ || queue_.empty()) return;
    reading_ = true;
    // A long value is read straight into the string of its reply.
    auto spans = reader_.prepare();
    for (std::size_t i = 0; i < spans.size(); ++i) read_bufs_[i] = asio::buffer(spans[i].data(), spans[i].size());
    socket_.async_read_some(std::span<const asio::mutable_buffer>(read_bufs_.data(), spans.size()),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->reading_ = false;
                              if (self->failed_) return;
                              if (ec) {
                                self->fail(self->shared_->errorText(ec == asio::error::eof ? "connection closed by server"
                                                                                            : ec.message()),
                                           true);
                                return;
                              }
                              self->reader_.commit(n);
                              if (self->drain()) self->readMore();
                            });
  }

  // Hands every finished reply to the oldest command in flight.
  bool drain() {
    for (;;) {
      auto next = reader_.next();
      if (!next) {
        fail(shared_->errorText(next.error().message()), true);
        return false;
      }
      if (!*next) break;
      if (queue_.empty()) {
        fail(shared_->errorText("reply without a command"), true);
        return false;
      }
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      deliver(e, std::move(**next));
      if (failed_) return false;
    }
    if (queue_.empty()) {
      if (reader_.buffered() > 0) {
        fail(shared_->errorText("data without a command"), true);
        return false;
      }
      stopWatchdog();  // lets an idle loop finish
    }
    return true;
  }

  void deliver(Entry& e, Reply reply) {
    if (e.kind == Kind::kHandshake) {
      if (reply.type == Reply::Type::kError) {
        fail(fmt::format("valkey {}: {}", e.what, reply.str), true);
        return;
      }
      return;
    }
    if (auto c = conn_.lock()) c->linkHealthy();
    if (reply.type == Reply::Type::kError && shared_->sentinel && IsReadOnlyError(reply.str)) {
      // A primary that was demoted: drop the link, find the new one.
      std::string error = shared_->errorText(reply.str);
      e.pending->complete(Fail(reply.str));
      fail(error, false);
    } else if (reply.type == Reply::Type::kError) {
      e.pending->complete(Fail(std::move(reply.str)));
    } else {
      e.pending->complete(std::move(reply));
    }
  }

  // The watchdog ends the link when the earliest deadline in flight passes.
  void arm(Clock::time_point at) {
    watching_ = true;
    armed_ = at;
    const auto gen = ++arm_gen_;
    watchdog_.expires_at(at);
    watchdog_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (gen != self->arm_gen_) return;  // stopped or moved since
      self->watching_ = false;
      if (ec || self->failed_ || self->queue_.empty()) return;
      const auto earliest = self->earliestDeadline();
      if (Clock::now() >= earliest) {
        self->fail(self->shared_->errorText("i/o timeout"), true);
        return;
      }
      self->arm(earliest);
    });
  }

  void stopWatchdog() {
    if (!watching_) return;
    watching_ = false;
    ++arm_gen_;
    watchdog_.cancel();
  }

  Socket socket_;
  Resolver resolver_;
  Timer watchdog_;
  std::shared_ptr<ValkeyClient::Shared> shared_;
  std::weak_ptr<ValkeyConnection> conn_;
  ReplyReader reader_;
  std::deque<Entry> queue_;
  std::string out_;      // commands not yet written
  std::string sending_;  // the commands being written
  std::array<asio::mutable_buffer, 2> read_bufs_;
  Clock::time_point armed_{};
  std::uint64_t arm_gen_ = 0;
  bool connected_ = false, writing_ = false, flush_posted_ = false, reading_ = false, watching_ = false,
       failed_ = false;
};

void ValkeyConnection::linkFailed(const ValkeyLink* link, const std::string& error, bool penalize) {
  if (link != link_.get()) return;
  last_error_ = error;
  if (penalize) {
    retry_at_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, shared_->options.max_backoff);
  }
}

void ValkeyConnection::close() {
  if (link_) link_->fail(std::string(kClosed), false);
  if (registry_) registry_->erase(shared_->id);
}

void ValkeyConnection::send(const std::shared_ptr<Pending>& p, std::string_view cmd) {
  if (shared_->closed) return p->complete(Fail(std::string(kClosed)));
  if (p->done) return;  // cancelled already
  auto& link = link_;
  // A server restart leaves idle connections closed; notice that before
  // sending, so the command goes out on a fresh connection at once.
  if (link && !link->failed()) {
    switch (link->idleState()) {
      case ValkeyLink::Idle::kBusyOrAlive: break;
      case ValkeyLink::Idle::kClosed: link->fail(shared_->errorText("connection closed by server"), false); break;
      case ValkeyLink::Idle::kGarbage: link->fail(shared_->errorText("data without a command"), true); break;
    }
  }
  if (!link || link->failed()) {
    if (Clock::now() < retry_at_) return p->complete(Fail(last_error_));
    link = std::make_shared<ValkeyLink>(executor_, shared_, weak_from_this());
    link->start();
  }
  link->enqueue(p, cmd);
}

namespace {

// Starts the command `cmd` for the operation whose completion handler is
// `handler`, on the connection of `shared`'s client on that handler's event
// loop (made on first use).
template <class Handler>
void startCommand(const std::shared_ptr<ValkeyClient::Shared>& shared, std::string cmd, const http::Context* ctx,
                  std::chrono::milliseconds timeout, Handler handler) {
  auto ex = asio::get_associated_executor(handler);
  asio::io_context* io = http::LoopOf(ex);
  std::optional<std::string> refusal;
  if (shared->closed) {
    refusal = std::string(kClosed);
  } else if (shared->address_error) {
    refusal = *shared->address_error;
  } else if (ctx && ctx->cancelled()) {
    refusal = std::string(kCanceled);
  } else if (io == nullptr) {
    refusal = shared->errorText("the client needs an io_context event loop");
  }
  if (refusal) {
    // Still answered from a later turn of the loop, as every command is.
    asio::post(ex, [h = std::move(handler), r = Result<Reply>(Fail(std::move(*refusal)))]() mutable {
      std::move(h)(std::move(r));
    });
    return;
  }
  auto& registry = asio::use_service<ConnectionRegistry>(*io);
  bool created = false;
  auto conn = registry.findOrMake(
      shared->id,
      [&](ConnectionRegistry* reg) {
        // The loop's plain executor: the connection must not keep its
        // event loop running on its own.
        return std::make_shared<ValkeyConnection>(io->get_executor(), shared, reg);
      },
      created);
  if (created) {
    std::lock_guard lock(shared->mu);
    std::erase_if(shared->connections, [](const auto& w) { return w.expired(); });
    shared->connections.push_back(conn);
  }
  auto p = std::make_shared<PendingFor<Handler>>(conn->executor(), Clock::now() + timeout, std::move(handler));
  p->watchCancellation();
  if (ctx) {
    p->registration = ctx->onCancel([w = std::weak_ptr<Pending>(p)] {
      if (auto q = w.lock()) q->cancelLater();
    });
  }
  conn->send(p, cmd);
}

}  // namespace

ValkeyClient::ValkeyClient(ValkeyOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->label = shared_->options.address;
  if (!shared_->options.sentinels.empty()) {
    shared_->label = fmt::format("master {}", shared_->options.master_name);
    shared_->sentinel = std::make_shared<SentinelWatch>(shared_->options.sentinels, shared_->options.master_name);
    return;
  }
  auto parsed = parseAddress(shared_->options.address);
  if (parsed) {
    shared_->host = parsed->first;
    shared_->port = parsed->second;
  } else {
    shared_->address_error = parsed.error().message();
  }
}

ValkeyClient::~ValkeyClient() { (void)Close(); }

const ValkeyOptions& ValkeyClient::options() const { return shared_->options; }

asio::awaitable<Result<Reply>> ValkeyClient::Command(std::vector<std::string> args, const http::Context* ctx,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  return Exchange(frameCommand(args), ctx, timeout);
}

asio::awaitable<Result<Reply>> ValkeyClient::Exchange(std::string framed, const http::Context* ctx,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Reply>)>(
      [shared = shared_, ctx, limit = timeout.value_or(shared_->options.timeout)](auto handler, std::string cmd) {
        startCommand(shared, std::move(cmd), ctx, limit, std::move(handler));
      },
      asio::use_awaitable, std::move(framed));
}

std::string ValkeyClient::Frame(std::span<const std::string_view> args) { return frameCommand(args); }

namespace {
asio::awaitable<void> pingInto(ValkeyClient* client, std::chrono::milliseconds limit,
                               std::optional<Result<void>>* out) {
  *out = co_await client->Ping(nullptr, limit);
}
}  // namespace

Result<void> ValkeyClient::PingBlocking(std::chrono::milliseconds limit) {
  std::optional<Result<void>> out;
  try {
    asio::io_context io;
    asio::co_spawn(io, pingInto(this, limit, &out), asio::detached);
    // The command's own limit ends it; the margin only guards against a bug.
    io.run_for(limit + std::chrono::seconds(1));
  } catch (const std::exception& e) {
    return Fail(shared_->errorText(e.what()));
  }
  if (!out) return Fail(shared_->errorText("i/o timeout"));
  return *out;
}

Result<void> ValkeyClient::Close() {
  if (shared_->closed.exchange(true)) return Fail(std::string(kClosed));
  std::vector<std::shared_ptr<ValkeyConnection>> live;
  {
    std::lock_guard lock(shared_->mu);
    for (auto& w : shared_->connections) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
    shared_->connections.clear();
  }
  for (auto& c : live) {
    asio::post(c->executor(), [c] { c->close(); });
  }
  return {};
}

}  // namespace quarn::cache
