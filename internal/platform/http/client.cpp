#include "internal/platform/http/client.h"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/platform/http/client_url.h"
#include "internal/platform/http/curl_loop.h"
#include "internal/platform/http/event_loop.h"
#include "internal/platform/http/token.h"
#include "internal/platform/text/text.h"

namespace quarn::http {

namespace asio = boost::asio;

namespace {

// Bound on the header block of one answer; curl has its own per-line cap.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;

// curl's receive buffer, one per running transfer. At its default of
// 16 KiB it is most of what a transfer holds while it waits for an answer,
// and a busy worker has a thousand transfers waiting. An answer larger than
// the buffer is read in more pieces; over TLS, which hands over a record
// (at most 16 KiB) at a time, that adds no system call.
constexpr long kReceiveBufferBytes = 4096;

// Over TLS with HTTP/1.1, curl copies the request into an upload buffer of
// its own before sending it, 64 KiB by default, held for the whole
// transfer. Its smallest size is plenty for a request line and headers; a
// larger request body is sent in more pieces.
constexpr long kUploadBufferBytes = 16 * 1024;

// Most room reserved for a body up front from its announced length.
constexpr std::size_t kMaxReservedBody = 1u << 20;

// A value that would let a caller's text start a new header line, or end
// the header block, is refused.
bool IsSafeFieldValue(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// A header line as the transfer library hands it over, line break included,
// without the optional white space around it.
std::string_view trimHeaderLine(std::string_view s) {
  return text::TrimRightBytes(text::TrimLeftBytes(s, kOWS), " \t\r\n");
}

// Headers the transport writes itself; a caller's copy would contradict it.
bool IsTransportHeader(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
         EqualFold(name, "Connection") || EqualFold(name, "Accept-Encoding");
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::string part(CURLUPart which) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, 0) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// "GET https://host:port/path": the address without user info, query or
// fragment, so that keys and passwords never reach an error text.
std::string Label(std::string_view method, std::string_view url) {
  std::string text(method);
  text += ' ';
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    auto start = scheme_end + 3;
    auto authority = url.substr(start, url.find('/', start) - start);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      text.append(url.substr(0, start));
      text.append(url.substr(start + at + 1));
      return text;
    }
  }
  text.append(url);
  return text;
}

struct Transfer {
  CURL* easy = nullptr;
  // The header lines for curl, each ending in a NUL, and the list that
  // points into them: curl reads the list in place for every request of
  // the transfer, so it lives as long as the transfer. The lines take one
  // block and the nodes of a short list are part of the transfer, where a
  // list of curl's own takes two allocations a line.
  std::string header_text;
  std::array<curl_slist, 8> few_lines{};
  std::vector<curl_slist> many_lines;
  // The address parsed, handed over beside its text when the library would
  // write it back unchanged: the library then neither parses the text again
  // nor prints it back for every transfer.
  CURLU* parsed = nullptr;
  std::string method;
  std::string proxy_url;    // curl reads it in place
  std::string proxy_label;  // "scheme://host:port"; empty when direct
  std::string proxy_userinfo;
  std::string proxy_password;
  std::string url;
  std::string body;  // request body; curl reads it in place
  std::size_t max_ok = kDefaultBodyLimit;
  std::size_t max_error = kDefaultBodyLimit;
  SuccessStatus rule = SuccessStatus::Any2xx;
  std::chrono::milliseconds timeout{};
  int max_redirects = 0;
  bool follow_redirects = true;
  std::string user_agent;  // until the handle is set up; curl copies it
  bool has_accept = false;  // the request names its own Accept
  std::function<bool(const sockaddr*, socklen_t)> allow_address;
  bool address_refused = false;

  ClientResponse resp;
  // The last header field read, held back from resp.header until the next
  // line shows it is not continued on a folded line.
  std::string field_name, field_value;
  bool field_pending = false;
  bool limit_chosen = false;
  std::size_t limit = 0;
  bool cut = false;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  detail::CurlLoop* loop = nullptr;
  bool finished = false;
  Context::Registration ctx_reg;
  std::move_only_function<void(Result<ClientResponse>)> complete;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle is out of the multi handle by now (the loop removes it
    // before a transfer's end is handled, or it was never added).
    if (easy != nullptr) loop->giveBack(easy);
    curl_url_cleanup(parsed);
  }

  // "GET https://host/path", for error texts; made only when one is needed.
  std::string label() const { return Label(method, url); }

  // Adds the line made of `a`, `b` and `c`.
  void addLine(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    header_text.append(a).append(b).append(c).push_back('\0');
  }

