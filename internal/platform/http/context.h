// Request context: carries cancellation from the server to everything a
// request starts. When the client goes away the server cancels the
// context; outgoing transfers registered on it are then stopped.
// A Context is a cheap shared handle. It belongs to the event loop of the
// request that made it and is not meant to be shared across threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quarn::http {

class Context {
  struct State {
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  };

 public:
  // Removes its callback from the context when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        id_ = o.id_;
        o.id_ = 0;
      }
      return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { release(); }

   private:
    void release() {
      if (id_ == 0) return;
      if (auto s = state_.lock()) {
        auto& cbs = s->callbacks;
        for (auto it = cbs.begin(); it != cbs.end(); ++it) {
          if (it->first == id_) {
            cbs.erase(it);
            break;
          }
        }
      }
      id_ = 0;
    }
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A fresh context that is not cancelled.
  Context() : state_(std::make_shared<State>()) {}

  bool cancelled() const { return state_->cancelled; }

  // Makes this handle a fresh context that is not cancelled. No other
  // handle sees the change: one that shares the state keeps it, and when
  // none does the state is made new in place, sparing an allocation.
  void renew() {
    if (state_.use_count() == 1) {
      state_->cancelled = false;
      state_->callbacks.clear();
      return;
    }
    state_ = std::make_shared<State>();
  }

  // Runs `fn` once when the context is cancelled; at once if it already is.
  // The callback is dropped when the returned Registration is destroyed.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const {
    if (state_->cancelled) {
      fn();
      return {};
    }
    auto id = state_->next_id++;
    state_->callbacks.emplace_back(id, std::move(fn));
    return Registration(state_, id);
  }

  // Cancels the context and runs the registered callbacks once each.
  void cancel() const {
    if (state_->cancelled) return;
    state_->cancelled = true;
    auto cbs = std::move(state_->callbacks);
    state_->callbacks.clear();
    for (auto& [id, fn] : cbs) fn();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarn::http
