// The outgoing HTTP client used by the engines, the upstream client and the
// autocompleter. A Client holds only its options: build it once and share it
// by reference between all worker threads. Each transfer runs on the event
// loop of the coroutine that calls Do; every loop (io_context) gets its own
// transfer engine, so connections, TLS sessions and resolved names are
// reused between the searches of one worker thread, HTTP/2 is used where the
// server offers it over TLS, and compressed answers are decoded
// transparently. No thread ever blocks on the network.
//
// Every read is bounded: a body is kept up to a byte limit (cut silently,
// with `truncated` set) and every transfer up to the client's time-out. A
// transfer stops as soon as the request's Context is cancelled. Failures of
// the transport come back as error values whose text names the method and
// the address (without its query, which may carry keys):
//   "GET https://host/path: context canceled"
//   "GET https://host/path: timeout after 10s"
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http/context.h"
#include "internal/platform/http/types.h"

namespace quarn::http {

struct ClientResponse;

struct ClientOptions {
  // Bounds the whole transfer: name resolution, connecting, sending, waiting
  // and reading the answer, redirects included. Zero or negative means 10s.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Sent when the request sets no User-Agent of its own.
  std::string user_agent = "quarn/0.1";
  // A chain longer than this fails with "stopped after N redirects".
  int max_redirects = 10;
  // Proxies (http://, https://, socks5://, socks5h:// URLs, optionally with
  // user and password), one per request, taken in turn. Empty: direct
  // connections, or whatever the environment's proxy variables say. A
  // request that fails through a proxy names it by scheme, host and port.
  std::vector<std::string> proxies;
  // Called on the loop's thread with every answer received, before Do
  // returns it; for observers that keep figures. May be empty.
  std::function<void(const ClientResponse&)> observe;
};

// Which answers count as successful for the choice of body limit.
enum class SuccessStatus {
  Any2xx,   // 200 to 299
  Only200,  // exactly 200
};

// Body size used when a request gives no limit of its own. Outside answers
// are untrusted, so no body is ever read without a bound.
inline constexpr std::size_t kDefaultBodyLimit = 16u << 20;  // 16 MiB

struct ClientRequest {
  std::string method = "GET";
  // Absolute http:// or https:// address; other schemes are refused, also
  // as redirect targets.
  std::string url;
  // Extra headers, sent as given. A User-Agent here replaces the client's
  // default; Accept-Encoding is dropped because the client negotiates and
  // decodes compression itself; Host and Content-Length are the transport's.
  Header header;
  // Cookies sent in one Cookie header as "name=value; name=value". Like any
  // cookie they are not carried over a redirect to another host.
  std::vector<std::pair<std::string, std::string>> cookies;
  // Request body, sent as is (set Content-Type in `header`).
  std::string body;
  // Bytes of the body kept for a successful status (see `success`); a
  // longer body is cut there and the response is marked truncated.
  std::size_t max_body = kDefaultBodyLimit;
  // Bytes of the body read (and kept) for any other status, such as an
  // error page that is only read so the connection can be reused.
  std::size_t max_error_body = kDefaultBodyLimit;
  SuccessStatus success = SuccessStatus::Any2xx;
  // When false, a 3xx answer is returned as it is.
  bool follow_redirects = true;
  // When set, asked about every address a connection of this transfer is
  // about to be opened to, for the first request and for every redirect;
  // false refuses that connection (the transfer then fails unless another
  // address of the same name is allowed). Such a transfer always opens
  // fresh connections and leaves none behind for reuse, so the rule is
  // applied to the peer actually spoken to.
  std::function<bool(const sockaddr* addr, socklen_t len)> allow_address;

  // Sets both limits: `ok_bytes` for a successful status, `error_bytes`
  // otherwise.
  void limitBody(std::size_t ok_bytes, std::size_t error_bytes, SuccessStatus rule = SuccessStatus::Any2xx) {
    max_body = ok_bytes;
    max_error_body = error_bytes;
    success = rule;
  }
};

struct ClientResponse {
  int status = 0;
  // Headers of the last answer (after redirects), in order received.
  Header header;
  // The decoded body, at most the applicable limit.
  std::string body;
  // True when the body went on past the limit and was cut there.
  bool truncated = false;
  // Address of the last request made, after any redirects followed.
  std::string final_url;
  // For a redirect that was not followed: its target, resolved against
  // the request's address; "" otherwise.
  std::string redirect_url;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends `req` on the event loop of the calling coroutine and returns the
  // answer, whatever its status. Transport failures, the time-out and the
  // cancellation of `ctx` (or of the awaiting operation) give an error.
  // The loop must be run by one thread at a time; `ctx` must belong to it.
  // The request is checked and taken over at the call, so the caller's
  // copy holds nothing while the answer is awaited; the transfer starts
  // once it is awaited, and failures found at the call are reported then.
  [[nodiscard]] boost::asio::awaitable<Result<ClientResponse>> Do(ClientRequest req, const Context& ctx) const;

  // Shorthand for a GET of `url` with default limits.
  [[nodiscard]] boost::asio::awaitable<Result<ClientResponse>> Get(std::string url, const Context& ctx) const;

  // The effective overall time-out per request.
  std::chrono::milliseconds timeout() const { return options_.timeout; }
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
  // The next proxy to take; shared by copies of this client.
  std::shared_ptr<std::atomic<std::size_t>> next_proxy_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// A proxy address checked and put in the form the transport takes: the
// URL with its port written out (80 for http, 443 for https, 1080 for the
// SOCKS schemes when it has none), and its label, "scheme://host:port",
// which never holds the user or password.
struct ProxyAddress {
  std::string url;
  std::string label;
  std::string userinfo;  // "user:password" as written, for scrubbing texts
};

// Errors: "invalid proxy URL" and "unsupported proxy scheme \"x\"" (the
// address itself is not repeated, as it may hold a password).
[[nodiscard]] Result<ProxyAddress> ParseProxy(std::string_view url);

// Formats a duration as the client's error texts do: "10s", "1.5s",
// "250ms", "2m0s".
std::string FormatDuration(std::chrono::milliseconds d);

}  // namespace quarn::http
