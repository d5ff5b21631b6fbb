/*
 * Resolves a master name to a host and port by asking sentinels one after another and keeping the
 * first well-formed answer. Primary returns the kept address while there is one; otherwise it
 * checks replies with ParsePrimaryAddress and gathers the failures into one error text. MarkStale
 * empties the kept address under the same mutex, which makes the next Primary ask again.
 */
#include "internal/cache/sentinel.h"

#include <fmt/format.h>

#include "internal/cache/valkey_client.h"

namespace quarn::cache {

namespace asio = boost::asio;

Result<std::pair<std::string, std::string>> ParsePrimaryAddress(const Reply& reply) {
  if (reply.type == Reply::Type::kNil) return Fail("no such master");
  if (reply.type != Reply::Type::kArray || reply.elements.size() != 2 ||
      reply.elements[0].type != Reply::Type::kString || reply.elements[1].type != Reply::Type::kString)
    return Fail("unexpected reply");
  const auto& host = reply.elements[0].str;
  const auto& port = reply.elements[1].str;
  if (host.empty() || host.size() > 255 || host.find_first_of(" \r\n") != std::string::npos)
    return Fail("unexpected host");
  // The length and digit checks come first so that std::stoul cannot throw: at most five digits
  // reach it. "65536" passes them and fails the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) == 0 || std::stoul(port) > 65535)
    return Fail("unexpected port");
  return std::pair{host, port};
}

bool IsReadOnlyError(std::string_view error) { return error.starts_with("READONLY"); }

SentinelWatch::SentinelWatch(std::vector<std::string> sentinels, std::string master_name,
                             std::chrono::milliseconds timeout)
    : master_name_(std::move(master_name)) {
  for (auto& address : sentinels) {
    ValkeyOptions o;
    o.address = std::move(address);
    o.timeout = timeout;
    // A sentinel that was away is asked again on the next question.
    o.min_backoff = std::chrono::milliseconds(0);
    // Zero stays zero when the connection doubles its back-off, so a failed link does not make it
    // refuse the next command.
    o.max_backoff = std::chrono::milliseconds(0);
    sentinels_.push_back(std::make_unique<ValkeyClient>(std::move(o)));
  }
}

// Defined here because unique_ptr needs the complete ValkeyClient to delete it, and the header
// only declares that class.
SentinelWatch::~SentinelWatch() = default;

void SentinelWatch::MarkStale() {
  std::lock_guard lock(mu_);
  known_.reset();
}

asio::awaitable<Result<std::pair<std::string, std::string>>> SentinelWatch::Primary() {
  {
    std::lock_guard lock(mu_);
    if (known_) co_return *known_;
  }
  std::string errors;
  for (auto& sentinel : sentinels_) {
    std::vector<std::string> question{"SENTINEL", "get-master-addr-by-name", master_name_};
    auto reply = co_await sentinel->Command(std::move(question));
    Result<std::pair<std::string, std::string>> address =
        reply ? ParsePrimaryAddress(*reply) : std::unexpected(reply.error());
    if (address) {
      // The mutex was free during the wait, so two callers may ask at once; the later answer
      // replaces the earlier.
      std::lock_guard lock(mu_);
      known_ = *address;
      co_return *address;
    }
    if (!errors.empty()) errors += "; ";
    errors += fmt::format("{}: {}", sentinel->options().address, address.error().message());
  }
  if (sentinels_.empty()) co_return Fail("valkey: no sentinels configured");
  co_return Fail(fmt::format("valkey: no sentinel knows master \"{}\" ({})", master_name_, errors));
}

}  // namespace quarn::cache
