/*
 * Checks signatures against a known HMAC-SHA256 result, then that a changed address, signature or
 * key is refused, and that signers given no key do not agree with each other.
 */
#include "internal/proxy/url_signer.h"

#include <gtest/gtest.h>

namespace quarn::proxy {
namespace {

TEST(URLSigner, SignsWithTheKeyAndChecksExactly) {
  // RFC 4231 test case 2.
  URLSigner rfc("Jefe");
  EXPECT_EQ(rfc.Sign("what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  URLSigner signer("secret");
  const std::string url = "https://img.example/a.png?x=1&y=2";
  const std::string h = signer.Sign(url);
  EXPECT_TRUE(signer.Valid(url, h));
  EXPECT_FALSE(signer.Valid(url + "#", h));
  EXPECT_FALSE(signer.Valid(url, ""));
  // 63 digits fail the length check before any bytes are compared.
  EXPECT_FALSE(signer.Valid(url, h.substr(1)));
  // The digits are compared as text, so the same digest in capitals does not match.
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(signer.Valid(url, upper));
  EXPECT_FALSE(URLSigner("other").Valid(url, h));

  EXPECT_EQ(signer.ProxiedURL(url), "/image_proxy?url=https%3A%2F%2Fimg.example%2Fa.png%3Fx%3D1%26y%3D2&h=" + h);
}

TEST(URLSigner, EmptyKeyIsRandomPerSigner) {
  URLSigner a(""), b("");
  // 32 digest bytes give two digits each.
  EXPECT_EQ(a.Sign("u").size(), 64u);
  EXPECT_NE(a.Sign("u"), b.Sign("u"));
  EXPECT_NE(a.Sign("u"), URLSigner("").Sign("u"));
  EXPECT_TRUE(a.Valid("u", a.Sign("u")));
}

}  // namespace
}  // namespace quarn::proxy
