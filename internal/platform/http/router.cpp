/*
 * Chooses a handler for a request by its escaped path. ServeTable first rejects paths without a
 * leading slash and redirects unclean ones, then tries exact routes, the redirect to a missing
 * final slash, and prefix routes, in that order. CleanPath and IsCleanPath must agree on what
 * clean means, since the second decides whether the first runs at all. Routes live in a Table that
 * the Router shares with the handlers it gives out.
 */
#include "internal/platform/http/router.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/html_escape.h"

namespace quarn::http {

namespace {

// Only the redirect codes have a text; another status leaves the link in Redirect's body empty.
std::string_view StatusText(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "";
  }
}

std::string WithQuery(std::string path, const Request& r) {
  if (!r.raw_query.empty()) {
    path.push_back('?');
    path += r.raw_query;
  }
  return path;
}

}  // namespace

// Splits at slashes and keeps a stack of segments: empty ones and "." are skipped, ".." removes
// the last one and does nothing at the root. "/a//b/../c/" becomes "/a/c/", and "/../x" becomes
// "/x".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto seg : segments) {
    out.push_back('/');
    out.append(seg);
  }
  // Also catches an empty input, on which the call to back() below would be undefined.
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

// Answers without building a string. An empty segment is allowed only at the end, where it stands
// for a final slash: "/a/" passes and "/a//b" does not.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Each segment after a "/", up to the next "/" or the end.
  for (std::size_t i = 1; i <= path.size();) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = path.substr(i, slash - i);
    const bool last = slash == path.size();
    if ((seg.empty() && !last) || seg == "." || seg == "..") return false;
    i = slash + 1;
  }
  return true;
}

// Headers are set before writeHeader sends the status on its way. GET gets a short page with a
// link, HEAD only that page's content type, and other methods neither.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (get) {
    std::string body = "<a href=\"";
    AppendHTMLEscaped(body, location);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    w.write(body);
  }
}

struct Router::Table {
  std::unordered_map<std::string, Handler> exact;
  // Prefix routes, longest first, so the most specific one wins.
  std::vector<std::pair<std::string, Handler>> prefixes;
};

Router::Router() : table_(std::make_shared<Table>()) {}

// A pattern ending in "/" matches everything below it, any other only itself. Registering a
// pattern again replaces its handler.
void Router::handle(std::string pattern, Handler handler) {
  if (pattern.empty() || pattern.back() != '/') {
    table_->exact[std::move(pattern)] = std::move(handler);
    return;
  }
  auto& p = table_->prefixes;
  auto it = std::find_if(p.begin(), p.end(), [&](const auto& e) { return e.first == pattern; });
  if (it != p.end()) {
    it->second = std::move(handler);
    return;
  }
  p.emplace_back(std::move(pattern), std::move(handler));
  // Keeps the order that the lookup relies on: "/a/b/" moves ahead of "/a/" even when added later.
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

namespace {

// Picks the route and hands its handler's awaitable straight back, so a
// routed request costs no frame of the router's own. The route handlers
// live in the table, which the router's handler keeps alive; the server
// keeps that handler for as long as requests run.
boost::asio::awaitable<void> ServeTable(const Router::Table& t, ResponseWriter& w, Request& r) {
  // Matching uses the escaped form, so "%2F" inside a segment does not act as a separator, and
  // patterns have to be written escaped too.
  const std::string& escaped = r.raw_path.empty() ? r.path : r.raw_path;
  if (escaped.empty() || escaped[0] != '/') {
    w.header().set("Connection", "close");
    PlainError(w, 400, "400 Bad Request");
    return Answered();
  }
  // A path that is already clean, the usual case, leaves this string empty and skips the redirect
  // without building a copy.
  if (auto clean = IsCleanPath(escaped) ? std::string() : CleanPath(escaped); !clean.empty() && clean != escaped) {
    Redirect(w, r, WithQuery(std::move(clean), r), 301);
    return Answered();
  }
  if (auto it = t.exact.find(escaped); it != t.exact.end()) return it->second(w, r);
  // "/static" when only "/static/" is routed: send the client to the prefix.
  for (const auto& [prefix, h] : t.prefixes) {
    // "/static" has 7 characters and "/static/" has 8, with the first 7 equal. This runs after the
    // exact routes, so a route for "/static" itself wins, and before the prefix match, where a "/"
    // route would otherwise take the request.
    if (prefix.size() == escaped.size() + 1 && prefix.compare(0, escaped.size(), escaped) == 0) {
      Redirect(w, r, WithQuery(prefix, r), 301);
      return Answered();
    }
  }
  for (const auto& [prefix, h] : t.prefixes)
    if (escaped.compare(0, prefix.size(), prefix) == 0) return h(w, r);
  PlainError(w, 404, "404 page not found");
  return Answered();
}

}  // namespace

// The handler holds a share of the table, so it may outlive the Router. It is the same table, not
// a copy: routes added later show up in it, so registration has to be finished before requests run
// on other threads.
Handler Router::handler() const {
  std::shared_ptr<const Table> table = table_;
  return [table](ResponseWriter& w, Request& r) { return ServeTable(*table, w, r); };
}

// Takes no share of the table, so the Router must live until the returned awaitable has completed.
boost::asio::awaitable<void> Router::serve(ResponseWriter& w, Request& r) const { return ServeTable(*table_, w, r); }

}  // namespace quarn::http
