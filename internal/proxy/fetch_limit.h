// A bound on the outside fetches one proxy runs at once, so requests that
// no limiter counts cannot pile up outgoing transfers without end.
#pragma once

#include <atomic>

namespace quarn::proxy {

class FetchSlot {
 public:
  // Takes one of `limit` slots of `inFlight`; `taken()` is false when
  // all were in use. The slot is given back on destruction.
  FetchSlot(std::atomic<int>& inFlight, int limit) : inFlight_(inFlight) { taken_ = inFlight_.fetch_add(1) < limit; }
  ~FetchSlot() { inFlight_.fetch_sub(1); }
  FetchSlot(const FetchSlot&) = delete;
  FetchSlot& operator=(const FetchSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& inFlight_;
  bool taken_ = false;
};

}  // namespace quarn::proxy
