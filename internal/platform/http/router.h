// Path router. Routes are exact paths ("/search"), prefixes ending in "/"
// ("/static/"), and the root "/" that takes every path nothing else
// matches. Matching uses the path as the client escaped it, so an escaped
// slash never crosses into a prefix route. Before any handler runs, a path
// that is not in clean form is redirected (301) to its cleaned form with
// the query kept, and a prefix route's path without its trailing slash is
// redirected to the prefix. No route restricts the method.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::http {

class Router {
 public:
  Router();

  // Registers `handler` for `pattern`: an exact path, or a prefix when the
  // pattern ends in "/". A later registration of the same pattern wins.
  void handle(std::string pattern, Handler handler);

  // The router as a handler. It shares the route table with this Router,
  // so it stays valid after the Router is gone.
  [[nodiscard]] Handler handler() const;

  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

// Answers with a redirect to `location` (sent as given): the Location
// header, and for GET and HEAD a text/html Content-Type, with a short body
// holding the link for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// The cleaned form of a URL path: starts with "/", no empty, "." or ".."
// segments; a trailing slash is kept (except that "/" stays "/").
[[nodiscard]] std::string CleanPath(std::string_view path);
// True when `path` is its own CleanPath: it starts with "/" and holds no
// empty, "." or ".." segment (a final "/" aside). Cheaper than comparing.
[[nodiscard]] bool IsCleanPath(std::string_view path);

}  // namespace quarn::http
