// The short lock that lets replicas sharing one server wait for a search
// another replica is running, instead of running it too.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "internal/cache/cache.h"
#include "internal/cache/valkey_client.h"

namespace quarn::cache {

namespace asio = boost::asio;

boost::asio::awaitable<bool> Cache::TryLock(http::Context ctx, std::string key, std::chrono::milliseconds hold) const {
  if (!client_) co_return true;
  auto client = client_;
  std::vector<std::string> args{
      "SET", std::string(kLockPrefix) + key, "1", "NX", "PX", std::to_string(std::max<std::int64_t>(1, hold.count()))};
  auto reply = co_await client->Command(std::move(args), &ctx);
  // A server that cannot be asked must not hold the search back.
  if (!reply) co_return true;
  co_return reply->type != Reply::Type::kNil;
}

boost::asio::awaitable<std::optional<contracts::SearchResponse>> Cache::WaitFor(http::Context ctx, std::string key,
                                                                                std::chrono::milliseconds limit,
                                                                                std::chrono::milliseconds every) const {
  if (!client_) co_return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto onCancel = ctx.onCancel([&pause] { pause.cancel(); });
  while (!ctx.cancelled()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    pause.expires_at(std::min(deadline, now + every));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ctx.cancelled()) break;
    if (auto hit = co_await Get(ctx, key)) co_return hit;
  }
  co_return std::nullopt;
}

}  // namespace quarn::cache
