// The server-side HTTP model shared by the router, the protection layers
// and the handlers: a request, a response writer, and handlers that are
// coroutines on the connection's event loop. Headers keep their order of
// insertion; names compare without regard to letter case.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <compare>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/context.h"
#include "internal/platform/text/text.h"

namespace quarn::http {

class PreparedFields;

class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The fields in order, as a random-access range of entries: the list's
  // own entries with a prepared block's fields at the block's place.
  class Fields {
   public:
    class iterator {
     public:
      using iterator_category = std::random_access_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using pointer = const Entry*;
      using reference = const Entry&;

      iterator() = default;
      iterator(const Fields* f, std::size_t i) : f_(f), i_(i) {}
      reference operator*() const { return (*f_)[i_]; }
      pointer operator->() const { return &(*f_)[i_]; }
      reference operator[](difference_type n) const { return (*f_)[i_ + n]; }
      iterator& operator++() { ++i_; return *this; }
      iterator operator++(int) { auto t = *this; ++i_; return t; }
      iterator& operator--() { --i_; return *this; }
      iterator operator--(int) { auto t = *this; --i_; return t; }
      iterator& operator+=(difference_type n) { i_ += n; return *this; }
      iterator& operator-=(difference_type n) { i_ -= n; return *this; }
      friend iterator operator+(iterator a, difference_type n) { return a += n; }
      friend iterator operator+(difference_type n, iterator a) { return a += n; }
      friend iterator operator-(iterator a, difference_type n) { return a -= n; }
      friend difference_type operator-(const iterator& a, const iterator& b) {
        return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
      friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

     private:
      const Fields* f_ = nullptr;
      std::size_t i_ = 0;
    };
    using const_iterator = iterator;
    using reverse_iterator = std::reverse_iterator<iterator>;

    Fields(std::span<const Entry> before, std::span<const Entry> block, std::span<const Entry> after)
        : before_(before), block_(block), after_(after) {}
    std::size_t size() const { return before_.size() + block_.size() + after_.size(); }
    bool empty() const { return size() == 0; }
    const Entry& operator[](std::size_t i) const {
      if (i < before_.size()) return before_[i];
      i -= before_.size();
      if (i < block_.size()) return block_[i];
      return after_[i - block_.size()];
    }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }
    reverse_iterator rbegin() const { return reverse_iterator(end()); }
    reverse_iterator rend() const { return reverse_iterator(begin()); }

    // The three runs: entries before the prepared block, the block's
    // fields, the entries after it.
    std::span<const Entry> before() const { return before_; }
    std::span<const Entry> block() const { return block_; }
    std::span<const Entry> after() const { return after_; }

   private:
    std::span<const Entry> before_, block_, after_;
  };

  Header() = default;
  Header(const Header& o)
      : entries_(o.entries_.begin(), o.entries_.begin() + o.size_),
        size_(o.size_),
        block_(o.block_),
        block_at_(o.block_at_) {}
  Header& operator=(const Header& o) {
    if (this != &o) {
      entries_.assign(o.entries_.begin(), o.entries_.begin() + o.size_);
      size_ = o.size_;
      block_ = o.block_;
      block_at_ = o.block_at_;
    }
    return *this;
  }
  Header(Header&& o) noexcept
      : entries_(std::move(o.entries_)), size_(o.size_), block_(std::move(o.block_)), block_at_(o.block_at_) {
    o.size_ = 0;
    o.block_at_ = 0;
  }
  Header& operator=(Header&& o) noexcept {
    entries_ = std::move(o.entries_);
    size_ = o.size_;
    block_ = std::move(o.block_);
    block_at_ = o.block_at_;
    o.size_ = 0;
    o.block_at_ = 0;
    return *this;
  }

  // First value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of `name` by `value`, keeping the first position.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  // Sets every field of `fields` in its order, as set() would one by one.
  // When none of their names is in the list yet, the block is kept as it
  // is, shared, and the server writes its prepared text instead of framing
  // the fields one by one; a later change to one of its names turns the
  // block into entries of the list first.
  void setPrepared(const std::shared_ptr<const PreparedFields>& fields);
  Fields entries() const;
  bool empty() const { return size_ == 0 && !block_; }
  // Removes every header but keeps the room their names and values took,
  // so a header list used again allocates nothing for texts that fit.
  void clear();

