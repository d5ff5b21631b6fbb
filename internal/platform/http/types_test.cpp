#include "internal/platform/http/types.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/http/wire.h"

namespace quarn::http {
namespace {

using V = std::vector<Header::Entry>;

V Fields(const Header& h) {
  auto f = h.entries();
  return V(f.begin(), f.end());
}

// The bytes the server writes for an answer carrying `h`, without the Date
// line the framing adds when `h` has none: two framings may fall in
// different seconds.
std::string Framed(const Header& h) {
  ResponseWriter w;
  w.header() = h;
  w.write("body");
  std::string head;
  auto f = wire::FrameResponse(w, "GET", 11, false, head);
  std::string framed = head + std::string(f.body) + std::string(f.tail);
  if (auto at = framed.find("\r\nDate: "); at != std::string::npos && !h.has("Date")) {
    framed.erase(at, framed.find("\r\n", at + 2) - at);
  }
  return framed;
}

// A prepared block must behave exactly as its fields set one by one: the
// same entries in the same order, the same lookups and the same bytes on
// the wire, whatever is added, set or deleted before and after it.
TEST(Header, PreparedBlockActsAsItsFieldsSetOneByOne) {
  const V block_fields{{"X-One", "1"}, {"X-Two", "two"}, {"X-Three", "three; long enough to leave the short string"}};
  auto block = std::make_shared<const PreparedFields>(block_fields);
  ASSERT_FALSE(block->framed().empty());

  // Names of the block in other letter cases, names of the list, and a
  // framing header, so every kind of clash comes up.
  const std::vector<std::string> names{"X-One", "x-two", "X-THREE", "A", "b", "Content-Type", "Connection"};
  const std::vector<std::string> values{"1", "two", "v", "close", "a longer value that needs room of its own"};
  std::mt19937 rng(20261221);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };

  int kept_prepared = 0;
  for (int round = 0; round < 3000; ++round) {
    Header got, want;
    const int steps = 1 + static_cast<int>(rng() % 8);
    for (int step = 0; step < steps; ++step) {
      const std::string n = pick(names), v = pick(values);
      switch (rng() % 6) {
        case 0:
          got.add(n, v);
          want.add(n, v);
          break;
        case 1:
          got.set(n, v);
          want.set(n, v);
          break;
        case 2:
          got.del(n);
          want.del(n);
          break;
        case 3:
        case 4:
          got.setPrepared(block);
          for (const auto& [k, val] : block_fields) want.set(k, val);
          break;
        case 5:
          if (rng() % 4 == 0) {
            got.clear();
            want.clear();
          } else {
            Header copy = got;
            got = std::move(copy);
          }
          break;
      }
      ASSERT_EQ(Fields(got), Fields(want)) << "round " << round << " step " << step;
      for (const auto& name : names) {
        ASSERT_EQ(got.get(name), want.get(name)) << name;
        ASSERT_EQ(got.values(name), want.values(name)) << name;
        ASSERT_EQ(got.has(name), want.has(name)) << name;
      }
      ASSERT_EQ(got.empty(), want.empty());
    }
    ASSERT_EQ(Framed(got), Framed(want)) << "round " << round;
    if (got.prepared()) ++kept_prepared;
  }
  // The runs took the prepared path often, not only the fallbacks.
  EXPECT_GT(kept_prepared, 300);
}

TEST(Header, PreparedBlockStaysSharedWhenSetToTheValueItHas) {
  auto block = std::make_shared<const PreparedFields>(V{{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"}});
  Header h;
  h.add("Vary", "Origin");
  h.setPrepared(block);
  h.set("x-content-type-options", "nosniff");
  EXPECT_EQ(h.prepared(), block.get());
  h.set("X-Frame-Options", "SAMEORIGIN");
  EXPECT_EQ(h.prepared(), nullptr);
  EXPECT_EQ(Fields(h), (V{{"Vary", "Origin"}, {"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"}}));
  // Reverse walks see the same order backwards.
  h.setPrepared(std::make_shared<const PreparedFields>(V{{"P", "1"}, {"Q", "2"}}));
  h.add("Z", "9");
  auto f = h.entries();
  V backwards(f.rbegin(), f.rend());
  EXPECT_EQ(backwards, (V{{"Z", "9"}, {"Q", "2"}, {"P", "1"}, {"X-Frame-Options", "SAMEORIGIN"},
                          {"X-Content-Type-Options", "nosniff"}, {"Vary", "Origin"}}));
}

// Fields the framer must look at itself are framed one by one, so a block
// holding one is written as if its fields were ordinary entries.
TEST(Header, PreparedBlockWithFieldsTheServerFramesItself) {
  const V cases[] = {
      {{"X-A", "1"}, {"Connection", "close"}},
      {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"X-A", "1"}},
      {{"Content-Length", "99"}},
      {{"Transfer-Encoding", "chunked"}, {"X-A", "1"}},
      {{"Bad Name", "1"}, {"X-A", "1"}},
      {{"X-A", "line\r\nX-Injected: 1"}, {"X-B", std::string(40, 'x') + '\0' + "tail"}},
      {{"X-A", "1"}, {"x-a", "2"}},
  };
  for (const auto& fields : cases) {
    auto block = std::make_shared<const PreparedFields>(fields);
    Header got, want;
    got.add("Content-Type", "text/plain");
    want.add("Content-Type", "text/plain");
    got.setPrepared(block);
    for (const auto& [k, v] : fields) want.set(k, v);
    SCOPED_TRACE(fields.front().first);
    EXPECT_EQ(Fields(got), Fields(want));
    EXPECT_EQ(Framed(got), Framed(want));
  }
}

}  // namespace
}  // namespace quarn::http
