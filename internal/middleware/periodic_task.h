// A background task that calls one function at a fixed period for as long
// as its owner lives, on a thread of its own. Used for the limiters' sweeps
// and the global window reset, so none of them needs the server's event
// loop and none of them can stall a request.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "internal/middleware/clock.h"

namespace quarn::middleware {

class PeriodicTask {
 public:
  // Calls `fn` every `period` on `clock`, the first time one period after
  // construction. Ticks stay aligned to the construction instant; ticks
  // missed while `fn` ran long (or the clock jumped) are skipped, not
  // replayed. `clock` must outlive the task. An exception from `fn` is
  // swallowed so that it ends neither the task nor the process.
  PeriodicTask(const Clock& clock, std::chrono::nanoseconds period, std::function<void()> fn);

  // Stops the task: wakes its thread and waits for a running call to end.
  ~PeriodicTask() = default;

  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace quarn::middleware
