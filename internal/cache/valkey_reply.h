// Valkey replies and the incremental reader that turns the bytes of a
// connection into them (the protocol's RESP2 form). It bounds what a hostile
// or broken server can make us hold: a reply (and the unread input behind
// it) may not pass a byte limit, arrays may not pass an element limit nor
// nest deeper than a few levels. Any breach or protocol error is final: the
// connection must be dropped. A connection may read straight into the
// reader (prepare, commit): the body of a long bulk string then lands in
// the reply's own string, copied by nobody but the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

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

inline constexpr std::size_t kMaxReplyDepth = 8;  // arrays inside arrays

class ReplyReader {
 public:
  explicit ReplyReader(std::size_t max_reply_bytes = kDefaultMaxReplyBytes);
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds bytes read from the connection.
  [[nodiscard]] Result<void> feed(std::string_view data);

  // Where the next read from the connection may go: up to two spans, the
  // rest of a bulk string being read and then the reader's own buffer.
  // Valid until the next call of any other member; `commit` the bytes read.
  std::span<const std::span<char>> prepare();
  // Takes `n` bytes read into the spans of the last prepare, in order.
  void commit(std::size_t n);

  // The next complete reply; nothing when more input is needed. Fails on a
  // protocol error or a reply over the limits; the reader is then unusable.
  // A bulk string's text has room for one byte more than it holds, so that
  // a caller can append a line feed without moving it.
  [[nodiscard]] Result<std::optional<Reply>> next();

  // Bytes fed but not yet consumed by a finished reply (nor moved into the
  // bulk string being read).
  std::size_t buffered() const { return end_ - pos_; }

 private:
  struct Frame {
    Reply* array;
    std::size_t next;
  };
  Result<std::optional<Reply>> fail(std::string error);
  Reply* slot();
  // The value just finished in its slot; true when that ends the reply.
  bool finished();
  Result<bool> line(std::string_view text);  // true when the reply is done
  void reserveInput(std::size_t want);

  std::size_t max_bytes_;
  std::vector<char> in_;  // unread input is [pos_, end_)
  std::size_t pos_ = 0, end_ = 0;
  std::size_t scanned_ = 0;  // bytes after pos_ known to hold no line end
  Reply root_;
  std::vector<Frame> frames_;  // the arrays being filled, outermost first
  Reply* bulk_ = nullptr;      // the bulk string being read, if any
  std::size_t bulk_have_ = 0;  // its bytes read so far
  bool bulk_crlf_ = false;     // its text is read; its CRLF is next
  // Spent by the reply being built; reset when one is handed out.
  std::size_t reply_bytes_ = 0;
  std::size_t reply_elements_ = 0;
  bool broken_ = false;
  std::string error_;
  std::span<char> spans_[2];
  std::size_t span_count_ = 0;
};

}  // namespace quarn::cache
