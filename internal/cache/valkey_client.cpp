#include "internal/cache/valkey_client.h"

#include "internal/cache/sentinel.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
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
using Strand = asio::strand<asio::any_io_executor>;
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
std::string formatCommand(const std::vector<std::string>& args) {
  std::size_t size = 16;
  for (const auto& a : args) size += a.size() + 24;
  std::string out;
  out.reserve(size);
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size());
  for (const auto& a : args) {
    fmt::format_to(std::back_inserter(out), "${}\r\n", a.size());
    out.append(a);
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

// One command waiting for its reply. Lives on its connection's strand; the
// waiter sleeps on `signal` (set to never expire) until complete() cancels it.
struct Pending {
  Pending(const Strand& strand, Clock::time_point deadline_) : signal(strand), deadline(deadline_) {
    signal.expires_at(Clock::time_point::max());
  }
  void complete(Result<Reply> r) {
    if (done) return;
    done = true;
    result = std::move(r);
    signal.cancel();
  }

  asio::steady_timer signal;
  Clock::time_point deadline;
  bool done = false;
  Result<Reply> result;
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
// `strand_` only. It keeps at most one live link (TCP connection) and makes
// a new one when that fails, once the back-off has passed.
class ValkeyConnection : public std::enable_shared_from_this<ValkeyConnection> {
 public:
  ValkeyConnection(Strand strand, std::shared_ptr<ValkeyClient::Shared> shared, ConnectionRegistry* registry)
      : strand_(std::move(strand)),
        shared_(std::move(shared)),
        registry_(registry),
        backoff_(shared_->options.min_backoff) {}

  const Strand& strand() const { return strand_; }
  const ValkeyClient::Shared& shared() const { return *shared_; }

  static asio::awaitable<Result<Reply>> run(std::shared_ptr<ValkeyConnection> self, std::string cmd,
                                            std::shared_ptr<Pending> p);
  void close();

  void linkFailed(const ValkeyLink* link, const std::string& error, bool penalize);
  void linkHealthy() {
    backoff_ = shared_->options.min_backoff;
    retry_at_ = {};
  }

 private:
  Strand strand_;
  std::shared_ptr<ValkeyClient::Shared> shared_;
  ConnectionRegistry* registry_;
  std::shared_ptr<ValkeyLink> link_;
  Clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_;
  std::string last_error_;
};

// One TCP connection: the commands in flight in FIFO order, their bytes not
// yet written, and the reply reader. Reads run only while replies are
// expected, so an idle connection holds no pending operation and an event
// loop with nothing else to do can finish.
class ValkeyLink : public std::enable_shared_from_this<ValkeyLink> {
 public:
  enum class Kind { kUser, kHandshake };
  struct Entry {
    std::shared_ptr<Pending> pending;  // null for handshake commands
    Kind kind = Kind::kUser;
    Clock::time_point deadline;
    std::string what;  // names a handshake command in its error
  };

  ValkeyLink(const Strand& strand, std::shared_ptr<ValkeyClient::Shared> shared, std::weak_ptr<ValkeyConnection> conn)
      : socket_(strand),
        resolver_(strand),
        watchdog_(strand),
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
    watchdog_.cancel();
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
    push(std::move(e), formatCommand(args));
  }

  void push(Entry e, std::string_view cmd) {
    auto deadline = e.deadline;
    queue_.push_back(std::move(e));
    out_.append(cmd);
    if (connected_) {
      if (!writing_) asio::co_spawn(socket_.get_executor(), write(shared_from_this()), asio::detached);
      if (!reading_) asio::co_spawn(socket_.get_executor(), read(shared_from_this()), asio::detached);
    }
    if (!watching_) {
      asio::co_spawn(socket_.get_executor(), watch(shared_from_this()), asio::detached);
    } else if (deadline < armed_) {
      watchdog_.cancel();
    }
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
    if (!self->out_.empty() && !self->writing_)
      asio::co_spawn(self->socket_.get_executor(), write(self), asio::detached);
    if (!self->queue_.empty() && !self->reading_)
      asio::co_spawn(self->socket_.get_executor(), read(self), asio::detached);
  }

  static asio::awaitable<void> write(std::shared_ptr<ValkeyLink> self) {
    self->writing_ = true;
    while (!self->failed_ && !self->out_.empty()) {
      std::string chunk;
      chunk.swap(self->out_);
      auto [ec, n] = co_await asio::async_write(self->socket_, asio::buffer(chunk), kTuple);
      (void)n;
      if (self->failed_) break;
      if (ec) {
        self->fail(self->shared_->errorText(ec.message()), true);
        break;
      }
    }
    self->writing_ = false;
  }

  static asio::awaitable<void> read(std::shared_ptr<ValkeyLink> self) {
    self->reading_ = true;
    while (!self->failed_ && !self->queue_.empty()) {
      // A long value is read straight into the string of its reply.
      auto spans = self->reader_.prepare();
      std::array<asio::mutable_buffer, 2> bufs;
      for (std::size_t i = 0; i < spans.size(); ++i) bufs[i] = asio::buffer(spans[i].data(), spans[i].size());
      auto [ec, n] = co_await self->socket_.async_read_some(
          std::span<const asio::mutable_buffer>(bufs.data(), spans.size()), kTuple);
      if (self->failed_) break;
      if (ec) {
        self->fail(self->shared_->errorText(ec == asio::error::eof ? "connection closed by server" : ec.message()),
                   true);
        break;
      }
      self->reader_.commit(n);
      if (!self->drain()) break;
    }
    self->reading_ = false;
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
      watchdog_.cancel();  // lets the watchdog end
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

  // Ends the link when the earliest deadline in flight passes.
  static asio::awaitable<void> watch(std::shared_ptr<ValkeyLink> self) {
    self->watching_ = true;
    while (!self->failed_ && !self->queue_.empty()) {
      self->armed_ = self->earliestDeadline();
      self->watchdog_.expires_at(self->armed_);
      co_await self->watchdog_.async_wait(kTuple);
      if (self->failed_) break;
      if (!self->queue_.empty() && Clock::now() >= self->earliestDeadline()) {
        self->fail(self->shared_->errorText("i/o timeout"), true);
        break;
      }
    }
    self->watching_ = false;
  }

  tcp::socket socket_;
  tcp::resolver resolver_;
  asio::steady_timer watchdog_;
  std::shared_ptr<ValkeyClient::Shared> shared_;
  std::weak_ptr<ValkeyConnection> conn_;
  ReplyReader reader_;
  std::deque<Entry> queue_;
  std::string out_;
  Clock::time_point armed_{};
  bool connected_ = false, writing_ = false, reading_ = false, watching_ = false, failed_ = false;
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

asio::awaitable<Result<Reply>> ValkeyConnection::run(std::shared_ptr<ValkeyConnection> self, std::string cmd,
                                                     std::shared_ptr<Pending> p) {
  if (self->shared_->closed) co_return Fail(std::string(kClosed));
  if (p->done) co_return std::move(p->result);  // cancelled on its way here
  auto& link = self->link_;
  // A server restart leaves idle connections closed; notice that before
  // sending, so the command goes out on a fresh connection at once.
  if (link && !link->failed()) {
    switch (link->idleState()) {
      case ValkeyLink::Idle::kBusyOrAlive: break;
      case ValkeyLink::Idle::kClosed: link->fail(self->shared_->errorText("connection closed by server"), false); break;
      case ValkeyLink::Idle::kGarbage: link->fail(self->shared_->errorText("data without a command"), true); break;
    }
  }
  if (!link || link->failed()) {
    if (Clock::now() < self->retry_at_) co_return Fail(self->last_error_);
    link = std::make_shared<ValkeyLink>(self->strand_, self->shared_, self->weak_from_this());
    link->start();
  }
  link->enqueue(p, cmd);
  while (!p->done) {
    co_await p->signal.async_wait(kTuple);
    if (!p->done) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) p->complete(Fail(std::string(kCanceled)));
    }
  }
  co_return std::move(p->result);
}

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
  auto shared = shared_;
  if (shared->closed) co_return Fail(std::string(kClosed));
  if (shared->address_error) co_return Fail(*shared->address_error);
  if (ctx && ctx->cancelled()) co_return Fail(std::string(kCanceled));
  auto cmd = formatCommand(args);

  try {
    auto ex = co_await asio::this_coro::executor;
    auto& registry = asio::use_service<ConnectionRegistry>(asio::query(ex, asio::execution::context));
    bool created = false;
    auto conn = registry.findOrMake(
        shared->id,
        [&](ConnectionRegistry* reg) {
          // The connection must not keep its event loop running on its own.
          asio::any_io_executor base = asio::prefer(ex, asio::execution::outstanding_work.untracked);
          return std::make_shared<ValkeyConnection>(asio::make_strand(base), shared, reg);
        },
        created);
    if (created) {
      std::lock_guard lock(shared->mu);
      std::erase_if(shared->connections, [](const auto& w) { return w.expired(); });
      shared->connections.push_back(conn);
    }
    auto p = std::make_shared<Pending>(conn->strand(), Clock::now() + timeout.value_or(shared->options.timeout));
    http::Context::Registration reg;
    if (ctx) {
      reg = ctx->onCancel(
          [p, strand = conn->strand()] { asio::post(strand, [p] { p->complete(Fail(std::string(kCanceled))); }); });
    }
    auto result =
        co_await asio::co_spawn(conn->strand(), ValkeyConnection::run(conn, std::move(cmd), p), asio::use_awaitable);
    co_return result;
  } catch (const std::exception& e) {
    co_return Fail(shared->errorText(e.what()));
  }
}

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
    asio::post(c->strand(), [c] { c->close(); });
  }
  return {};
}

}  // namespace quarn::cache
