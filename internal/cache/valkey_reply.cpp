/*
 * Parses a RESP2 byte stream into replies and can stop at any byte and resume there. Input arrives
 * through feed, or through prepare followed by commit, and waits in one buffer until next takes
 * it, switching between header lines and the bodies of bulk strings. Open arrays sit on an
 * explicit stack instead of the call stack, so a half-built reply survives between calls. A caller
 * should repeat next after each read until it gives nothing. The first failure is kept, and feed
 * and next then repeat it.
 */
#include "internal/cache/valkey_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quarn::cache {
namespace {

// A header line ("$<len>\r\n") and the closing CRLF around a bulk reply of
// the largest allowed size must fit in what may wait unread.
constexpr std::size_t kFramingSlack = 64;
// What one read may take into the reader's own buffer at least.
constexpr std::size_t kReadChunk = 16 * 1024;

// A whole decimal number, nothing before or after it.
template <class Int>
std::errc parseNumber(std::string_view text, Int& out) {
  if (text.empty()) return std::errc::invalid_argument;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // For "12a" from_chars stops at the 'a' with 12 already stored, so `out` means nothing unless
  // the call succeeds. An out-of-range number keeps its own code, which lets callers report it as
  // a limit passed and not as bad syntax.
  if (ec == std::errc() && end != text.data() + text.size()) return std::errc::invalid_argument;
  return ec;
}

}  // namespace

ReplyReader::ReplyReader(std::size_t max_reply_bytes) : max_bytes_(max_reply_bytes) {}

Result<std::optional<Reply>> ReplyReader::fail(std::string error) {
  broken_ = true;
  error_ = std::move(error);
  // Both the bulk pointer and the frames point into the unfinished reply, which nobody will
  // complete now.
  bulk_ = nullptr;
  frames_.clear();
  return Fail(error_);
}

