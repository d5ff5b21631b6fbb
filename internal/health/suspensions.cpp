/*
 * Keeps a count of consecutive blocks and an end time for each engine, in Valkey or in a map of
 * this process. Check reads the states, SuspendedReason turns one into a refusal text, and
 * RecordBlock and RecordSuccess write the outcome of a call. The local map is used when there is
 * no client or a command fails. The flag outage_ is shared by the three coroutines, so that an
 * outage is logged once. The mutex is taken only inside the local helpers and never held across a
 * co_await.
 */
#include "internal/health/suspensions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "internal/cache/valkey_client.h"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quarn::health {
namespace {

using namespace std::chrono;

// Suspension lookups sit on the search path: a server that does not answer
// quickly is treated as failing.
constexpr auto kCommandLimit = milliseconds(500);

std::string keyOf(std::string_view name) { return fmt::format("quarn:suspension:{}", name); }

std::int64_t toMillis(system_clock::time_point t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

system_clock::time_point fromMillis(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// Takes one number and the space after it off the front of `text`, so that repeated calls walk
// through the fields: "3 17 r" gives 3 and leaves "17 r". On failure `text` may already be
// shortened.
bool readInt(std::string_view& text, std::int64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || ptr == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
  if (text.empty() || text.front() != ' ') return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

// The reason goes last because it may hold spaces: the reader takes three numbers and keeps the
// rest untouched.
std::string EncodeState(const EngineState& s) {
  return fmt::format("{} {} {} {}", s.count, toMillis(s.until), toMillis(s.lastBlock), s.reason);
}

std::optional<EngineState> DecodeState(std::string_view text) {
  EngineState s;
  std::int64_t until = 0, last = 0;
  if (!readInt(text, s.count) || !readInt(text, until) || !readInt(text, last) || s.count < 1) return std::nullopt;
  s.until = fromMillis(until);
  s.lastBlock = fromMillis(last);
  s.reason = std::string(text);
  return s;
}

Suspensions::Suspensions(SuspensionSettings settings, std::shared_ptr<cache::ValkeyClient> valkey, log::Logger logger,
                         WallClock clock)
    : settings_(settings), valkey_(std::move(valkey)), logger_(std::move(logger)), clock_(std::move(clock)) {
  // The base is settled first, then the cap is raised to it, so that base <= cap holds in
  // durationFor. A base of 0 with a cap of 30 s becomes 60 s and 60 s.
  if (settings_.suspendTime <= nanoseconds::zero()) settings_.suspendTime = seconds(60);
  settings_.maxSuspendTime = std::max(settings_.maxSuspendTime, settings_.suspendTime);
}

// The span runs from the last block, not from the end of its suspension. With a cap of 1 h a count
// lasts 2 h, so at least an hour remains after the longest suspension.
bool Suspensions::remembered(const EngineState& s, system_clock::time_point at) const {
  return s.count > 0 && at - s.lastBlock <= 2 * settings_.maxSuspendTime;
}

nanoseconds Suspensions::durationFor(std::int64_t count, std::optional<seconds> retryAfter) const {
  nanoseconds d = settings_.suspendTime;
  // Stops at the cap, so a long streak does not go on multiplying. With 60 s and 200 s, a count of
  // 3 goes 60, 120, 240 and is then cut to 200.
  for (std::int64_t i = 1; i < count && d < settings_.maxSuspendTime; ++i) d *= 2;
  d = std::min(d, settings_.maxSuspendTime);
  if (retryAfter && *retryAfter > d) d = std::min<nanoseconds>(*retryAfter, settings_.maxSuspendTime);
  return d;
}

std::optional<std::string> Suspensions::SuspendedReason(const EngineState& state) const {
  const auto at = now();
  if (state.count < 1 || at >= state.until) return std::nullopt;
  const auto left = duration_cast<milliseconds>(state.until - at).count();
  // Rounds up: 1500 ms left gives (1500 + 999) / 1000 = 2. The floor of 1 covers a rest below one
  // millisecond, which the cast has cut to 0.
  const auto secs = std::max<std::int64_t>(1, (left + 999) / 1000);
  return fmt::format("suspended: {}, retry in {}s", state.reason, secs);
}

void Suspensions::serverFailed(const std::string& why) const {
  // The exchange sets the flag and reads its old value in one step, so of several threads failing
  // together only one logs. The next success clears the flag.
  if (!outage_.exchange(true, std::memory_order_relaxed))
    logger_.warn("engine suspensions kept in the process: cache server failed", {{"error", why}});
}

std::optional<EngineState> Suspensions::localGet(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = local_.find(name);
  if (it == local_.end()) return std::nullopt;
  return it->second;
}

void Suspensions::localPut(const std::string& name, EngineState state) const {
  std::lock_guard lock(mu_);
  local_[name] = std::move(state);
}

void Suspensions::localDrop(const std::string& name) const {
  std::lock_guard lock(mu_);
  local_.erase(name);
}

boost::asio::awaitable<std::unordered_map<std::string, EngineState>> Suspensions::Check(
    std::vector<std::string> names) const {
  std::unordered_map<std::string, EngineState> out;
  if (names.empty()) co_return out;
  const auto at = now();
  bool fromServer = false;
  if (valkey_) {
    std::vector<std::string> args{"MGET"};
    for (const auto& n : names) args.push_back(keyOf(n));
    auto reply = co_await valkey_->Command(std::move(args), nullptr, kCommandLimit);
    // MGET answers by position, with nil for a missing key. A reply of another length cannot be
    // matched to the names and counts as a failure.
    if (reply && reply->type == cache::Reply::Type::kArray && reply->elements.size() == names.size()) {
      serverWorks();
      fromServer = true;
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& e = reply->elements[i];
        if (e.type != cache::Reply::Type::kString) continue;
        if (auto s = DecodeState(e.str); s && remembered(*s, at)) out.emplace(names[i], std::move(*s));
      }
    } else {
      serverFailed(reply ? "unexpected reply to MGET" : reply.error().message());
    }
  }
  // An answer from the server is final: local states do not fill in for names it has no key for.
  if (!fromServer) {
    for (const auto& n : names) {
      if (auto s = localGet(n); s && remembered(*s, at)) out.emplace(n, std::move(*s));
    }
  }
  co_return out;
}

boost::asio::awaitable<void> Suspensions::RecordBlock(std::string name, std::string reason,
                                                      std::optional<seconds> retryAfter,
                                                      system_clock::time_point callStart) const {
  const auto at = now();
  // The current state, from the server when it answers.
  std::optional<EngineState> prior;
  bool useServer = false;
  if (valkey_) {
    std::vector<std::string> args{"GET", keyOf(name)};
    auto got = co_await valkey_->Command(std::move(args), nullptr, kCommandLimit);
    // Nil is a working answer too: the engine has no block on record.
    if (got && (got->type == cache::Reply::Type::kString || got->type == cache::Reply::Type::kNil)) {
      useServer = true;
      if (got->type == cache::Reply::Type::kString) prior = DecodeState(got->str);
    } else {
      serverFailed(got ? "unexpected reply to GET" : got.error().message());
    }
  }
  if (!useServer) prior = localGet(name);
  if (prior && !remembered(*prior, at)) prior.reset();
  // With the last block at 12:00:05, a call begun at 12:00:03 changes nothing, while one begun at
  // 12:00:06 raises the count.
  if (prior && prior->lastBlock >= callStart) co_return;

  EngineState next;
  next.count = prior ? prior->count + 1 : 1;
  next.lastBlock = at;
  next.until = at + duration_cast<system_clock::duration>(durationFor(next.count, retryAfter));
  next.reason = std::move(reason);
  // The key expires after the same span that `remembered` allows, 7200000 ms for a cap of 1 h. SET
  // refuses an expiry of 0, hence the floor of 1.
  const auto keep = std::max<std::int64_t>(1, duration_cast<milliseconds>(2 * settings_.maxSuspendTime).count());
  if (useServer) {
    std::vector<std::string> args{"SET", keyOf(name), EncodeState(next), "PX", std::to_string(keep)};
    auto set = co_await valkey_->Command(std::move(args), nullptr, kCommandLimit);
    if (set && set->type != cache::Reply::Type::kError) {
      serverWorks();
      co_return;
    }
    serverFailed(set ? set->str : set.error().message());
  }
  // Reached without a client or after a failed GET or SET. Encoding only read `next`, so it is
  // still whole here.
  localPut(name, std::move(next));
}

boost::asio::awaitable<void> Suspensions::RecordSuccess(std::string name) const {
  // Dropped even when the server answers: a state kept during one outage would otherwise return in
  // the next, despite this success.
  localDrop(name);
  if (!valkey_) co_return;
  std::vector<std::string> args{"DEL", keyOf(name)};
  auto del = co_await valkey_->Command(std::move(args), nullptr, kCommandLimit);
  if (del && del->type == cache::Reply::Type::kInteger) {
    serverWorks();
  } else {
    serverFailed(del ? "unexpected reply to DEL" : del.error().message());
  }
}

}  // namespace quarn::health
