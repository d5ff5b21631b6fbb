/*
 * Checks the reply reader from both of its entrances, feed and prepare with commit, by cutting the
 * same input into pieces of different sizes and expecting the same replies. The other tests cover
 * cost, with a long line fed byte by byte, and refusal, with one input for each kind of breach. A
 * helper drains the reader after each piece, as a connection would have to.
 */
#include "internal/cache/valkey_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quarn::cache {
namespace {

using Type = Reply::Type;

// Feeds `input` in pieces of `step` bytes and collects every reply.
Result<std::vector<Reply>> readAll(ReplyReader& reader, std::string_view input, size_t step) {
  std::vector<Reply> out;
  for (size_t i = 0; i < input.size(); i += step) {
    if (auto f = reader.feed(input.substr(i, step)); !f) return std::unexpected(f.error());
    // One piece may complete several replies or none, so the reader is drained before more is fed.
    // An error ends the whole run, and the replies collected so far are dropped.
    for (;;) {
      auto r = reader.next();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      out.push_back(std::move(**r));
    }
  }
  return out;
}

TEST(ReplyReader, ReadsEveryKindWhateverTheSplit) {
  // The five bytes of "he\r\no" include a CRLF, which must be taken as text because the length
  // decides where a bulk string ends. The last value nests an array as the final element of
  // another, so one byte string closes both.
  const std::string input = "+OK\r\n-ERR bad\r\n:42\r\n$-1\r\n$5\r\nhe\r\no\r\n$0\r\n\r\n*2\r\n:1\r\n*1\r\n$1\r\nx\r\n";
  Reply nested;
  nested.type = Type::kArray;
  nested.elements.resize(2);
  nested.elements[0] = {Type::kInteger, "", 1, {}};
  nested.elements[1].type = Type::kArray;
  nested.elements[1].elements = {Reply{Type::kString, "x", 0, {}}};
  const std::vector<Reply> want = {
      {Type::kStatus, "OK", 0, {}},
      {Type::kError, "ERR bad", 0, {}},
      {Type::kInteger, "", 42, {}},
      {Type::kNil, "", 0, {}},
      {Type::kString, "he\r\no", 0, {}},
      {Type::kString, "", 0, {}},
      nested,
  };
  // Steps of one byte part each '\r' from its '\n'; the full size delivers all replies in a single
  // feed.
  for (size_t step : {size_t{1}, size_t{3}, input.size()}) {
    ReplyReader reader;
    auto got = readAll(reader, input, step);
    ASSERT_TRUE(got) << "step " << step << ": " << got.error().message();
    EXPECT_EQ(*got, want) << "step " << step;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A connection reads into the spans the reader offers: the rest of a long
// bulk value goes straight into its reply, whatever the reads' sizes, and
// the value keeps room for one more byte.
TEST(ReplyReader, ReadsIntoItsOwnSpans) {
  // The value is far longer than the reader's 16 KiB minimum for a read, so the bulk string's own
  // span matters here.
  const std::string value(100000, 'v');
  const std::string input = "+OK\r\n$" + std::to_string(value.size()) + "\r\n" + value + "\r\n:7\r\n*1\r\n$1\r\nx\r\n";
  for (std::size_t read : {std::size_t{1}, std::size_t{7}, std::size_t{5000}, input.size()}) {
    ReplyReader reader;
    std::vector<Reply> got;
    std::size_t at = 0;
    while (at < input.size()) {
      std::size_t left = std::min(read, input.size() - at), n = 0;
      // Imitates a scatter read: the first span is filled before the second gets anything, which
      // is the order commit assumes. Once `left` is used up, the remaining span receives zero
      // bytes.
      for (auto span : reader.prepare()) {
        const std::size_t k = std::min(left - n, span.size());
        std::copy_n(input.data() + at + n, k, span.data());
        n += k;
      }
      reader.commit(n);
      at += n;
      for (;;) {
        auto r = reader.next();
        ASSERT_TRUE(r) << r.error().message();
        if (!*r) break;
        got.push_back(std::move(**r));
      }
    }
    ASSERT_EQ(got.size(), 4u) << "reads of " << read;
    EXPECT_EQ(got[0].str, "OK");
    EXPECT_EQ(got[1].str, value);
    // Strictly greater, because the reader promises room for one extra byte behind the text.
    EXPECT_GT(got[1].str.capacity(), value.size());
    EXPECT_EQ(got[2].integer, 7);
    ASSERT_EQ(got[3].elements.size(), 1u);
    EXPECT_EQ(got[3].elements[0].str, "x");
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A pending line is not searched again from its start whenever more comes;
// fed a byte at a time, a long line must still finish at once.
TEST(ReplyReader, LongLineInTinyPiecesFinishes) {
  // One MiB fed by single bytes would cost about 2^39 byte comparisons if each call searched from
  // the start of the line. The limit of 2 MiB below keeps the size check out of the way.
  const std::string line(std::size_t{1} << 20, 'x');
  // The same text goes in once as a status line, which is searched for its end, and once as a bulk
  // string, which is only counted.
  for (const std::string& input : {"+" + line + "\r\n", "$" + std::to_string(line.size()) + "\r\n" + line + "\r\n"}) {
    ReplyReader reader(std::size_t{2} << 20);
    auto got = readAll(reader, input, 1);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].str, line);
  }
}

TEST(ReplyReader, RefusesBrokenOrOversizedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string error_part;
  };
  // An unfinished line may grow to the cap plus 64 bytes of framing, 1088 in all; the header line
  // of 1200 bytes passes that with its last piece.
  const size_t cap = 1024;
  const std::vector<Case> cases = {
      {"unknown type byte", "?what\r\n", "protocol error"},
      {"html instead of replies", "HTTP/1.1 200 OK\r\n\r\n", "protocol error"},
      {"bulk over the cap, fully sent", "$2000\r\n" + std::string(2000, 'a') + "\r\n", "exceeds 1024 bytes"},
      {"bulk over the cap, still arriving", "$100000000\r\n" + std::string(1200, 'a'), "exceeds 1024 bytes"},
      {"length that overflows", "$9223372036854775807\r\n" + std::string(1200, 'a'), "exceeds"},
      {"endless header line", std::string(1200, '+'), "exceeds 1024 bytes"},
      {"array over the element cap", "*100000\r\n", "array elements"},
      {"arrays nested too deep",
       [] {
         std::string s;
         // Eight open arrays are allowed, so the ninth header is the one refused.
         for (int i = 0; i < 9; ++i) s += "*1\r\n";
         return s + ":1\r\n";
       }(),
       "nested deeper"},
      {"bulk not ended by CRLF", "$2\r\nabXY", "protocol error"},
      {"integer that is not a number", ":12a\r\n", "protocol error"},
      {"many small strings summing over the cap",
       [] {
         std::string s = "*20\r\n";
         // Each string is small enough alone, but ten of them spend 1000 of the 1024 bytes and the
         // eleventh no longer fits.
         for (int i = 0; i < 20; ++i) s += "$100\r\n" + std::string(100, 'b') + "\r\n";
         return s;
       }(),
       "exceeds 1024 bytes"},
  };
  for (const auto& c : cases) {
    ReplyReader reader(cap);
    auto got = readAll(reader, c.input, 256);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().message().find(c.error_part), std::string::npos) << c.name << ": " << got.error().message();
    // A broken reader stays broken.
    EXPECT_FALSE(reader.feed("+OK\r\n")) << c.name;
  }
}

}  // namespace
}  // namespace quarn::cache