void ReplyReader::reserveInput(std::size_t want) {
  // The cheapest way to make room comes first: rewind an empty buffer, then slide the unread bytes
  // to the front, then grow. `scanned_` counts from `pos_`, so a slide leaves it correct.
  if (pos_ == end_) pos_ = end_ = 0;
  if (in_.size() - end_ >= want) return;
  if (pos_ > 0) {
    std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (in_.size() - end_ < want) in_.resize(std::max({in_.size() * 2, end_ + want, kReadChunk}));
}

Result<void> ReplyReader::feed(std::string_view data) {
  if (broken_) return Fail(error_);
  reserveInput(data.size());
  if (!data.empty()) std::memcpy(in_.data() + end_, data.data(), data.size());
  end_ += data.size();
  return {};
}

std::span<const std::span<char>> ReplyReader::prepare() {
  span_count_ = 0;
  // Straight into the bulk string only when nothing read before waits.
  if (!broken_ && bulk_ && !bulk_crlf_ && pos_ == end_ && bulk_have_ < bulk_->str.size())
    spans_[span_count_++] = std::span<char>(bulk_->str.data() + bulk_have_, bulk_->str.size() - bulk_have_);
  // This may move or reallocate the buffer, so its span is taken afterwards. The bulk span isn't
  // affected, as it lies in the reply's string.
  reserveInput(kReadChunk);
  spans_[span_count_++] = std::span<char>(in_.data() + end_, in_.size() - end_);
  return {spans_, span_count_};
}

void ReplyReader::commit(std::size_t n) {
  std::size_t i = 0;
  // Two spans mean that the first was the bulk string. With 10 bytes of it missing and n = 15, 10
  // count towards the string and 5 extend the buffer.
  if (span_count_ == 2) {
    const std::size_t direct = std::min(n, spans_[0].size());
    bulk_have_ += direct;
    n -= direct;
    i = 1;
  }
  end_ += std::min(n, spans_[i].size());
  span_count_ = 0;
}

Reply* ReplyReader::slot() {
  if (frames_.empty()) return &root_;
  auto& f = frames_.back();
  // Frames may hold plain pointers because an array's elements are sized once, before its frame is
  // pushed, and not resized while it is open.
  return &f.array->elements[f.next];
}

bool ReplyReader::finished() {
  // Finishing a value can finish the arrays around it. In "*2 :1 *1 $1 x" the x fills the inner
  // array, which is popped; that fills the outer one, so the reply is done.
  while (!frames_.empty()) {
    auto& f = frames_.back();
    if (++f.next < f.array->elements.size()) return false;
    frames_.pop_back();
  }
  return true;
}

Result<bool> ReplyReader::line(std::string_view text) {
  const auto exceeds = [&] { return Fail(fmt::format("reply exceeds {} bytes", max_bytes_)); };
  if (text.empty()) return Fail("protocol error: empty reply line");
  const char type = text[0];
  text.remove_prefix(1);
  Reply* r = slot();
  // Null has to be caught before the lengths are parsed, since they are unsigned and would refuse
  // "-1".
  if ((type == '$' || type == '*') && text == "-1") {
    r->type = Reply::Type::kNil;
    return finished();
  }
  switch (type) {
    case '+':
    case '-':
      if (text.size() > max_bytes_ - reply_bytes_) return exceeds();
      reply_bytes_ += text.size();
      r->type = type == '+' ? Reply::Type::kStatus : Reply::Type::kError;
      r->str.assign(text);
      return finished();
    case ':':
      if (parseNumber(text, r->integer) != std::errc()) return Fail("protocol error: bad integer reply");
      r->type = Reply::Type::kInteger;
      return finished();
    case '$': {
      std::uint64_t len = 0;
      auto ec = parseNumber(text, len);
      if (ec == std::errc::result_out_of_range) return exceeds();
      if (ec != std::errc()) return Fail("protocol error: bad bulk length");
      // Comparing with what is left can't overflow, however large `len` is, and the difference
      // can't wrap because the sum spent never passes the limit. With 1000 of 1024 bytes spent, 24
      // more fit and 25 don't.
      if (len > max_bytes_ - reply_bytes_) return exceeds();
      reply_bytes_ += len;
      r->type = Reply::Type::kString;
      r->str.reserve(len + 1);
      // Every byte of it is written by the reads that follow before the
      // reply is handed out.
      r->str.resize_and_overwrite(len, [](char*, std::size_t n) { return n; });
      bulk_ = r;
      bulk_have_ = 0;
      bulk_crlf_ = false;
      // Even "$0" isn't done yet: its closing CRLF is still to come.
      return false;
    }
    case '*': {
      std::uint64_t count = 0;
      auto ec = parseNumber(text, count);
      if (ec != std::errc() && ec != std::errc::result_out_of_range) return Fail("protocol error: bad array length");
      if (ec != std::errc() || count > kMaxReplyElements - reply_elements_)
        return Fail(fmt::format("reply exceeds {} array elements", kMaxReplyElements));
      if (frames_.size() >= kMaxReplyDepth)
        return Fail(fmt::format("protocol error: arrays nested deeper than {}", kMaxReplyDepth));
      reply_elements_ += count;
      r->type = Reply::Type::kArray;
      r->elements.resize(count);
      // An empty array gets no frame, so each frame on the stack has a slot to fill.
      if (count == 0) return finished();
      frames_.push_back({r, 0});
      return false;
    }
    default:
      return Fail(fmt::format("protocol error: unexpected reply type byte 0x{:02x}", static_cast<unsigned char>(type)));
  }
}

Result<std::optional<Reply>> ReplyReader::next() {
  if (broken_) return Fail(error_);
  for (;;) {
    bool done = false;
    if (bulk_) {
      if (!bulk_crlf_) {
        const std::size_t take = std::min(bulk_->str.size() - bulk_have_, buffered());
        if (take > 0) std::memcpy(bulk_->str.data() + bulk_have_, in_.data() + pos_, take);
        bulk_have_ += take;
        pos_ += take;
        if (bulk_have_ < bulk_->str.size()) return std::optional<Reply>();
        bulk_crlf_ = true;
      }
      // The CRLF may be split between reads; `bulk_crlf_` remembers that the text is complete.
      if (buffered() < 2) return std::optional<Reply>();
      if (in_[pos_] != '\r' || in_[pos_ + 1] != '\n') return fail("protocol error: bulk string without its CRLF");
      pos_ += 2;
      bulk_ = nullptr;
      done = finished();
    } else {
      // The next line; the bytes already searched are not searched again.
      const char* begin = in_.data() + pos_;
      const char* from = begin + scanned_;
      const char* end = in_.data() + end_;
      const char* crlf = nullptr;
      while (from < end) {
        auto* cr = static_cast<const char*>(std::memchr(from, '\r', end - from));
        // A '\r' in the last place can't be judged yet, so the next search starts on it again and
        // not behind it.
        if (cr == nullptr || cr + 1 == end) {
          from = cr == nullptr ? end : cr;
          break;
        }
        if (cr[1] == '\n') {
          crlf = cr;
          break;
        }
        from = cr + 1;
      }
      if (crlf == nullptr) {
        scanned_ = static_cast<std::size_t>(from - begin);
        if (buffered() > max_bytes_ + kFramingSlack) return fail(fmt::format("reply exceeds {} bytes", max_bytes_));
        return std::optional<Reply>();
      }
      pos_ += static_cast<std::size_t>(crlf - begin) + 2;
      scanned_ = 0;
      // The view points into the input buffer. That holds although `pos_` has moved on, because
      // nothing shifts the buffer before line returns.
      auto ended = line(std::string_view(begin, static_cast<std::size_t>(crlf - begin)));
      if (!ended) return fail(ended.error().message());
      done = *ended;
    }
    if (done) {
      std::optional<Reply> out(std::move(root_));
      // The moved-from reply is replaced, so that no old text or elements leak into the next one.
      root_ = Reply{};
      reply_bytes_ = 0;
      reply_elements_ = 0;
      return out;
    }
  }
}

}  // namespace quarn::cache
