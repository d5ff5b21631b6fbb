/*
 * Stores the header list, the request and response state, and the coroutine glue that the server
 * reuses between messages on one connection. A header list is a vector whose first size_ entries
 * are live, plus at most one shared prepared block sitting before entry block_at_. Lookups walk
 * both through entries(), while edits touch only the vector, so a change to a name in the block
 * first copies the block into the vector. Clearing keeps small buffers as spare room for the next
 * message.
 */
#include "internal/platform/http/types.h"

#include <algorithm>

#include "internal/platform/http/wire.h"

namespace quarn::http {

boost::asio::awaitable<void> Answered() { co_return; }

boost::asio::awaitable<bool> ResponseWriter::flush() {
  if (!flusher_) co_return true;
  writeHeader(200);
  // Read before streamed_ is set, so only one flush passes true, even if that one fails.
  const bool first = !streamed_;
  streamed_ = true;
  co_return co_await flusher_(*this, first);
}

namespace {
// What a cleared header list or a reset writer keeps for reuse.
constexpr std::size_t kKeptEntries = 32;
constexpr std::size_t kKeptText = 1024;
constexpr std::size_t kKeptBody = 4096;

// Empties `s`, giving its memory back when it is large.
void clearKeepingSmall(std::string& s, std::size_t keep) {
  // clear() alone leaves the capacity in place, so a large buffer is swapped with an empty
  // temporary that frees it.
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}
}  // namespace

Header::Fields Header::entries() const {
  std::span<const Entry> live(entries_.data(), size_);
  if (!block_) return Fields(live, {}, {});
  return Fields(live.first(block_at_), block_->fields(), live.subspan(block_at_));
}

std::string_view Header::get(std::string_view name) const {
  for (const auto& [k, v] : entries())
    if (EqualFold(k, name)) return v;
  // An absent name and an empty value look the same here; has() tells them apart.
  return {};
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries())
    if (EqualFold(k, name)) out.emplace_back(v);
  return out;
}

bool Header::has(std::string_view name) const {
  // The iterators point back at this Fields object, so it needs a name that outlives both calls.
  auto live = entries();
  return std::any_of(live.begin(), live.end(), [&](const Entry& e) { return EqualFold(e.first, name); });
}

bool Header::inBlock(std::string_view name) const { return block_ && block_->contains(name); }

void Header::set(std::string_view name, std::string_view value) {
  if (inBlock(name)) {
    // Setting a block field to the value it has changes nothing when no
    // entry of the list repeats the name.
    bool repeated = false;
    for (std::size_t i = 0; i < size_ && !repeated; ++i) repeated = EqualFold(entries_[i].first, name);
    if (!repeated) {
      for (const auto& [k, v] : block_->fields())
        if (EqualFold(k, name) && v == value) return;
    }
    unprepare();
  }
  for (std::size_t i = 0; i < size_; ++i) {
    if (!EqualFold(entries_[i].first, name)) continue;
    entries_[i].second.assign(value);
    // The first match took the new value; later duplicates go, including those after the block.
    dropFrom(i + 1, name);
    return;
  }
  add(name, value);
}

void Header::add(std::string_view name, std::string_view value) {
  // Reusing a spare slot keeps the string buffers it already has.
  if (size_ < entries_.size()) {
    entries_[size_].first.assign(name);
    entries_[size_].second.assign(value);
  } else {
    entries_.emplace_back(std::string(name), std::string(value));
  }
  ++size_;
}

void Header::del(std::string_view name) {
  if (inBlock(name)) unprepare();
  dropFrom(0, name);
}

void Header::dropFrom(std::size_t from, std::string_view name) {
  // Kept entries move down in order; dropped ones end up as spare slots.
  std::size_t kept = from, block_at = block_at_;
  for (std::size_t i = from; i < size_; ++i) {
    if (EqualFold(entries_[i].first, name)) {
      // The block slides down with the entries before it. Dropping X from A X B [block] X C starts
      // with block_at_ 3 and ends with 2, giving A B [block] C.
      if (i < block_at_) --block_at;
      continue;
    }
    // Swapping rather than moving leaves the dropped strings' buffers in the spare slots.
    if (i != kept) std::swap(entries_[kept], entries_[i]);
    ++kept;
  }
  size_ = kept;
  block_at_ = block_at;
}

void Header::setPrepared(const std::shared_ptr<const PreparedFields>& fields) {
  bool clash = block_ != nullptr;
  for (const auto& [k, v] : fields->fields()) {
    if (clash) break;
    for (std::size_t i = 0; i < size_ && !clash; ++i) clash = EqualFold(entries_[i].first, k);
  }
  // The list holds one block at most, and a block must not repeat a listed name, so either case
  // falls back to copying through set().
  if (clash) {
    for (const auto& [k, v] : fields->fields()) set(k, v);
    return;
  }
  block_ = fields;
  // Entries added later land after the block.
  block_at_ = size_;
}

void Header::unprepare() {
  auto block = block_->fields();
  const std::size_t n = block.size();
  // The block's fields go into the slots after the live entries, which then
  // turn round into place.
  while (entries_.size() < size_ + n) entries_.emplace_back();
  for (std::size_t i = 0; i < n; ++i) {
    entries_[size_ + i].first.assign(block[i].first);
    entries_[size_ + i].second.assign(block[i].second);
  }
  // With entries a b c, block_at_ 1 and block fields X Y, the slots a b c X Y become a X Y b c.
  std::rotate(entries_.begin() + static_cast<std::ptrdiff_t>(block_at_),
              entries_.begin() + static_cast<std::ptrdiff_t>(size_),
              entries_.begin() + static_cast<std::ptrdiff_t>(size_ + n));
  size_ += n;
  // Released only after the copy, because `block` views memory this pointer may be the last to
  // own.
  block_.reset();
  block_at_ = 0;
}

void Header::clear() {
  if (entries_.size() > kKeptEntries) entries_.resize(kKeptEntries);
  for (auto& [name, value] : entries_) {
    clearKeepingSmall(name, kKeptText);
    clearKeepingSmall(value, kKeptText);
  }
  size_ = 0;
  block_.reset();
  block_at_ = 0;
}

PreparedFields::PreparedFields(std::span<const Header::Entry> fields) {
  Header h;
  for (const auto& [k, v] : fields) h.set(k, v);
  for (const auto& e : h.entries()) fields_.push_back(e);
  // Empty text marks fields that have to be framed one by one, so any partial output is discarded.
  if (!wire::AppendPlainFields(framed_, fields_)) framed_.clear();
}

bool PreparedFields::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Header::Entry& e) { return EqualFold(e.first, name); });
}

void Request::reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  proto = "HTTP/1.1";
  header.clear();
  host.clear();
  clearKeepingSmall(body, kKeptBody);
  body_too_large = false;
  remote_addr.clear();
  context.renew();
}

void ResponseWriter::reset() {
  header_.clear();
  status_ = 200;
  wrote_header_ = false;
  streamed_ = false;
  clearKeepingSmall(body_, kKeptBody);
  flusher_ = nullptr;
}

void PlainError(ResponseWriter& w, int status, std::string_view message) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  // Comes before write(), which would otherwise fix the status at 200. A status written earlier
  // still wins.
  w.writeHeader(status);
  w.write(message);
  w.write("\n");
}

}  // namespace quarn::http
