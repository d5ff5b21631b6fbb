// The HTTP/1.1 wire format of the server, apart from any socket: reading a
// request's line, header block and body from bytes into a Request, splitting
// and decoding the request-target, and framing an answer (status line,
// headers, Content-Length or chunked body) into the bytes to write.
//
// Promises: a header value never ends the header block or adds headers of
// its own; the framing headers (Content-Length, Transfer-Encoding, Date,
// Connection) are the server's and always agree with the bytes written.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::http::wire {

// Feeds the request line and header fields straight into a Request, and
// the body too, up to the cap.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(Request& r, std::size_t max_body) : r_(r), max_body_(max_body) {}

  int version() const { return version_; }
  int hostCount() const { return host_count_; }
  bool bodyOverCap() const { return over_cap_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t take(string_view body, error_code& ec);
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  Request& r_;
  std::size_t max_body_;
  int version_ = 11;
  int host_count_ = 0;
  bool over_cap_ = false;
};

// Appends each field as FrameResponse frames a handler's field, and true;
// false, appending nothing, when a field is one FrameResponse decides on
// itself (Content-Length, Connection, Transfer-Encoding, Date, or a name
// that is not a token and is left out).
bool AppendPlainFields(std::string& out, std::span<const Header::Entry> fields);

// Splits r.target into the escaped path and the query and decodes the
// path (r.raw_path, r.raw_query, r.path; r.host for an absolute URL).
// False for a target that is not a path or an absolute URL, or whose path
// holds a malformed escape.
bool ParseTarget(Request& r);

// The Date header value for now, formatted once per second per thread.
std::string_view DateNow();

// True when the comma list `list` holds `token`, compared without regard
// to letter case.
bool HasToken(std::string_view list, std::string_view token);

// A whole answer the server makes itself (malformed request, header block
// too large, failed handler): plain text "<status> <reason>[: text]", and
// Connection: close.
std::string ServerAnswer(int status, std::string_view text);

// What to write for one answer: the head (framed into the caller's
// string), then `body`, then `tail`; and whether the connection closes
// after it.
struct Framing {
  bool close = false;
  std::string_view body;
  std::string_view tail;
};

// Frames the handler's answer to a request of `method` from a client of
// protocol `version` (10 for HTTP/1.0, 11 for HTTP/1.1), closing the
// connection after it when `close` (or when the answer or the protocol
// needs it). `head` is cleared first; the
// returned views point into `w` or at constants. For the head of a
// streamed answer (`streaming`) only `head` is framed: the body follows in
// chunks, or, for HTTP/1.0, until the connection closes.
Framing FrameResponse(const ResponseWriter& w, std::string_view method, int version, bool close, std::string& head,
                      bool streaming = false);

}  // namespace quarn::http::wire
