/*
 * Judges an image by its declared type and by its first bytes, with plain functions that keep no
 * state. MediaType has to run before IsAcceptedImageType, which knows only lower-case names and
 * refuses capitals.
 */
#include "internal/proxy/image_types.h"

namespace quarn::proxy {
namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == '_';
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  // Without a ';' find returns npos and the whole value is kept.
  contentType = contentType.substr(0, contentType.find(';'));
  std::string out;
  for (char c : contentType) {
    if (c == ' ' || c == '\t') continue;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool IsAcceptedImageType(std::string_view mediaType) {
  if (!mediaType.starts_with("image/")) return false;
  const std::string_view subtype = mediaType.substr(6);
  // Matches "svg" anywhere in the subtype, so "svg+xml" is caught too.
  if (subtype.empty() || subtype.find("svg") != std::string_view::npos) return false;
  for (char c : subtype)
    if (!isTokenChar(c)) return false;
  return true;
}

std::optional<std::string_view> SniffRasterType(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // The explicit length is needed: the literal begins with a zero byte and would otherwise become
  // an empty prefix that matches everything.
  if (b.starts_with(std::string_view("\x00\x00\x01\x00", 4)) || b.starts_with(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

bool LooksLikeMarkup(std::string_view bytes) {
  // A UTF-8 byte order mark may come first.
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  for (char c : bytes) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') continue;
    return c == '<';
  }
  return false;
}

}  // namespace quarn::proxy
