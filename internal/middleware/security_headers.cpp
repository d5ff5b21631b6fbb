#include "internal/middleware/security_headers.h"

#include <memory>
#include <utility>

namespace quarn::middleware {
namespace {

struct Texts {
  std::string frameOptions;
  std::string referrerPolicy;
  std::string csp;
  std::string hsts;  // empty: header left out
};

}  // namespace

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
  auto t = std::make_shared<Texts>();
  t->frameOptions = cfg.FrameOptions.empty() ? "DENY" : cfg.FrameOptions;
  t->referrerPolicy = cfg.ReferrerPolicy.empty() ? "no-referrer" : cfg.ReferrerPolicy;
  t->csp = !cfg.CSP.empty() ? cfg.CSP
                            : defaultCSP(cfg.ScriptCDN.empty() ? kDefaultScriptCDN : cfg.ScriptCDN,
                                         cfg.ImgSrc.empty() ? kDefaultImgSrc : cfg.ImgSrc);
  std::int64_t age = cfg.HSTSMaxAge == 0 ? 31536000 : cfg.HSTSMaxAge;
  if (age > 0) {
    t->hsts = "max-age=" + std::to_string(age);
    if (cfg.HSTSPreloadDomains) t->hsts += "; includeSubDomains; preload";
  }
  std::shared_ptr<const Texts> texts = std::move(t);

  return [texts](http::Handler next) -> http::Handler {
    return [texts, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> boost::asio::awaitable<void> {
      auto& h = w.header();
      h.set("X-Content-Type-Options", "nosniff");
      h.set("X-Frame-Options", texts->frameOptions);
      h.set("Referrer-Policy", texts->referrerPolicy);
      h.set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
      h.set("Content-Security-Policy", texts->csp);
      if (!texts->hsts.empty()) h.set("Strict-Transport-Security", texts->hsts);
      return next(w, r);
    };
  };
}

}  // namespace quarn::middleware