  // Writes the lines curl would write itself before the request's own:
  // User-Agent, Accept (unless the request has its own) and
  // Accept-Encoding, in that order.
  void addDefaultLinesFirst(std::string_view encodings) {
    constexpr std::string_view kAgent = "User-Agent: ", kAccept = "Accept: */*", kEncoding = "Accept-Encoding: ";
    const std::size_t size =
        kAgent.size() + user_agent.size() + 1 + (has_accept ? 0 : kAccept.size() + 1) + kEncoding.size() + encodings.size() + 1;
    header_text.insert(0, size, '\0');
    char* out = header_text.data();
    auto line = [&](std::string_view a, std::string_view b) {
      out = std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out)) + 1;  // past the line's NUL
    };
    line(kAgent, user_agent);
    if (!has_accept) line(kAccept, {});
    line(kEncoding, encodings);
  }

  // Points the list at the lines written, in order; null when there are none.
  curl_slist* linkLines() {
    const auto count = static_cast<std::size_t>(std::count(header_text.begin(), header_text.end(), '\0'));
    if (count == 0) return nullptr;
    if (count > few_lines.size()) many_lines.resize(count);
    curl_slist* list = count > few_lines.size() ? many_lines.data() : few_lines.data();
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      list[i] = curl_slist{header_text.data() + at, i + 1 < count ? &list[i + 1] : nullptr};
      at = header_text.find('\0', at) + 1;
    }
    return list;
  }

  void flushField() {
    if (!field_pending) return;
    resp.header.add(field_name, field_value);
    field_pending = false;
  }

  bool accepted(long status) const {
    return rule == SuccessStatus::Only200 ? status == 200 : (status >= 200 && status <= 299);
  }

  // Hands the result to the awaiting coroutine, once.
  void finish(Result<ClientResponse> r) {
    if (finished) return;
    finished = true;
    ctx_reg = {};
    auto fn = std::move(complete);
    fn(std::move(r));
  }

  // Stops the transfer now. The caller holds a reference to this transfer.
  void cancel(std::string_view why) {
    if (finished) return;
    loop->abort(easy);
    finish(failure(std::string(why)));
  }

  // The error text of a failed transfer; through a proxy it names the
  // proxy, and the proxy's credentials never appear in it.
  std::unexpected<Error> failure(std::string why) const {
    if (proxy_label.empty()) return Fail(label() + ": " + why);
    for (const std::string* secret : {&proxy_userinfo, &proxy_password}) {
      if (secret->size() < 3) continue;  // too short to tell from ordinary text
      for (auto at = why.find(*secret); at != std::string::npos; at = why.find(*secret, at))
        why.replace(at, secret->size(), "xxxxx");
    }
    return Fail(label() + ": proxy " + proxy_label + ": " + why);
  }

  Result<ClientResponse> result(CURLcode code) {
    if (headers_too_large) return failure("response headers too large");
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && cut)) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      resp.status = static_cast<int>(status);
      flushField();
      resp.final_url = effective != nullptr ? effective : url;
      char* redirect = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
        resp.redirect_url = redirect;
      resp.truncated = cut;
      return std::move(resp);
    }
    if (address_refused && code == CURLE_COULDNT_CONNECT) return Fail(label() + ": address refused");
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: return failure("timeout after " + FormatDuration(timeout));
      case CURLE_TOO_MANY_REDIRECTS: return failure("stopped after " + std::to_string(max_redirects) + " redirects");
      default: break;
    }
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return failure(std::move(why));
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after a redirect or an interim 1xx): only the
      // last one is returned.
      t->resp.header = Header();
      t->field_pending = false;
      t->resp.body.clear();
      t->limit_chosen = false;
      t->header_bytes = 0;
    }
    t->header_bytes += len;
    if (t->header_bytes > kMaxHeaderBytes) {
      t->headers_too_large = true;
      return 0;
    }
    if (line.starts_with("HTTP/")) return len;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // Obsolete line folding continues the previous value.
      if (t->field_pending) {
        t->field_value += ' ';
        t->field_value.append(trimHeaderLine(line));
      }
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;  // the blank line, or junk
    auto name = trimHeaderLine(line.substr(0, colon));
    if (!name.empty()) {
      t->flushField();
      t->field_name.assign(name);
      t->field_value.assign(trimHeaderLine(line.substr(colon + 1)));
      t->field_pending = true;
    }
    return len;
  }

  // Opens the socket of one connection attempt, once the address rule (if
  // any) allows its peer. The loop opens it, so it can keep watching the
  // connection between the transfers that reuse it.
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(clientp);
    if (t->allow_address && (purpose != CURLSOCKTYPE_IPCXN ||
                             !t->allow_address(&address->addr, static_cast<socklen_t>(address->addrlen)))) {
      t->address_refused = true;
      return CURL_SOCKET_BAD;
    }
    return t->loop->openSocket(*address);
  }

  static size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t len = size * n;
    if (!t->limit_chosen) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->limit = t->accepted(status) ? t->max_ok : t->max_error;
      t->limit_chosen = true;
      // Room for the announced length, so the body is not copied again at
      // every doubling; only a hint (a compressed answer decodes larger), and
      // bounded, since the length is the other side's word.
      curl_off_t announced = -1;
      if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
        t->resp.body.reserve(std::min({static_cast<std::size_t>(announced), t->limit, kMaxReservedBody}));
    }
    const size_t room = t->limit > t->resp.body.size() ? t->limit - t->resp.body.size() : 0;
    if (len > room) {
      t->resp.body.append(data, room);
      t->cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->resp.body.append(data, len);
    return len;
  }
};

