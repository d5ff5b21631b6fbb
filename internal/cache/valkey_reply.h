// Valkey replies and the incremental reader that turns the bytes of a
// connection into them. The protocol parsing is hiredis's reader; this
// wrapper builds our own reply values and bounds what a hostile or broken
// server can make us hold: a reply (and the unread input behind it) may not
// pass a byte limit, and arrays may not pass an element limit. Any breach or
// protocol error is final: the connection must be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

struct redisReader;

namespace quarn::cache {

struct Reply {
  enum class Type { kString, kArray, kInteger, kNil, kStatus, kError };

  Type type = Type::kNil;
  std::string str;              // kString, kStatus, kError
  std::int64_t integer = 0;     // kInteger
  std::vector<Reply> elements;  // kArray

  friend bool operator==(const Reply&, const Reply&) = default;
};

inline constexpr std::size_t kDefaultMaxReplyBytes = 16u << 20;  // 16 MiB
inline constexpr std::size_t kMaxReplyElements = 4096;           // all arrays of one reply together

class ReplyReader {
 public:
  explicit ReplyReader(std::size_t max_reply_bytes = kDefaultMaxReplyBytes);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds bytes read from the connection. Fails when the input that is not
  // yet part of a finished reply would pass the byte limit.
  [[nodiscard]] Result<void> feed(std::string_view data);

  // The next complete reply; nothing when more input is needed. Fails on a
  // protocol error or a reply over the limits; the reader is then unusable.
  [[nodiscard]] Result<std::optional<Reply>> next();

  // Bytes fed but not yet consumed by a finished reply.
  std::size_t buffered() const;

 private:
  friend struct ReplyBuilder;
  redisReader* reader_;
  std::size_t max_bytes_;
  // Spent by the reply being built; reset when one is handed out.
  std::size_t reply_bytes_ = 0;
  std::size_t reply_elements_ = 0;
  bool broken_ = false;
  std::string error_;
  // Whether hiredis may get further than when it last asked for more. A
  // line or a bulk string only ends at a CRLF, and hiredis scans a pending
  // line from its start on every call, so without this gate a long line
  // arriving in small pieces would cost time quadratic in its length.
  bool may_progress_ = true;
  bool fed_cr_ = false;  // the last byte fed was '\r'
};

}  // namespace quarn::cache
