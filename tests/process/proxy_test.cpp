// The favicon and image proxies of the real binary, against fakes on
// loopback: what they serve, what they refuse, and that a refused address
// never sees a request. Every fake is on loopback, which the image proxy
// refuses like any inside address; the cases that need an accepted fetch
// run a second process with the test-only setting
// [privacy] proxy_allow_loopback, which still refuses every other inside
// address (0.0.0.0 and private networks included).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/json/reader.h"
#include "internal/platform/url/values.h"
#include "internal/proxy/url_signer.h"
#include "tests/process/quarn_with_fake.h"

namespace quarn {
namespace {

using namespace testsupport;

// Drives a running quarn over HTTP and judges it from both ends: by the answer it gives and by
// what the FakeServer recorded. Each test registers routes on the fake, starts a Quarn whose
// outside addresses are that fake, and sends requests with get(). Where it matters whether a fetch
// took place, it then reads requestsFor(). The fake comes first because the Quarn is built from
// it. kSecret goes both into the process's configuration and into signedTarget(), so the two must
// stay the same for an address signed here to be accepted there.
constexpr const char* kSecret = "test secret";

// The eight signature bytes come first and 'p' fills the rest, so size 64 gives 8 + 56 bytes. A
// size below 8 would cut the signature itself.
std::string png(std::size_t size = 64) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b.resize(size, 'p');
  return b;
}

FakeResponse image(std::string body, std::string type) {
  FakeResponse r = FakeResponse::Text(200, std::move(body), std::move(type));
  return r;
}

std::string signedTarget(const std::string& url) { return proxy::URLSigner(kSecret).ProxiedURL(url); }

// The favicon service's answer for each asked host name.
FakeResponse faviconService(const RecordedRequest& req, const FakeServer& self) {
  const std::string domain = url::ParseQuery(req.query).values.get("domain");
  if (domain == "ok.example") return image(png(), "image/png");
  if (domain == "svg.example") return image("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml");
  // Declared as PNG but holding markup, so only a look at the bytes can tell it from a real icon.
  if (domain == "disguised.example") return image("<svg onload=\"alert(1)\"/>", "image/png");
  // 70 << 10 is 71680 bytes with a right signature and type, which leaves the size as the reason
  // to refuse it.
  if (domain == "big.example") return image(png(70 << 10), "image/png");
  if (domain == "html.example") return image("<html></html>", "text/html");
  if (domain == "redirect.example") return FakeResponse::Redirect(self.url("/inside/icon.png"));
  return FakeResponse::Text(404, "unknown");
}

TEST(FaviconProxy, ServesRasterIconsByHostNameAndRefusesTheRest) {
  FakeServer fake;
  fake.route("/s2/favicons", [&fake](const RecordedRequest& req) { return faviconService(req, fake); });
  fake.route("/inside/icon.png", image(png(), "image/png"));
  Quarn q(fake, testsupport::QuarnOptions().withSecret(kSecret));

  auto ok = q.get("/favicon/ok.example");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Header(ok, "Content-Type"), "image/png");
  EXPECT_EQ(Header(ok, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(ok.body, png());
  auto asked = fake.requestsFor("/s2/favicons");
  // Ends the test if the count is wrong, since the next line indexes the first entry.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "domain=ok.example&sz=32");
  // Kept: asked again, the service is not.
  EXPECT_EQ(q.get("/favicon/ok.example").body, png());
  EXPECT_EQ(fake.requestsFor("/s2/favicons").size(), 1u);

  // The service answers these six hosts in different ways, from a wrong type to a 404 of its own,
  // and the client has to see the same plain-text 404 for each.
  for (const char* host :
       {"svg.example", "disguised.example", "big.example", "html.example", "redirect.example", "missing.example"}) {
    auto r = q.get(std::string("/favicon/") + host);
    EXPECT_EQ(r.status, 404) << host;
    EXPECT_THAT(Header(r, "Content-Type"), HasSubstr("text/plain")) << host;
  }
  EXPECT_TRUE(fake.requestsFor("/inside/icon.png").empty()) << "a redirect to loopback must not be followed";

  // Texts that are no host name never reach the service.
  const std::size_t before = fake.requestsFor("/s2/favicons").size();
  // In turn: no name, capitals, an empty label, an escaped slash, a port, an escaped space and a
  // further path segment. Earlier lookups have already been counted, so the check after the loop
  // is for an unchanged number, not for zero.
  for (const char* bad : {"/favicon/", "/favicon/OK.example", "/favicon/a..b", "/favicon/a%2Fb",
                          "/favicon/a.example:8080", "/favicon/a%20b", "/favicon/ok.example/x"})
    EXPECT_EQ(q.get(bad).status, 404) << bad;
  EXPECT_EQ(fake.requestsFor("/s2/favicons").size(), before);
}

TEST(ImageProxy, RefusesUnsignedAndInsideAddressesWithoutFetching) {
  FakeServer fake;
  fake.route("/a.png", image(png(), "image/png"));
  Quarn q(fake, testsupport::QuarnOptions().withToml("[privacy]\nproxy_images = true\n").withSecret(kSecret));

  const std::string target = fake.url("/a.png");
  // Four ways to lack a right signature: no h, an h of 64 zeros, one made with another key, and no
  // parameters at all. Each gives 403.
  EXPECT_EQ(q.get("/image_proxy?url=" + url::QueryEscape(target)).status, 403);
  EXPECT_EQ(q.get("/image_proxy?url=" + url::QueryEscape(target) + "&h=" + std::string(64, '0')).status, 403);
  EXPECT_EQ(q.get(proxy::URLSigner("another key").ProxiedURL(target)).status, 403);
  EXPECT_EQ(q.get("/image_proxy").status, 403);

  // Rightly signed, so the 400 comes from the scheme and not from the signature.
  EXPECT_EQ(q.get(signedTarget("ftp://files.example/a.png")).status, 400);
  EXPECT_EQ(q.get(signedTarget("data:image/png;base64,AAAA")).status, 400);
  const std::string port = std::to_string(fake.port());
  // Loopback and unspecified addresses in several spellings, then private and link-local ones, all
  // rightly signed. The first five carry the fake's port, so a fetch would show up in its record.
  // The body is compared too, because a bad signature also gives 403.
  for (const std::string& inside : std::vector<std::string>{
           target, "http://localhost:" + port + "/a.png", "http://0.0.0.0:" + port + "/a.png",
           "http://[::]:" + port + "/a.png", "http://[::ffff:127.0.0.1]:" + port + "/a.png", "http://10.0.0.1/a.png",
           "http://169.254.169.254/latest/meta-data", "http://[fe80::1]/a.png"}) {
    auto r = q.get(signedTarget(inside));
    EXPECT_EQ(r.status, 403) << inside;
    EXPECT_EQ(r.body, "image address is not public\n") << inside;
  }
  EXPECT_TRUE(fake.requestsFor("/a.png").empty());
}

TEST(ImageProxy, PassesImagesOnAndRefusesWhatIsNoPicture) {
  FakeServer fake;
  fake.route("/a.png", image(png(), "image/png"));
  // Capitals and a parameter in the type: the client must still get plain image/jpeg, as checked
  // below.
  fake.route("/pic.jpg", image("\xff\xd8\xff\xe0jpeg", "IMAGE/JPEG; charset=binary"));
  fake.route("/vector.svg", image("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"));
  fake.route("/markup.png", image("<html><script>alert(1)</script></html>", "image/png"));
  fake.route("/page.html", image("<html></html>", "text/html"));
  FakeResponse huge;
  huge.header.set("Content-Type", "image/png");
  // 6u << 20 is 6291456 bytes, or 6 MiB; the table of refusals expects a 502 for it.
  huge.generated_body_size = 6u << 20;
  fake.route("/huge.png", huge);
  fake.route("/gone.png", FakeResponse::Text(404, "gone"));
  const std::string port = std::to_string(fake.port());
  // Carries the fake's port, so following it would be recorded as one more fetch of /a.png.
  fake.route("/to-zero", FakeResponse::Redirect("http://0.0.0.0:" + port + "/a.png"));
  fake.route("/to-private", FakeResponse::Redirect("http://10.0.0.1/a.png"));
  // A relative target leads back to the fake, which the loopback setting allows, so this redirect
  // is followed and ends in a 200.
  fake.route("/to-self", FakeResponse::Redirect("/a.png"));
  Quarn q(fake, testsupport::QuarnOptions()
                    .withToml("[privacy]\nproxy_images = true\nproxy_allow_loopback = true\n")
                    .withSecret(kSecret));

  auto ok = q.get(signedTarget(fake.url("/a.png")));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Header(ok, "Content-Type"), "image/png");
  EXPECT_EQ(Header(ok, "Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Header(ok, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.body, png());
  auto jpeg = q.get(signedTarget(fake.url("/pic.jpg")));
  EXPECT_EQ(jpeg.status, 200);
  EXPECT_EQ(Header(jpeg, "Content-Type"), "image/jpeg");
  EXPECT_EQ(q.get(signedTarget(fake.url("/to-self"))).status, 200);

  // 502 stands for an answer that cannot be passed on as a picture, 403 for a redirect to a
  // refused address.
  const std::pair<const char*, int> refusals[] = {
      {"/vector.svg", 502}, {"/markup.png", 502}, {"/page.html", 502},  {"/huge.png", 502},
      {"/gone.png", 502},   {"/to-zero", 403},    {"/to-private", 403},
  };
  // By now /a.png has been fetched directly and through /to-self, so the check after the loop
  // compares with this number instead of zero.
  const std::size_t fetchedBefore = fake.requestsFor("/a.png").size();
  for (const auto& [path, status] : refusals) {
    auto r = q.get(signedTarget(fake.url(path)));
    EXPECT_EQ(r.status, status) << path;
    EXPECT_THAT(Header(r, "Content-Type"), HasSubstr("text/plain")) << path;
  }
  EXPECT_EQ(fake.requestsFor("/a.png").size(), fetchedBefore) << "a redirect to 0.0.0.0 must not be followed";
}

TEST(ImageProxy, PagesUseItWhileTheDataAnswersKeepTheOriginalAddresses) {
  FakeServer fake;
  // The & in the query matters: the page, the JSON answer and the signed target each have to
  // escape it in their own way.
  const std::string thumb = "https://img.example/t.jpg?size=small&v=2";
  // fmt turns {{ and }} into single braces; the one {} takes the thumbnail address.
  fake.route("/search", FakeResponse::Json(fmt::format(
                            R"({{"query":"q","number_of_results":1,"results":[{{"url":"https://v.example/w",)"
                            R"("title":"Clip","content":"c","engine":"youtube","template":"videos.html",)"
                            R"("thumbnail":"{}"}},{{"url":"https://site.example/a","title":"A","content":"c",)"
                            R"("engine":"bing"}}]}})",
                            thumb)));
  Quarn q(fake, testsupport::QuarnOptions().withToml("[privacy]\nproxy_images = true\n").withSecret(kSecret));

  auto page = q.get("/search?q=q&format=html");
  ASSERT_EQ(page.status, 200);
  // An HTML attribute writes & as &amp;, so the expected text does the same. Only the first & is
  // replaced: the check counts on the signed target holding a single raw one, with the thumbnail's
  // own & already percent-encoded inside the url parameter.
  EXPECT_THAT(page.body, HasSubstr("src=\"" + signedTarget(thumb).replace(signedTarget(thumb).find('&'), 1, "&amp;")));
  EXPECT_THAT(page.body, HasSubstr("src=\"/favicon/site.example\""));
  EXPECT_THAT(page.body, Not(HasSubstr("src=\"https://")));
  // The closing semicolon is part of the check: it shuts out a further source such as https: after
  // data:.
  EXPECT_THAT(Header(page, "Content-Security-Policy"), HasSubstr("img-src 'self' data:;"));

  auto json = q.get("/search?q=q&format=json");
  EXPECT_THAT(json.body, HasSubstr(R"("thumbnail":"https://img.example/t.jpg?size=small\u0026v=2")"));
  EXPECT_THAT(q.get("/search?q=q&format=rss").body, Not(HasSubstr("image_proxy")));
  EXPECT_THAT(q.get("/search?q=q&format=csv").body, Not(HasSubstr("image_proxy")));
}

TEST(ImageProxy, OffByDefault) {
  FakeServer fake;
  fake.route("/search", FakeResponse::Json(R"({"query":"q","results":[{"url":"https://v.example/w","title":"Clip",)"
                                           R"("engine":"youtube","template":"videos.html",)"
                                           R"("thumbnail":"https://img.example/t.jpg"}]})"));
  Quarn q(fake, testsupport::QuarnOptions().withSecret(kSecret));
  auto page = q.get("/search?q=q&format=html");
  EXPECT_THAT(page.body, HasSubstr("src=\"https://img.example/t.jpg\""));
  // The page now loads the picture straight from its own host, so the policy has to let https:
  // images in.
  EXPECT_THAT(Header(page, "Content-Security-Policy"), HasSubstr("img-src 'self' https: data:;"));
  // Even a right signature gets 404 here, unlike the 403 for a wrong one while the proxy is on.
  EXPECT_EQ(q.get(signedTarget("https://img.example/t.jpg")).status, 404);
}

}  // namespace
}  // namespace quarn
