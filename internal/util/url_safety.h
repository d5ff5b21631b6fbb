// Rules that decide whether a piece of URL text may be used: configured
// addresses that the service publishes or calls, and result links placed
// in pages. None keeps state. IsPrivateIP and ValidatePublicURL ask the
// system resolver and are meant for start-up only.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/url/url.h"

namespace quarn::util {

// Parses `raw` and accepts it when its scheme is http or https (any case).
// Errors: the parser's own error, unwrapped, or "URL must use http or
// https, got " and the scheme in double quotes. Hosts are not checked.
[[nodiscard]] Result<url::URL> SafeURLScheme(std::string_view raw);

// Accepts an http(s) URL whose host resolves only to public addresses.
// Errors: "invalid URL: " and the parser's error; "URL must use http or
// https, got " and the quoted scheme; "URL must have a host"; "URL points to
// a private or reserved address: " and the host with its port.
[[nodiscard]] Result<void> ValidatePublicURL(std::string_view raw);

// True when `host` (a host with or without port, "[v6]:port" form too)
// resolves to any private or reserved address, or does not resolve at all.
// An IP literal resolves to itself without a query.
[[nodiscard]] bool IsPrivateIP(std::string_view host);

// Returns `raw` unchanged when it is a relative reference or an http(s)
// URL, else the empty text. Never returns a modified URL.
[[nodiscard]] std::string SanitizeResultURL(std::string_view raw);

}  // namespace quarn::util
