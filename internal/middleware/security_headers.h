// The security-header layer: a fixed set of browser security headers on
// every response of the wrapped handler, the same for every request. All
// header text is finished at construction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/http/types.h"

namespace quarn::middleware {

// The script CDN origin of the default content security policy.
inline constexpr std::string_view kDefaultScriptCDN = "https://unpkg.com";

struct SecurityHeadersConfig {
  std::string FrameOptions;         // X-Frame-Options; "DENY" when empty
  std::int64_t HSTSMaxAge = 0;      // seconds; 31536000 when 0; negative leaves the header out
  bool HSTSPreloadDomains = false;  // adds "; includeSubDomains; preload"
  std::string ReferrerPolicy;       // Referrer-Policy; "no-referrer" when empty
  std::string CSP;                  // Content-Security-Policy; defaultCSP(ScriptCDN) when empty
  std::string ScriptCDN;  // https origin allowed for scripts by the default policy; kDefaultScriptCDN when empty
  std::string ImgSrc;     // sources of the default policy's img-src; kDefaultImgSrc when empty
};

// Where the default policy lets pages load images from: this origin, any
// https origin (favicons and thumbnails of outside hosts) and data: URLs.
inline constexpr std::string_view kDefaultImgSrc = "'self' https: data:";

// The default content security policy, nine directives joined by "; ",
// with `scriptCDN` as the one outside origin scripts may come from and
// `imgSrc` as the sources of images.
[[nodiscard]] std::string defaultCSP(std::string_view scriptCDN = kDefaultScriptCDN,
                                     std::string_view imgSrc = kDefaultImgSrc);

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy,
// Permissions-Policy, Content-Security-Policy and (when its age is
// positive) Strict-Transport-Security, in that order, replacing earlier
// values, before the wrapped handler runs.
[[nodiscard]] http::Middleware SecurityHeaders(const SecurityHeadersConfig& cfg);

}  // namespace quarn::middleware
