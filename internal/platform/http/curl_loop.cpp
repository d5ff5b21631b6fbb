#include "internal/platform/http/curl_loop.h"

#include <boost/asio/post.hpp>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace quarn::http::detail {

namespace asio = boost::asio;

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

asio::execution_context::id CurlLoop::id;

struct CurlLoop::Socket {
  Socket(asio::io_context& ioc, curl_socket_t s, bool owned) : sd(ioc), fd(s), owned(owned) {}
  asio::posix::stream_descriptor sd;
  curl_socket_t fd;
  bool owned;    // a connection's socket, opened here and closed through onCloseSocket
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits; none while the connection is idle
  bool reading = false;
  bool writing = false;
  bool gone = false;  // closed or released; pending waits must not act
};

namespace {

bool namesProxy(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

CurlLoop::CurlLoop(asio::io_context& ioc) : asio::execution_context::service(ioc), ioc_(ioc), timer_(ioc) {
  EnsureCurlGlobal();
  // Creating a descriptor here makes the reactor's descriptor service exist
  // before this service, so it is shut down and destroyed after it: the
  // descriptors held here are released while their service still lives.
  { asio::posix::stream_descriptor probe(ioc); }

  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  // A search fans out to up to fifteen hosts at once, and a worker runs many
  // searches side by side: keep enough idle connections that concurrent
  // searches reuse them instead of opening new ones.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 1024L);

  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    proxy_from_environment_ = proxy_from_environment_ || namesProxy(name);

  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlLoop::~CurlLoop() { shutdown(); }

CurlLoop& CurlLoop::Of(asio::io_context& ioc) { return asio::use_service<CurlLoop>(ioc); }

bool CurlLoop::add(CURL* easy, Done done) {
  if (stopping_ || multi_ == nullptr) return false;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  // A connection keeps the close function of the transfer that opened it.
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlLoop::onCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
    return false;
  }
  transfers_.emplace(easy, std::move(done));
  return true;
}

void CurlLoop::abort(CURL* easy) {
  auto it = transfers_.find(easy);
  if (it == transfers_.end()) return;
  // Keep the callback alive until the handle has left the multi handle:
  // it may own the easy handle.
  Done dropped = std::move(it->second);
  transfers_.erase(it);
  curl_multi_remove_handle(multi_, easy);
}

CURL* CurlLoop::takeHandle() {
  if (spare_.empty()) return curl_easy_init();
  CURL* easy = spare_.back();
  spare_.pop_back();
  return easy;
}

void CurlLoop::giveBack(CURL* easy) {
  if (easy == nullptr) return;
  if (stopping_ || spare_.size() >= kMaxSpareHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  spare_.push_back(easy);
}

curl_socket_t CurlLoop::openSocket(const curl_sockaddr& address) {
  const curl_socket_t fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  auto sock = std::make_shared<Socket>(ioc_, fd, true);
  boost::system::error_code ec;
  sock->sd.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  if (auto it = sockets_.find(fd); it != sockets_.end()) drop(it->second, false);  // stale
  sockets_.emplace(fd, std::move(sock));
  return fd;
}

int CurlLoop::onCloseSocket(void* clientp, curl_socket_t s) {
  auto* self = static_cast<CurlLoop*>(clientp);
  auto it = self->sockets_.find(s);
  if (it != self->sockets_.end() && it->second->owned) {
    auto sock = it->second;
    self->drop(sock, true);
    return 0;
  }
  if (it != self->sockets_.end()) self->drop(it->second, false);
  return ::close(s) == 0 ? 0 : 1;
}

void CurlLoop::drop(const std::shared_ptr<Socket>& sock, bool close) {
  sock->gone = true;
  if (auto it = sockets_.find(sock->fd); it != sockets_.end() && it->second == sock) sockets_.erase(it);
  boost::system::error_code ignored;
  if (close) {
    sock->sd.close(ignored);  // also ends the pending waits
  } else {
    sock->sd.cancel(ignored);
    (void)sock->sd.release();
  }
}

void CurlLoop::shutdown() {
  if (stopping_) return;
  stopping_ = true;
  for (auto& [easy, done] : transfers_) curl_multi_remove_handle(multi_, easy);
  {
    // Destroying the callbacks frees the transfers and the handlers of the
    // coroutines that awaited them, without resuming them.
    auto pending = std::move(transfers_);
    transfers_.clear();
  }
  for (CURL* easy : spare_) curl_easy_cleanup(easy);
  spare_.clear();
  if (multi_ != nullptr) {
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }
  // Cleaning the multi handle up has closed the connections it held;
  // whatever is left was curl's to close.
  auto left = std::move(sockets_);
  sockets_.clear();
  for (auto& [fd, sock] : left) {
    sock->gone = true;
    boost::system::error_code ignored;
    sock->sd.cancel(ignored);
    (void)sock->sd.release();
  }
  timer_.cancel();
  if (share_ != nullptr) {
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
}

int CurlLoop::onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* self = static_cast<CurlLoop*>(userp);
  auto* known = static_cast<Socket*>(socketp);
  auto it = self->sockets_.find(s);

  if (what == CURL_POLL_REMOVE) {
    if (it == self->sockets_.end()) return 0;
    if (it->second->owned) {
      // An idle connection: kept registered for the next transfer, but
      // what it reports meanwhile is nobody's business.
      it->second->want = 0;
    } else {
      // curl closes the descriptor itself; only stop watching it.
      self->drop(it->second, false);
    }
    return 0;
  }

  std::shared_ptr<Socket> sock;
  if (it != self->sockets_.end() && (it->second.get() == known || (known == nullptr && it->second->owned))) {
    sock = it->second;
  } else {
    // A descriptor number that curl reuses without having told us it was
    // closed: the old watch is stale.
    if (it != self->sockets_.end()) self->drop(it->second, false);
    sock = std::make_shared<Socket>(self->ioc_, s, false);
    boost::system::error_code ec;
    sock->sd.assign(s, ec);
    if (ec) return 0;  // cannot watch it; the transfer's time-out ends it
    self->sockets_.emplace(s, sock);
  }
  if (known != sock.get()) curl_multi_assign(self->multi_, s, sock.get());
  sock->want = what;
  self->watch(sock);
  return 0;
}

void CurlLoop::watch(const std::shared_ptr<Socket>& sock) {
  if ((sock->want & CURL_POLL_IN) && !sock->reading) {
    sock->reading = true;
    sock->sd.async_wait(asio::posix::stream_descriptor::wait_read, [this, sock](boost::system::error_code ec) {
      sock->reading = false;
      if (sock->gone || ec == asio::error::operation_aborted || !(sock->want & CURL_POLL_IN)) return;
      act(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      if (!sock->gone) watch(sock);
    });
  }
  if ((sock->want & CURL_POLL_OUT) && !sock->writing) {
    sock->writing = true;
    sock->sd.async_wait(asio::posix::stream_descriptor::wait_write, [this, sock](boost::system::error_code ec) {
      sock->writing = false;
      if (sock->gone || ec == asio::error::operation_aborted || !(sock->want & CURL_POLL_OUT)) return;
      act(sock->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
      if (!sock->gone) watch(sock);
    });
  }
}

int CurlLoop::onTimer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<CurlLoop*>(userp);
  if (self->stopping_) return 0;
  using Clock = std::chrono::steady_clock;
  if (timeout_ms < 0) {
    // Nothing left to time: a pending timer would keep the loop alive.
    self->wanted_ = self->timer_due_ = Clock::time_point::max();
    self->timer_.cancel();
    return 0;
  }
  // curl may not be re-entered from its own callback, so even a zero
  // timeout goes through the event loop.
  if (timeout_ms == 0) {
    self->wanted_ = Clock::now();
    if (self->timeout_posted_) return 0;
    self->timeout_posted_ = true;
    asio::post(self->ioc_, [self] {
      self->timeout_posted_ = false;
      if (!self->stopping_) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->wanted_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (self->wanted_ < self->timer_due_) self->armTimer(self->wanted_);
  return 0;
}

void CurlLoop::armTimer(std::chrono::steady_clock::time_point due) {
  timer_due_ = due;
  timer_.expires_at(due);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_) return;
    timer_due_ = std::chrono::steady_clock::time_point::max();
    // Set for an earlier timeout that curl has since moved later: curl
    // reports a timeout only once, so wait on for the one it wants now.
    if (std::chrono::steady_clock::now() < wanted_) {
      if (wanted_ != std::chrono::steady_clock::time_point::max()) armTimer(wanted_);
      return;
    }
    act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void CurlLoop::act(curl_socket_t s, int flags) {
  if (stopping_) return;
  int still_running = 0;
  curl_multi_socket_action(multi_, s, flags, &still_running);
  collectDone();
}

void CurlLoop::collectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message lives in the easy handle: copy it out before removing.
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    curl_multi_remove_handle(multi_, easy);
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) continue;
    Done done = std::move(it->second);
    transfers_.erase(it);
    done(code);
  }
}

}  // namespace quarn::http::detail
