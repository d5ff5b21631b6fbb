/*
 * Opens three groups of client sockets, sends the pipelined bursts from the calling thread, then
 * leaves all sockets to one background thread. That thread sends the trickled bytes once a second
 * and polls for connections ended by the other side. The mutex guards the client list, which the
 * counting methods read while the thread changes it. Shutdown sets the stop flag, joins the thread
 * and only then closes what is left.
 */
#include "tests/soak/abusive_clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include "tests/soak/raw_socket.h"

namespace quarn::soak {

using Clock = std::chrono::steady_clock;

// On an early error return the unique_ptr destroys the set, which closes the sockets opened so
// far; no thread exists yet.
Result<std::unique_ptr<AbusiveClients>> AbusiveClients::Start(const AbusePlan& plan) {
  std::unique_ptr<AbusiveClients> a(new AbusiveClients());
  a->plan_ = plan;
  auto open = [&](Kind kind, int count, int rcvbuf) -> Result<void> {
    for (int i = 0; i < count; ++i) {
      auto fd = Dial(plan.port, {}, rcvbuf);
      if (!fd) return Fail(fmt::format("client {} of {}: {}", i, count, fd.error().message()));
      a->clients_.push_back(Client{*fd, kind});
    }
    return {};
  };
  if (auto r = open(Kind::Idle, plan.idle, 0); !r) return std::unexpected(r.error());
  if (auto r = open(Kind::Trickle, plan.trickle, 0); !r) return std::unexpected(r.error());
  if (auto r = open(Kind::Pipeline, plan.pipeline, 4096); !r) return std::unexpected(r.error());

  std::string burst;
  for (int i = 0; i < plan.pipeline_depth; ++i) burst += plan.pipeline_request;
  for (auto& c : a->clients_) {
    if (c.kind != Kind::Pipeline) continue;
    // As much of the burst as the socket takes now; the rest is dropped,
    // which is what a client that stops reading gets to do anyway.
    std::string_view rest = burst;
    for (int spins = 0; !rest.empty() && spins < 100; ++spins) {
      ssize_t n = ::send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The raw pointer stays valid when the unique_ptr is moved, and the destructor joins the thread
  // before the object goes.
  a->thread_ = std::thread([p = a.get()] { p->run(); });
  return a;
}

AbusiveClients::~AbusiveClients() { closeAll(); }

void AbusiveClients::closeAll() {
  stop_ = true;
  // Joined before locking, since run() takes the same mutex and could otherwise never finish. A
  // second call finds no thread and only descriptors of -1.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  for (auto& c : clients_) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  }
}

void AbusiveClients::run() {
  auto next_tick = Clock::now();
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  while (!stop_) {
    if (Clock::now() >= next_tick) {
      // Advancing from the planned time rather than from now keeps the average at one byte per
      // second after a delay.
      next_tick += std::chrono::seconds(1);
      std::lock_guard lock(mu_);
      for (auto& c : clients_) {
        if (c.kind != Kind::Trickle || c.fd < 0 || c.next_byte >= plan_.trickle_request.size()) continue;
        if (::send(c.fd, plan_.trickle_request.data() + c.next_byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
          ++c.next_byte;
      }
    }
    fds.clear();
    index.clear();
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd < 0) continue;
        // Only the peer's end is of interest: what it sends stays unread.
        fds.push_back(pollfd{clients_[i].fd, POLLRDHUP, 0});
        // Closed clients are skipped, so poll slots and client positions differ: with clients 0
        // and 2 open, slot 1 maps to client 2.
        index.push_back(i);
      }
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count();
    // The lower bound matters because a negative timeout would block without limit; the upper one
    // lets stop_ be noticed within about 200 ms.
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 200)));
    if (ready <= 0) continue;
    std::lock_guard lock(mu_);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      auto& c = clients_[index[k]];
      // Set only here, so sockets closed by closeAll() are not counted as ended by the server.
      c.closed_by_server = true;
      ::close(c.fd);
      c.fd = -1;
    }
  }
}

AbuseCounts AbusiveClients::counts(Kind kind) const {
  std::lock_guard lock(mu_);
  AbuseCounts out;
  for (const auto& c : clients_) {
    if (c.kind != kind) continue;
    ++out.opened;
    if (c.closed_by_server) ++out.closed_by_server;
  }
  return out;
}

}  // namespace quarn::soak