// The codings curl accepts when asked for all it can decode, written as
// it writes them in an Accept-Encoding line; "" when it decodes none.
const std::string& AcceptedEncodings() {
  static const std::string list = [] {
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    if (v == nullptr || !(v->features & CURL_VERSION_LIBZ)) return std::string();
    std::string out = "deflate, gzip";
    if (v->features & CURL_VERSION_BROTLI) out += ", br";
    if (v->features & CURL_VERSION_ZSTD) out += ", zstd";
    return out;
  }();
  return list;
}

// Checks a request and builds its transfer from it, taking over the
// request's strings, before the loop that runs it is known.
Result<void> Stage(Transfer* t, ClientRequest& req, const ClientOptions& options, const ProxyAddress* proxy) {
  t->method = std::move(req.method);
  t->url = std::move(req.url);
  if (proxy != nullptr) {
    t->proxy_url = proxy->url;
    t->proxy_label = proxy->label;
    t->proxy_userinfo = proxy->userinfo;
    if (auto colon = proxy->userinfo.find(':'); colon != std::string::npos)
      t->proxy_password = proxy->userinfo.substr(colon + 1);
  }

  if (!IsToken(t->method)) return Fail(t->label() + ": invalid method");
  if (!detail::IsPlainHTTPURL(t->url)) {
    CurlUrl u;
    if (u.h == nullptr) return Fail(t->label() + ": out of memory");
    if (curl_url_set(u.h, CURLUPART_URL, t->url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return Fail(t->label() + ": invalid URL");
    auto scheme = text::ToLowerASCII(u.part(CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https")
      return Fail(t->label() + ": unsupported protocol scheme \"" + scheme + "\"");
    // curl reads "http:///name" as host "name"; an authority that is empty
    // as written is refused instead.
    auto authority = t->url.find("://");
    if (u.part(CURLUPART_HOST).empty() || authority == std::string::npos || authority + 3 >= t->url.size() ||
        t->url[authority + 3] == '/' || t->url[authority + 3] == '?' || t->url[authority + 3] == '#')
      return Fail(t->label() + ": URL has no host");
  }

  t->user_agent = options.user_agent;
  // Room for every line, the ones curl would write itself included.
  std::size_t room = 64 + options.user_agent.size() + AcceptedEncodings().size();
  for (const auto& [name, value] : req.header.entries()) room += name.size() + value.size() + 4;
  for (const auto& [name, value] : req.cookies) room += name.size() + value.size() + 4;
  t->header_text.reserve(room);
  for (const auto& [name, value] : req.header.entries()) {
    if (!IsToken(name)) return Fail(t->label() + ": invalid header field name \"" + name + "\"");
    if (!IsSafeFieldValue(value)) return Fail(t->label() + ": invalid header field value for \"" + name + "\"");
    if (EqualFold(name, "User-Agent")) {
      t->user_agent = value;
      continue;
    }
    if (IsTransportHeader(name)) continue;
    if (EqualFold(name, "Accept")) t->has_accept = true;
    // "Name:" (also with only blanks after the colon) would tell curl to
    // drop the header; "Name;" sends it empty. Blanks around a value are not
    // part of it on the wire anyway.
    bool blank = value.find_first_not_of(" \t") == std::string::npos;
    if (blank) t->addLine(name, ";");
    else t->addLine(name, ": ", value);
  }
  if (!req.cookies.empty()) {
    t->header_text += "Cookie: ";
    for (size_t i = 0; i < req.cookies.size(); ++i) {
      const auto& [name, value] = req.cookies[i];
      if (!IsToken(name) || !IsSafeFieldValue(value) || value.find(';') != std::string::npos)
        return Fail(t->label() + ": invalid cookie \"" + name + "\"");
      if (i > 0) t->header_text += "; ";
      t->header_text.append(name).append("=").append(value);
    }
    t->header_text.push_back('\0');
  }
  // No "Expect: 100-continue" round trip before a body, unless asked for.
  if (!req.header.has("Expect")) t->addLine("Expect:");

  t->body = std::move(req.body);
  t->max_ok = req.max_body;
  t->max_error = req.max_error_body;
  t->rule = req.success;
  t->timeout = options.timeout;
  t->max_redirects = options.max_redirects;
  t->follow_redirects = req.follow_redirects;
  t->allow_address = std::move(req.allow_address);
  return {};
}

// Gives a staged transfer a handle of `loop` and sets its options. False
// when no handle can be had.
bool Attach(Transfer* t, detail::CurlLoop& loop) {
  t->loop = &loop;
  t->easy = loop.takeHandle();
  if (t->easy == nullptr) return false;
  CURL* e = t->easy;

  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  if (detail::IsWrittenAsNormalised(t->url)) {
    // Parsed for the library as it parses the text (see AddressParser).
    t->parsed = loop.addresses().parse(t->url);
    if (t->parsed != nullptr) curl_easy_setopt(e, CURLOPT_CURLU, t->parsed);
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(t->max_redirects));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t->timeout.count()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  const std::string& encodings = AcceptedEncodings();
  if (t->proxy_url.empty() && !loop.proxyFromEnvironment() && !encodings.empty() &&
      t->user_agent.find_first_not_of(" \t") != std::string::npos) {
    // Direct to the server, curl would write the User-Agent, Accept and
    // Accept-Encoding lines right before the request's own header lines,
    // printing each twice on the way. Handed over as the first of those
    // lines they go out as the same bytes, printed once.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, encodings.c_str());
    t->addDefaultLinesFirst(encodings);
  } else {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, t->user_agent.c_str());
  }
  std::string().swap(t->user_agent);  // curl keeps a copy of its own
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->linkLines());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  if (!t->proxy_url.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy_url.c_str());
    // Every host goes through the proxy, whatever NO_PROXY says.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t);
  if (t->allow_address) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }

  if (t->method == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (t->method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (t->method == "POST") {
      // A plain POST lets curl turn it into a GET on a 301, 302 or 303, as
      // browsers do.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }
    if (!t->body.empty() || t->method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }
  return true;
}

// How a transfer's caller is resumed: with what the client's observer
// threw, if anything, and the transfer's result.
using Completion = void(std::exception_ptr, Result<ClientResponse>);

// Takes ownership of `t` and hands it to the loop: the awaiting coroutine
// must not hold it, or a loop destroyed mid-transfer would leave a cycle
// (transfer -> handler -> coroutine frame -> transfer).
template <class Handler>
void Start(std::shared_ptr<Transfer> t, const Context& ctx, const asio::any_io_executor& ex,
           const std::function<void(const ClientResponse&)>* observe, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  t->complete = [h = std::move(handler), ex, slot, observe](Result<ClientResponse> r) mutable {
    // Resume the caller from its own executor, never from inside the
    // transfer engine's bookkeeping. The observer hears the answer there
    // too; what it throws reaches the caller instead of the answer.
    asio::post(ex, [h = std::move(h), r = std::move(r), slot, observe]() mutable {
      if (slot.is_connected()) slot.clear();
      std::exception_ptr thrown;
      if (r && observe != nullptr) {
        try {
          (*observe)(*r);
        } catch (...) {
          thrown = std::current_exception();
        }
      }
      std::move(h)(thrown, std::move(r));
    });
  };

  std::weak_ptr<Transfer> weak = t;
  if (slot.is_connected()) {
    slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto self = weak.lock()) self->cancel("operation canceled");
    });
  }
  t->ctx_reg = ctx.onCancel([weak] {
    if (auto self = weak.lock()) self->cancel("context canceled");
  });
  if (t->finished) return;
  // Held only until add() has taken (or refused) its copy.
  std::shared_ptr<Transfer> keep = t;
  if (!keep->loop->add(keep->easy, [t = std::move(t)](CURLcode code) { t->finish(t->result(code)); }))
    keep->finish(Fail(keep->label() + ": cannot start transfer"));
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (options_.timeout <= std::chrono::milliseconds::zero()) options_.timeout = std::chrono::seconds(10);
  if (options_.max_redirects < 0) options_.max_redirects = 0;
  detail::EnsureCurlGlobal();
}

asio::awaitable<Result<ClientResponse>> Client::Do(ClientRequest req, const Context& ctx) const {
  // The request is checked and taken over by its transfer now, so that no
  // coroutine frame of the client holds it while the transfer runs; what
  // needs the caller's loop is done once the answer is awaited. A failure
  // found here is reported then, in the order of the checks: the proxy's
  // before the loop's, the request's after it.
  auto t = std::make_shared<Transfer>();
  std::optional<Error> failure;
  bool before_loop = false;
  std::optional<ProxyAddress> proxy;
  if (!options_.proxies.empty()) {
    const std::size_t i = next_proxy_->fetch_add(1, std::memory_order_relaxed) % options_.proxies.size();
    if (auto parsed = ParseProxy(options_.proxies[i])) {
      proxy = std::move(*parsed);
    } else {
      failure = Error(Label(req.method, req.url) + ": proxy " + std::to_string(i + 1) + ": " + parsed.error().message());
      before_loop = true;
    }
  }
  if (!failure) {
    if (auto staged = Stage(t.get(), req, options_, proxy ? &*proxy : nullptr); !staged) failure = std::move(staged.error());
  }
  const auto* observe = options_.observe ? &options_.observe : nullptr;
  auto initiation = [t = std::move(t), failure = std::move(failure), before_loop, &ctx, observe](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto refuse = [&](Error e) {
      t.reset();
      asio::post(ex, [h = std::move(handler), e = std::move(e)]() mutable {
        std::move(h)(std::exception_ptr(), std::unexpected(std::move(e)));
      });
    };
    if (failure && before_loop) return refuse(std::move(*failure));
    asio::io_context* ioc = LoopOf(ex);
    if (ioc == nullptr) return refuse(Error(t->label() + ": the HTTP client needs an io_context event loop"));
    if (failure) return refuse(std::move(*failure));
    if (!Attach(t.get(), detail::CurlLoop::Of(*ioc))) return refuse(Error(t->label() + ": cannot create transfer"));
    if (ctx.cancelled()) return refuse(Error(t->label() + ": context canceled"));
    Start(std::move(t), ctx, ex, observe, std::move(handler));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, Completion>(std::move(initiation), asio::use_awaitable);
}

asio::awaitable<Result<ClientResponse>> Client::Get(std::string url, const Context& ctx) const {
  ClientRequest req;
  req.url = std::move(url);
  return Do(std::move(req), ctx);
}

Result<ProxyAddress> ParseProxy(std::string_view url) {
  CurlUrl u;
  if (u.h == nullptr) return Fail("invalid proxy URL");
  const std::string text(url);
  if (text.find("://") == std::string::npos ||
      curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Fail("invalid proxy URL");
  const std::string scheme = text::ToLowerASCII(u.part(CURLUPART_SCHEME));
  std::string port = u.part(CURLUPART_PORT);
  if (scheme == "http") {
    if (port.empty()) port = "80";
  } else if (scheme == "https") {
    if (port.empty()) port = "443";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    if (port.empty()) port = "1080";
  } else {
    return Fail("unsupported proxy scheme \"" + scheme + "\"");
  }
  const std::string host = u.part(CURLUPART_HOST);
  if (host.empty()) return Fail("invalid proxy URL");
  const std::string path = u.part(CURLUPART_PATH);
  if (!(path.empty() || path == "/") || !u.part(CURLUPART_QUERY).empty() || !u.part(CURLUPART_FRAGMENT).empty())
    return Fail("invalid proxy URL");
  ProxyAddress out;
  const std::string user = u.part(CURLUPART_USER);
  const std::string password = u.part(CURLUPART_PASSWORD);
  if (!user.empty() || !password.empty()) out.userinfo = user + ":" + password;
  out.label = scheme + "://" + host + ":" + port;
  out.url = scheme + "://" + (out.userinfo.empty() ? "" : out.userinfo + "@") + host + ":" + port;
  return out;
}

std::string FormatDuration(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d == milliseconds::zero()) return "0s";
  std::string out;
  if (d < milliseconds::zero()) {
    out = "-";
    d = -d;
  }
  if (d < seconds(1)) return out + std::to_string(d.count()) + "ms";
  auto h = duration_cast<hours>(d);
  d -= h;
  auto m = duration_cast<minutes>(d);
  d -= m;
  auto s = duration_cast<seconds>(d);
  auto ms = (d - s).count();
  if (h.count() > 0) out += std::to_string(h.count()) + "h";
  if (h.count() > 0 || m.count() > 0) out += std::to_string(m.count()) + "m";
  out += std::to_string(s.count());
  if (ms > 0) {
    std::string f = std::to_string(1000 + ms).substr(1);  // three digits
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace quarn::http
