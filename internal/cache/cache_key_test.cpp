#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/cache/digest.h"

namespace quarn::cache {
namespace {

using contracts::SearchRequest;

SearchRequest fullRequest() {
  SearchRequest r;
  r.Format = "json";
  r.Query = " Rust  Lang";
  r.Pageno = 2;
  r.Safesearch = 1;
  r.Language = "en-US";
  r.TimeRange = "week";
  r.Engines = {"google", "bing"};
  r.Categories = {"general", "it"};
  return r;
}

// The expected keys are SHA-256 prefixes of the canonical texts written out
// in the comments, computed outside this code.
TEST(CacheKey, MatchesTheCanonicalText) {
  // "q= Rust  Lang|format=json|pageno=2|safesearch=1|lang=en-US|tr=week|e=google|e=bing|c=general|c=it|"
  EXPECT_EQ(Cache::Key(fullRequest()), "c5f19bdb6742976f741d9a3ab2032638");

  // "q=a|format=html|pageno=1|safesearch=0|lang=auto|c=general|"
  SearchRequest plain;
  plain.Format = "html";
  plain.Query = "a";
  plain.Categories = {"general"};
  EXPECT_EQ(Cache::Key(plain), "9a8a4a31857196fb9e151fff4a29823e");

  // The token enters as "t=" + the first 16 hex digits of its SHA-256:
  // "...|c=general|c=it|t=930bbdc51b6aed5c|"
  auto withToken = fullRequest();
  withToken.AccessToken = "secret-token";
  EXPECT_EQ(Cache::Key(withToken), "48c0867e02e2e2b9accdef88909af0ea");
}

TEST(CacheKey, WhatSplitsAndWhatSharesAnEntry) {
  const std::string base = Cache::Key(fullRequest());
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  struct Case {
    const char* name;
    void (*change)(SearchRequest&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"engines in another order",
       [](SearchRequest& r) {
         r.Engines = {"bing", "google"};
       },
       false},
      {"categories in another order",
       [](SearchRequest& r) {
         r.Categories = {"it", "general"};
       },
       false},
      {"html instead of json", [](SearchRequest& r) { r.Format = "html"; }, false},
      {"query case", [](SearchRequest& r) { r.Query = " rust  lang"; }, false},
      {"query blanks", [](SearchRequest& r) { r.Query = "Rust Lang"; }, false},
      {"no time range", [](SearchRequest& r) { r.TimeRange.reset(); }, false},
      {"another page", [](SearchRequest& r) { r.Pageno = 3; }, false},
      {"a token", [](SearchRequest& r) { r.AccessToken = "t1"; }, false},
      {"time-out limit", [](SearchRequest& r) { r.TimeoutLimit = 2.5; }, true},
      {"engine data", [](SearchRequest& r) { r.EngineData["google"]["x"] = "y"; }, true},
  };
  for (const auto& c : cases) {
    auto r = fullRequest();
    c.change(r);
    EXPECT_EQ(Cache::Key(r) == base, c.same) << c.name;
  }

  // Two tokens give two entries, and neither shows in the key.
  auto a = fullRequest();
  a.AccessToken = "t1";
  auto b = a;
  b.AccessToken = "t2";
  EXPECT_NE(Cache::Key(a), Cache::Key(b));
  auto withTimeout = a;
  withTimeout.TimeoutLimit = 1;
  EXPECT_EQ(Cache::Key(withTimeout), Cache::Key(a));
}

TEST(CacheExpiry, WholeSecondsAsEXElseMilliseconds) {
  using namespace std::chrono;
  struct Case {
    nanoseconds ttl;
    std::string unit, amount;
  };
  const std::vector<Case> cases = {
      {seconds(90), "EX", "90"},
      {minutes(5), "EX", "300"},
      {milliseconds(1500), "PX", "1500"},
      {milliseconds(250), "PX", "250"},
      {microseconds(1000500), "PX", "1000"},
      {microseconds(300), "PX", "1"},
  };
  for (const auto& c : cases) {
    auto [unit, amount] = ExpiryArgs(c.ttl);
    EXPECT_EQ(unit, c.unit) << c.ttl.count();
    EXPECT_EQ(amount, c.amount) << c.ttl.count();
  }
}

// Texts are told apart by their hash: one changed byte anywhere, in the
// lanes or in the tail, or one byte more, gives another hash.
TEST(Hash64, EveryByteAndTheLengthCount) {
  for (std::size_t size : {0u, 3u, 15u, 16u, 31u, 64u, 77u, 130u, 1000u, 2100u}) {
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
    const auto base = Hash64(text);
    EXPECT_EQ(Hash64(std::string(text)), base);
    EXPECT_NE(Hash64(text + '\0'), base) << size;
    for (std::size_t i = 0; i < size; ++i) {
      std::string changed = text;
      changed[i] ^= 1;
      EXPECT_NE(Hash64(changed), base) << size << " at " << i;
    }
  }
}

// The vector form (where the processor has it) and the plain one agree on
// texts of every length around the stripe and block edges; and stripes
// that trade places give another hash.
TEST(Hash64, VectorAndPlainFormsAgree) {
  std::mt19937_64 rng(16);
  std::string text;
  for (std::size_t size = 0; size <= 3 * 1024 + 70; size += size < 200 ? 1 : 61) {
    text.resize(size);
    for (auto& c : text) c = static_cast<char>(rng());
    EXPECT_EQ(Hash64(text), Hash64Portable(text)) << size;
  }
  std::string a(4096, 'x');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i / 64 % 26);
  std::string b = a;
  std::swap_ranges(b.begin(), b.begin() + 64, b.begin() + 128);
  EXPECT_NE(Hash64(a), Hash64(b));
  std::string c = a;
  std::swap_ranges(c.begin(), c.begin() + 64, c.begin() + 2048);
  EXPECT_NE(Hash64(a), Hash64(c));
}

}  // namespace
}  // namespace quarn::cache