  // The prepared block in the list, or null.
  const PreparedFields* prepared() const { return block_.get(); }

 private:
  // Drops the entries of `name` at `from` and after, keeping their slots.
  void dropFrom(std::size_t from, std::string_view name);
  // Turns the prepared block into entries of the list at its place.
  void unprepare();
  bool inBlock(std::string_view name) const;

  // The headers are the first size_ entries; the rest are spare slots.
  // A prepared block, when there is one, comes before entries_[block_at_].
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
  std::shared_ptr<const PreparedFields> block_;
  std::size_t block_at_ = 0;
};

// Fields fixed once and added to many answers (the security headers): their
// names and values, and the text the server writes for them.
class PreparedFields {
 public:
  // Later fields of a name already given replace its value, as set() does.
  explicit PreparedFields(std::span<const Header::Entry> fields);

  std::span<const Header::Entry> fields() const { return fields_; }
  bool contains(std::string_view name) const;
  // "Name: value\r\n" for each field, framed as the server frames any
  // field; empty when a field is one the server must look at itself (a
  // framing header or a name it would leave out), so it frames them one by
  // one.
  std::string_view framed() const { return framed_; }

 private:
  std::vector<Header::Entry> fields_;
  std::string framed_;
};

// Header names, methods and tokens compare without ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) { return text::EqualFoldASCII(a, b); }

struct Request {
  std::string method;     // as received, e.g. "GET"
  std::string target;     // the request-target as received, e.g. "/search?q=a%20b"
  std::string path;       // the decoded path, e.g. "/search"
  std::string raw_path;   // the path as the client escaped it
  std::string raw_query;  // the text after '?', without it; "" when none
  std::string proto = "HTTP/1.1";
  Header header;
  std::string host;             // the Host header
  std::string body;             // the whole body (the server bounds its size)
  bool body_too_large = false;  // the body passed the server's cap and was not read
  std::string remote_addr;      // "ip:port", IPv6 as "[addr]:port"
  Context context;

  // Makes the request as new (a fresh context included) for the next one
  // read on the same connection, keeping the room its texts took. Every
  // field added above must be reset here.
  void reset();
};

class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }
  // The first call fixes the status; later calls are ignored.
  void writeHeader(int status) {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  // Appends to the body; writes status 200 first if no status was written.
  void write(std::string_view data) {
    writeHeader(200);
    body_.append(data);
  }
  int status() const { return wrote_header_ ? status_ : 200; }
  bool wroteHeader() const { return wrote_header_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

  // Sends the body written so far now, when the server streams answers:
  // the first flush writes status 200 if none was written and sends the
  // status and headers (headers set later are not sent; the body goes out
  // in chunks), and every flush empties the body. Where nothing streams
  // (a HEAD request, a test driving the handler directly) it does nothing
  // and the body keeps growing. Returns false once the client can no
  // longer be written to; the request's context is cancelled by then.
  boost::asio::awaitable<bool> flush();
  // True once a flush has sent the status and headers.
  bool streamed() const { return streamed_; }

  // Makes the writer as new for the next answer on the same connection:
  // no status, headers, body or flusher. Small buffers are kept.
  void reset();

  // What flush calls; installed by the server. `first` is true for the
  // flush that sends the status and headers.
  using Flusher = std::function<boost::asio::awaitable<bool>(ResponseWriter& w, bool first)>;
  void setFlusher(Flusher f) { flusher_ = std::move(f); }

 private:
  Header header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool streamed_ = false;
  std::string body_;
  Flusher flusher_;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;
// Wraps one handler in another.
using Middleware = std::function<Handler(Handler)>;

// An awaitable that completes at once, for a handler or layer that has
// answered without waiting and returns instead of being a coroutine.
[[nodiscard]] boost::asio::awaitable<void> Answered();

// The plain error answer: removes Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff",
// writes `status` and the body `message` followed by one line feed.
void PlainError(ResponseWriter& w, int status, std::string_view message);

}  // namespace quarn::http
