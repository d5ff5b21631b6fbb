// Which answers of outside hosts may be shown as images on this service's
// pages: raster images only, never SVG (which can carry script) or
// anything a browser could take for a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::proxy {

// The media type of a Content-Type value, lower-cased, without parameters
// and blanks.
[[nodiscard]] std::string MediaType(std::string_view contentType);

// True for "image/..." other than SVG, with a subtype of token characters.
[[nodiscard]] bool IsAcceptedImageType(std::string_view mediaType);

// The raster format that the first bytes announce: "image/png",
// "image/x-icon", "image/gif", "image/jpeg" or "image/webp"; nothing for
// anything else.
[[nodiscard]] std::optional<std::string_view> SniffRasterType(std::string_view bytes);

// True when the bytes begin, after blanks, with '<': markup (SVG, HTML,
// XML) rather than a picture.
[[nodiscard]] bool LooksLikeMarkup(std::string_view bytes);

}  // namespace quarn::proxy
