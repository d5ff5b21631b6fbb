#include "internal/cache/valkey_reply.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <fmt/format.h>

#include <memory>
#include <new>

namespace quarn::cache {

// hiredis calls these while redisReaderGetReply runs; `current` is the
// reader doing so on this thread. Children are built in place inside their
// parent's element vector, so only a root is ever allocated or freed.
struct ReplyBuilder {
  static thread_local ReplyReader* current;

  static Reply::Type typeOf(int t) {
    switch (t) {
      case REDIS_REPLY_STRING: return Reply::Type::kString;
      case REDIS_REPLY_ARRAY: return Reply::Type::kArray;
      case REDIS_REPLY_INTEGER: return Reply::Type::kInteger;
      case REDIS_REPLY_STATUS: return Reply::Type::kStatus;
      case REDIS_REPLY_ERROR: return Reply::Type::kError;
      default: return Reply::Type::kNil;
    }
  }

  // The reply object for `task`: a fresh root, or its slot in the parent.
  static Reply* slot(const redisReadTask* task) {
    if (task->parent == nullptr) return new (std::nothrow) Reply();
    auto* parent = static_cast<Reply*>(task->parent->obj);
    if (parent == nullptr || task->idx < 0 || static_cast<size_t>(task->idx) >= parent->elements.size()) {
      current->error_ = "malformed array reply";
      return nullptr;
    }
    return &parent->elements[static_cast<size_t>(task->idx)];
  }

  static void* createString(const redisReadTask* task, char* str, size_t len) {
    auto* self = current;
    if (len > self->max_bytes_ || self->reply_bytes_ > self->max_bytes_ - len) {
      self->error_ = fmt::format("reply exceeds {} bytes", self->max_bytes_);
      return nullptr;
    }
    Reply* r = slot(task);
    if (r == nullptr) return nullptr;
    self->reply_bytes_ += len;
    r->type = typeOf(task->type);
    r->str.assign(str, len);
    return r;
  }

  static void* createArray(const redisReadTask* task, int elements) {
    auto* self = current;
    if (elements < 0 || static_cast<size_t>(elements) > kMaxReplyElements - self->reply_elements_) {
      self->error_ = fmt::format("reply exceeds {} array elements", kMaxReplyElements);
      return nullptr;
    }
    Reply* r = slot(task);
    if (r == nullptr) return nullptr;
    self->reply_elements_ += static_cast<size_t>(elements);
    r->type = Reply::Type::kArray;
    r->elements.resize(static_cast<size_t>(elements));
    return r;
  }

  static void* createInteger(const redisReadTask* task, long long value) {
    Reply* r = slot(task);
    if (r == nullptr) return nullptr;
    r->type = Reply::Type::kInteger;
    r->integer = value;
    return r;
  }

  static void* createNil(const redisReadTask* task) {
    Reply* r = slot(task);
    if (r == nullptr) return nullptr;
    r->type = Reply::Type::kNil;
    return r;
  }

  // hiredis frees only root objects (a finished reply it still holds, or a
  // partial one after an error).
  static void freeObject(void* obj) { delete static_cast<Reply*>(obj); }
};

thread_local ReplyReader* ReplyBuilder::current = nullptr;

namespace {

redisReplyObjectFunctions kFunctions = {
    ReplyBuilder::createString, ReplyBuilder::createArray, ReplyBuilder::createInteger,
    ReplyBuilder::createNil,    ReplyBuilder::freeObject,
};

// A header line ("$<len>\r\n") and the closing CRLF around a bulk reply of
// the largest allowed size must fit in what may wait unread.
constexpr size_t kFramingSlack = 64;

}  // namespace

ReplyReader::ReplyReader(std::size_t max_reply_bytes)
    : reader_(redisReaderCreateWithFunctions(&kFunctions)), max_bytes_(max_reply_bytes) {
  if (reader_ == nullptr) throw std::bad_alloc();
}

ReplyReader::~ReplyReader() { redisReaderFree(reader_); }

std::size_t ReplyReader::buffered() const { return reader_->len - reader_->pos; }

Result<void> ReplyReader::feed(std::string_view data) {
  if (broken_) return Fail(error_);
  if (data.empty()) return {};
  // With nothing pending, the first byte starts a reply whose type hiredis
  // checks at once; otherwise only a CRLF can finish what is pending.
  if (buffered() == 0 || data.find("\r\n") != std::string_view::npos || (fed_cr_ && data.front() == '\n')) {
    may_progress_ = true;
  }
  fed_cr_ = data.back() == '\r';
  if (redisReaderFeed(reader_, data.data(), data.size()) != REDIS_OK) {
    broken_ = true;
    error_ = fmt::format("protocol error: {}", redisReaderGetError(reader_));
    return Fail(error_);
  }
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  if (broken_) return Fail(error_);
  if (!may_progress_) {
    if (buffered() > max_bytes_ + kFramingSlack) {
      broken_ = true;
      error_ = fmt::format("reply exceeds {} bytes", max_bytes_);
      return Fail(error_);
    }
    return std::optional<Reply>();
  }
  void* obj = nullptr;
  ReplyBuilder::current = this;
  int rc = redisReaderGetReply(reader_, &obj);
  ReplyBuilder::current = nullptr;
  if (rc != REDIS_OK) {
    broken_ = true;
    if (error_.empty()) error_ = fmt::format("protocol error: {}", redisReaderGetError(reader_));
    return Fail(error_);
  }
  if (obj == nullptr) {
    may_progress_ = buffered() == 0;
    if (buffered() > max_bytes_ + kFramingSlack) {
      broken_ = true;
      error_ = fmt::format("reply exceeds {} bytes", max_bytes_);
      return Fail(error_);
    }
    return std::optional<Reply>();
  }
  std::unique_ptr<Reply> reply(static_cast<Reply*>(obj));
  reply_bytes_ = 0;
  reply_elements_ = 0;
  return std::optional<Reply>(std::move(*reply));
}

}  // namespace quarn::cache
