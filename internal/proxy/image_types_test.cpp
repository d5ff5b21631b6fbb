/*
 * Checks the type rules on tables of headers and leading bytes, and the in-memory icon store on
 * its size bound, its eviction order and its expiry.
 */
#include "internal/proxy/image_types.h"

#include <gtest/gtest.h>

#include "internal/proxy/icon_store.h"

namespace quarn::proxy {
namespace {

TEST(ImageTypes, AcceptedMediaTypes) {
  struct Case {
    const char* contentType;
    bool accepted;
  } cases[] = {
      {"image/png", true},
      {"IMAGE/JPEG; charset=binary", true},
      {"image/webp", true},
      {"image/x-icon", true},
      {"image/vnd.microsoft.icon", true},
      {"image/svg+xml", false},
      {"Image/SVG+XML; q=1", false},
      {"image/", false},
      {"text/html", false},
      {"", false},
      {"application/octet-stream", false},
      {"image/png\"><x", false},
  };
  // MediaType runs first, as in ImageProxy::Serve. In the last case the quote and the '<' fail the
  // token check.
  for (const auto& c : cases) EXPECT_EQ(IsAcceptedImageType(MediaType(c.contentType)), c.accepted) << c.contentType;
  EXPECT_EQ(MediaType(" Image/PNG ; x=y"), "image/png");
}

TEST(ImageTypes, RasterFormatsByTheirBytes) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside the literals, where a plain C string would end.
  const std::pair<std::string_view, const char*> cases[] = {
      {"\x89PNG\r\n\x1a\n...."sv, "image/png"},
      {"\x00\x00\x01\x00\x01\x00"sv, "image/x-icon"},
      {"GIF89a...."sv, "image/gif"},
      {"\xff\xd8\xff\xe0"sv, "image/jpeg"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "sv, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVE"sv, ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>"sv, ""},
      {"\x89PN"sv, ""},
      {""sv, ""},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(SniffRasterType(bytes).value_or(""), want);
  EXPECT_TRUE(LooksLikeMarkup("  \n<svg/>"));
  EXPECT_TRUE(LooksLikeMarkup("\xef\xbb\xbf<?xml version='1.0'?>"));
  EXPECT_FALSE(LooksLikeMarkup("\x89PNG"));
  EXPECT_FALSE(LooksLikeMarkup(""));
}

TEST(IconMemory, BoundedLeastRecentlyUsedAndExpiring) {
  IconMemory mem(100, std::chrono::hours(1));
  // Each entry counts 1 + 9 + 30 = 40 bytes (host, media type, image), so two make 80 and a third
  // would exceed 100.
  mem.put("a", {"image/png", std::string(30, 'a')});
  mem.put("b", {"image/png", std::string(30, 'b')});
  ASSERT_TRUE(mem.get("a"));  // a is now the most recent
  // Evicts b, since the get above moved a ahead of it.
  mem.put("c", {"image/png", std::string(30, 'c')});
  EXPECT_TRUE(mem.get("a"));
  EXPECT_FALSE(mem.get("b"));
  EXPECT_TRUE(mem.get("c"));
  EXPECT_LE(mem.bytes(), 100u);
  // 4 + 9 + 200 = 213 bytes exceed the bound alone, so put returns before it evicts anything.
  mem.put("huge", {"image/png", std::string(200, 'h')});
  EXPECT_FALSE(mem.get("huge"));
  EXPECT_TRUE(mem.get("a"));

  // With no lifetime an entry expires at the instant it is stored; the failed get also removes it,
  // which brings the byte count back to 0.
  IconMemory gone(100, std::chrono::nanoseconds(0));
  gone.put("a", {"image/png", "x"});
  EXPECT_FALSE(gone.get("a"));
  EXPECT_EQ(gone.bytes(), 0u);
}

}  // namespace
}  // namespace quarn::proxy
