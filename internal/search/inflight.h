// Identical searches in flight share one run. The first search under a key
// starts the run on its own event loop; every search that arrives with the
// same key while it runs waits for that run's answer instead of starting
// another fan-out. Waiters may sit on any event loop.
//
// The run has a context of its own: a waiter whose client goes away stops
// waiting, but the run goes on for the others. Only when every waiter has
// gone is the run cancelled; the last one to leave waits for the (prompt)
// end of the cancelled run and gets its answer, as a lone search would. A
// run whose waiters have all gone is never joined by a later search.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/contracts/search_response.h"
#include "internal/platform/http/context.h"
#include "internal/search/trace.h"

namespace quarn::search {

// What a run hands to every search that waited for it.
struct SharedSearch {
  contracts::SearchResponse response;
  SearchTrace trace;  // of the run; each search puts in its own cache outcome and total
};

// Made with std::make_shared: a run keeps its table alive until it ends.
class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // The shared work: gets the run's own context, never fails.
  using Run = std::function<boost::asio::awaitable<SharedSearch>(const http::Context&)>;

  InFlight();
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // The answer of the run under `key`, starting `run` on the calling event
  // loop when none is in flight. When `ctx` is cancelled while others still
  // wait, returns nothing at once. `ctx` must stay live until the awaitable
  // completes.
  [[nodiscard]] boost::asio::awaitable<std::optional<SharedSearch>> Join(const http::Context& ctx, std::string key,
                                                                         Run run);

  // Runs in flight now (for tests).
  [[nodiscard]] std::size_t size() const;

  struct Flight;
  struct Waiter;

 private:
  mutable std::mutex mu_;  // guards flights_; taken before a flight's lock, never the other way
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  static boost::asio::awaitable<void> runFlight(std::shared_ptr<InFlight> table, std::string key,
                                                std::shared_ptr<Flight> flight, Run run);
};

}  // namespace quarn::search
