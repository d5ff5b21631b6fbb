// The Valkey reply reader on a fuzzed byte stream, fed in pieces the way a
// socket delivers them. The first byte picks the piece size and a small or
// the default byte limit. Replies come out until the stream ends or the
// reader fails; a failed reader must stay failed, and what it holds unread
// must stay within its limit (and the few bytes of one reply header).
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "internal/cache/valkey_reply.h"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] & 0x3f);
  const std::size_t limit = (data[0] & 0x40) ? 256 : cache::kDefaultMaxReplyBytes;
  std::string_view rest = fuzz::AsText(data + 1, size - 1);

  cache::ReplyReader reader(limit);
  bool broken = false;
  while (!rest.empty() && !broken) {
    const std::string_view chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    if (!reader.feed(chunk)) {
      broken = true;
      break;
    }
    for (;;) {
      auto reply = reader.next();
      if (!reply) {
        broken = true;
        break;
      }
      if (!reply->has_value()) break;
    }
    if (!broken) fuzz::Check(reader.buffered() <= limit + 64, "reader holds more than its limit");
  }
  if (broken) {
    fuzz::Check(!reader.next().has_value(), "a failed reader gave a reply");
    fuzz::Check(!reader.feed("+OK\r\n").has_value(), "a failed reader took more input");
  }
  return 0;
}
