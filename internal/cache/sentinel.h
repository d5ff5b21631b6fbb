// Finding the primary of a replicated Valkey through its sentinels. The
// client of a server watched by sentinels asks them, in the configured
// order, for the current address of the primary named `master_name`, keeps
// the answer, and asks again once a connection to that address has failed
// or the server has answered that it is a read-only replica (the primary
// has failed over). Each question is bounded in time; a sentinel that does
// not answer, or answers with anything but a host and a port, is skipped.
//
// Safe to use from any number of event loops and threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/cache/valkey_reply.h"
#include "internal/platform/error.h"

namespace quarn::cache {

class ValkeyClient;

class SentinelWatch {
 public:
  // `sentinels` as "host:port" texts. Nothing is sent until Primary.
  SentinelWatch(std::vector<std::string> sentinels, std::string master_name,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(500));
  ~SentinelWatch();
  SentinelWatch(const SentinelWatch&) = delete;
  SentinelWatch& operator=(const SentinelWatch&) = delete;

  // The primary's host and port: the known one, or, when there is none or
  // it was marked stale, the first good answer of a sentinel.
  [[nodiscard]] boost::asio::awaitable<Result<std::pair<std::string, std::string>>> Primary();

  // The known primary failed us; the next Primary asks the sentinels.
  void MarkStale();

  const std::string& masterName() const { return master_name_; }

 private:
  std::string master_name_;
  std::vector<std::unique_ptr<ValkeyClient>> sentinels_;
  std::mutex mu_;  // guards known_; never held across a wait
  std::optional<std::pair<std::string, std::string>> known_;
};

// The host and port in a sentinel's answer to "SENTINEL
// get-master-addr-by-name": an array of two texts, the port a number.
[[nodiscard]] Result<std::pair<std::string, std::string>> ParsePrimaryAddress(const Reply& reply);

// True for the error reply of a replica refused a write ("READONLY ...").
[[nodiscard]] bool IsReadOnlyError(std::string_view error);

}  // namespace quarn::cache
