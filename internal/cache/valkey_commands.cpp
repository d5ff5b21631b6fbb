// The typed commands of the Valkey client (GET, SET, PING): each one is a
// Command whose reply is checked for the shape that command answers with.
#include "internal/cache/valkey_client.h"

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string_view>

namespace quarn::cache {

namespace asio = boost::asio;

// A key the server doesn't hold is no failure here: a nil reply gives a successful result with an
// empty optional, while a stored empty string gives an optional that holds "". Callers must test
// both layers before they use the text.
asio::awaitable<Result<std::optional<std::string>>> ValkeyClient::Get(std::string key, const http::Context* ctx) {
  const std::array<std::string_view, 2> args{"GET", key};
  auto r = co_await Exchange(Frame(args), ctx, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  if (r->type == Reply::Type::kNil) co_return std::optional<std::string>();
  if (r->type != Reply::Type::kString) co_return Fail("valkey: unexpected reply to GET");
  co_return std::optional<std::string>(std::move(r->str));
}

asio::awaitable<Result<void>> ValkeyClient::Set(std::string key, std::string value, std::vector<std::string> extra,
                                                const http::Context* ctx) {
  std::vector<std::string_view> args{"SET", key, value};
  // The extra words follow the value in the caller's order. These are views into parameters the
  // coroutine keeps by value, so they stay valid while it is suspended.
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = co_await Exchange(Frame(args), ctx, std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  // A nil reply, which the server sends when a condition such as NX among the extras isn't met,
  // ends here as an error too.
  if (r->type != Reply::Type::kStatus || r->str != "OK") co_return Fail("valkey: unexpected reply to SET");
  co_return Result<void>();
}

asio::awaitable<Result<void>> ValkeyClient::Ping(const http::Context* ctx,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  const std::array<std::string_view, 1> args{"PING"};
  // Only this command hands on a timeout of its own; Get and Set pass none.
  auto r = co_await Exchange(Frame(args), ctx, timeout);
  if (!r) co_return std::unexpected(r.error());
  if (r->type != Reply::Type::kStatus || r->str != "PONG") co_return Fail("valkey: unexpected reply to PING");
  co_return Result<void>();
}

}  // namespace quarn::cache
