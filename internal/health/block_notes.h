// What the HTTP clients of the engines saw that an engine's own answer does
// not carry: the status of a block answer (403 or 429) and its Retry-After.
// Each engine's client reports every answer it receives; the search service
// asks, after the engine is done, whether a block was seen for that engine
// since the call began. Safe for use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/http/client.h"

namespace quarn::health {

class BlockNotes {
 public:
  struct Note {
    int status = 0;
    std::optional<std::chrono::seconds> retryAfter;
    std::chrono::steady_clock::time_point at;
  };

  // Keeps `resp` when its status is 403 or 429, as the latest of `engine`.
  void record(std::string_view engine, const http::ClientResponse& resp);

  // The latest block of `engine` seen at or after `start`.
  [[nodiscard]] std::optional<Note> since(std::string_view engine, std::chrono::steady_clock::time_point start) const;

  // An answer observer for the client of `engine`; it refers to this
  // object, which must outlive the client.
  [[nodiscard]] std::function<void(const http::ClientResponse&)> observer(std::string engine);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Note> notes_;
};

// Retry-After as a count of seconds: delta seconds, or an HTTP date
// measured from `now`. Nothing for a missing or unreadable value; a date in
// the past gives zero.
[[nodiscard]] std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                                  std::chrono::system_clock::time_point now);

}  // namespace quarn::health
