// The transfer engine behind http::Client: one curl multi handle per
// io_context, driven by that loop's reactor. Sockets are watched with
// stream_descriptors and curl's single timeout with a steady_timer.
// Transfers of one loop share its connection cache, name cache and TLS
// sessions. The sockets of connections are opened and closed here (through
// curl's socket callbacks), so a connection stays registered with the
// reactor while it waits in the cache for its next transfer instead of
// being registered anew for each; other descriptors curl asks to watch
// (its resolver's, say) are released, never closed, when curl is done.
//
// Only the thread running the io_context may touch a CurlLoop; the loop
// must therefore be run by one thread at a time. Internal to the http
// module: engine code includes client.h, never this.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/client_url.h"

namespace quarn::http::detail {

// Calls curl_global_init once per process; safe from any thread.
void EnsureCurlGlobal();

class CurlLoop : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  // Called once with the transfer's result code, after the handle has left
  // the multi handle. It must not run user code synchronously.
  using Done = std::function<void(CURLcode)>;

  explicit CurlLoop(boost::asio::io_context& ioc);
  ~CurlLoop() override;
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;

  // The loop of `ioc`, created on first use.
  static CurlLoop& Of(boost::asio::io_context& ioc);

  // Starts `easy`. The handle gets this loop's share handle; it must stay
  // valid until `done` has run or abort() has returned. False (and `done`
  // dropped) when curl refuses the handle or the loop is shutting down.
  [[nodiscard]] bool add(CURL* easy, Done done);

  // Stops a running transfer at once; its `done` is destroyed, not called.
  void abort(CURL* easy);

  // An easy handle with every option at its default: one that an earlier
  // transfer of this loop gave back, or a new one. Null when out of memory.
  CURL* takeHandle();
  // Takes back the handle of a transfer that is over (not, or no longer, in
  // the multi handle): it is reset at once, so it keeps nothing of that
  // transfer but curl's buffers, and kept for the next one, or cleaned up
  // when enough are kept already or the loop is shutting down.
  void giveBack(CURL* easy);

  // Opens the socket of a connection for a transfer of this loop (from its
  // CURLOPT_OPENSOCKETFUNCTION); curl closes it through this loop.
  curl_socket_t openSocket(const curl_sockaddr& address);

  // True when, as the loop was created, the environment named a proxy that
  // curl may take for a transfer that sets none (http_proxy, https_proxy,
  // all_proxy and their upper-case forms).
  bool proxyFromEnvironment() const { return proxy_from_environment_; }

  // Parses the addresses of this loop's transfers.
  AddressParser& addresses() { return addresses_; }

  // Number of transfers running (for tests and diagnostics).
  std::size_t running() const { return transfers_.size(); }
  // Number of handles kept for the next transfers (for tests).
  std::size_t spare() const { return spare_.size(); }

 private:
  struct Socket;

  void shutdown() override;

  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int onTimer(CURLM* multi, long timeout_ms, void* userp);
  static int onCloseSocket(void* clientp, curl_socket_t s);

  void watch(const std::shared_ptr<Socket>& sock);
  // Stops watching `sock` and forgets it; `close` also closes it.
  void drop(const std::shared_ptr<Socket>& sock, bool close);
  void act(curl_socket_t s, int flags);
  void collectDone();

  boost::asio::io_context& ioc_;
  // curl's one timeout. Rearming the timer for every new timeout curl asks
  // for costs a system call whenever it is the loop's earliest timer, so it
  // is only moved earlier, never later: when it fires before the time curl
  // wants now (`wanted_`), it is set once more for that time. A timeout of
  // zero is a posted call instead.
  void armTimer(std::chrono::steady_clock::time_point due);
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point timer_due_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point wanted_ = std::chrono::steady_clock::time_point::max();
  bool timeout_posted_ = false;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  bool stopping_ = false;
  bool proxy_from_environment_ = false;
  AddressParser addresses_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, Done> transfers_;
  // Reset handles for the next transfers. Creating a handle and cleaning it
  // up costs several times what resetting one does; the bound keeps a loop
  // that once ran many transfers at once from holding all their handles.
  static constexpr std::size_t kMaxSpareHandles = 128;
  std::vector<CURL*> spare_;
};

}  // namespace quarn::http::detail
