/*
 * Runs a script by its digest and sends the full text only after the server says it doesn't know
 * that digest. Both commands have the same layout and differ just in the verb and in how they name
 * the script.
 */
#include "internal/cache/valkey_script.h"

#include <string_view>

#include "internal/cache/digest.h"

namespace quarn::cache {
namespace {

std::vector<std::string> scriptCommand(std::string_view verb, const std::string& what,
                                       const std::vector<std::string>& keys, const std::vector<std::string>& args) {
  std::vector<std::string> cmd;
  cmd.reserve(3 + keys.size() + args.size());
  cmd.emplace_back(verb);
  cmd.push_back(what);
  // The server tells keys from arguments by this count: key "k" and argument "2" give EVALSHA
  // <sha1> 1 k 2.
  cmd.push_back(std::to_string(keys.size()));
  cmd.insert(cmd.end(), keys.begin(), keys.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace

// The digest is taken from `body_`, not from the moved-from parameter, which relies on `body_`
// being declared first.
ValkeyScript::ValkeyScript(std::string body) : body_(std::move(body)), sha1_(SHA1Hex(body_)) {}

boost::asio::awaitable<Result<Reply>> EvalScript(ValkeyClient& client, const ValkeyScript& script,
                                                 std::vector<std::string> keys, std::vector<std::string> args,
                                                 std::optional<std::chrono::milliseconds> timeout) {
  using namespace std::chrono;
  auto started = steady_clock::now();
  auto r = co_await client.Command(scriptCommand("EVALSHA", script.sha1(), keys, args), nullptr, timeout);
  // Any other error goes back as it is, since the script may already have run.
  if (r || !r.error().message().starts_with("NOSCRIPT")) co_return r;
  std::optional<milliseconds> rest = timeout;
  if (timeout) {
    auto spent = duration_cast<milliseconds>(steady_clock::now() - started);
    if (spent >= *timeout) co_return Fail("valkey: script: i/o timeout");
    // The remainder is at least 1 ms here: of 50 ms with 20 spent, 30 are left.
    rest = *timeout - spent;
  }
  co_return co_await client.Command(scriptCommand("EVAL", script.body(), keys, args), nullptr, rest);
}

}  // namespace quarn::cache
