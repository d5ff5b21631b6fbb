/*
 * Turns the configuration into one finished block of header fields while the layer is being built.
 * For each request the wrapped handler only installs that block and passes control on, so changing
 * the config afterwards has no effect.
 */
#include "internal/middleware/security_headers.h"

#include <memory>
#include <utility>
#include <vector>

namespace quarn::middleware {

// Both arguments go in verbatim, so neither may contain a semicolon, which would begin another
// directive.
std::string defaultCSP(std::string_view scriptCDN, std::string_view imgSrc) {
  std::string csp = "default-src 'self'; script-src 'self' 'unsafe-inline' ";
  csp += scriptCDN;
  csp += "; style-src 'self' 'unsafe-inline'; img-src ";
  csp += imgSrc;
  csp +=
      "; connect-src 'self'"
      "; font-src 'self'"
      "; frame-ancestors 'none'"
      "; base-uri 'self'"
      "; form-action 'self'";
  return csp;
}

http::Middleware SecurityHeaders(const SecurityHeadersConfig& cfg) {
  const std::string frameOptions = cfg.FrameOptions.empty() ? "DENY" : cfg.FrameOptions;
  const std::string referrerPolicy = cfg.ReferrerPolicy.empty() ? "no-referrer" : cfg.ReferrerPolicy;
  // A configured policy replaces the default whole; ScriptCDN and ImgSrc then count for nothing.
  const std::string csp = !cfg.CSP.empty() ? cfg.CSP
                                           : defaultCSP(cfg.ScriptCDN.empty() ? kDefaultScriptCDN : cfg.ScriptCDN,
                                                        cfg.ImgSrc.empty() ? kDefaultImgSrc : cfg.ImgSrc);
  std::vector<http::Header::Entry> fields;
  fields.reserve(6);
  fields.emplace_back("X-Content-Type-Options", "nosniff");
  fields.emplace_back("X-Frame-Options", frameOptions);
  fields.emplace_back("Referrer-Policy", referrerPolicy);
  fields.emplace_back("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  fields.emplace_back("Content-Security-Policy", csp);
  // Zero becomes 365 days, while -1 stays as it is and fails the test below.
  std::int64_t age = cfg.HSTSMaxAge == 0 ? 31536000 : cfg.HSTSMaxAge;
  if (age > 0) {
    std::string hsts = "max-age=" + std::to_string(age);
    if (cfg.HSTSPreloadDomains) hsts += "; includeSubDomains; preload";
    fields.emplace_back("Strict-Transport-Security", std::move(hsts));
  }
  // Every answer gets the same block, framed once here.
  auto block = std::make_shared<const http::PreparedFields>(fields);

  // Every handler shares ownership of the constant block, so requests read it without copying or
  // locking.
  return [block](http::Handler next) -> http::Handler {
    return [block, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      // This must come before next runs, or the block would override what the handler sets.
      w.header().setPrepared(block);
      return next(w, r);
    };
  };
}

}  // namespace quarn::middleware
