/*
 * Adds the cross-origin headers to answers for allowed origins and answers OPTIONS requests
 * itself. The header texts are built once from the configuration and then shared, read-only, by
 * all requests. An origin that matches no entry is not refused: its request goes on without these
 * headers.
 */
#include "internal/middleware/cors.h"

#include <memory>
#include <string_view>
#include <utility>


namespace quarn::middleware {
namespace {

struct Texts {
  std::vector<std::string> origins;
  std::string methods;
  std::string headers;
  std::string exposed;  // empty: header left out
  std::string maxAge;
};

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // By position, not by what was written so far: an empty entry still
    // takes its place in the list.
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

http::Middleware CORS(const CORSConfig& cfg) {
  auto t = std::make_shared<Texts>();
  t->origins = cfg.AllowedOrigins;
  t->methods = cfg.AllowedMethods.empty() ? "GET, POST, OPTIONS" : join(cfg.AllowedMethods);
  t->headers = cfg.AllowedHeaders.empty() ? "Content-Type, Authorization, X-Search-Token, X-Brave-Access-Token"
                                          : join(cfg.AllowedHeaders);
  // Has no default: an empty list joins to empty text, and the header is then left out.
  t->exposed = join(cfg.ExposedHeaders);
  t->maxAge = cfg.MaxAge > 0 ? std::to_string(cfg.MaxAge) : "3600";
  std::shared_ptr<const Texts> texts = std::move(t);

  return [texts](http::Handler next) -> http::Handler {
    return [texts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      std::string_view origin = r.header.get("Origin");
      std::string_view allowed;
      bool found = false;
      // The first match wins. "*" is sent back as it stands, while a named entry sends back the
      // request's origin.
      for (const auto& entry : texts->origins) {
        if (entry == "*") {
          allowed = entry;
          found = true;
          break;
        }
        if (entry == origin) {
          allowed = origin;
          found = true;
          break;
        }
      }
      if (found) {
        auto& h = w.header();
        // Set before the next layer runs, so that they are in place when it writes its answer.
        h.set("Access-Control-Allow-Origin", allowed);
        h.set("Access-Control-Allow-Methods", texts->methods);
        h.set("Access-Control-Allow-Headers", texts->headers);
        if (!texts->exposed.empty()) h.set("Access-Control-Expose-Headers", texts->exposed);
        h.set("Access-Control-Max-Age", texts->maxAge);
      }
      // Holds for unmatched origins too: they get 204 without the headers above.
      if (r.method == "OPTIONS") {
        w.writeHeader(204);
        return http::Answered();
      }
      return next(w, r);
    };
  };
}

}  // namespace quarn::middleware
