/*
 * Checks the byte searches, the tag walker and the attribute readers of scan.h on inputs whose
 * answers follow from how they are built. The walker tests call next until it returns false and
 * compare the tags it gave. The search tests put a stop byte at a known offset behind filler, so
 * that offset is the expected result, and sweep it so that the stop falls in the wide steps as
 * well as in the bytes left over. UTF-8 validity has no table of answers: isUTF8 must agree with
 * IsValidUTF8 on the same strings.
 */
#include "internal/platform/text/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/text/text.h"

namespace quarn::text {
namespace {

// The tags of `html` as "<name" / "</name", in order.
std::vector<std::string> tagNames(std::string_view html) {
  std::vector<std::string> out;
  HTMLTagScanner scanner(html);
  // One tag is refilled at each step; its name is a view into html, so the loop copies it into a
  // string of its own.
  HTMLTag tag;
  while (scanner.next(tag)) out.push_back((tag.closing ? "</" : "<") + std::string(tag.name));
  return out;
}

// The raw-text cases fix when skipping starts and stops: only a whole end-tag name closes a
// script, in any letter case, so </scripts> is passed over. A script whose tag ends in a slash has
// no content to skip, which is why <b> is still given after it. An unclosed comment or script
// takes the rest of the text.
TEST(HTMLTagScanner, WalksTagsAndPassesOverRawText) {
  struct Case {
    std::string name, html;
    std::vector<std::string> tags;
  } cases[] = {
      {"plain", "<div class=\"a\">x<a href=\"/\">y</a></div>", {"<div", "<a", "</a", "</div"}},
      {"less-than in text", "a < b <3 </ 1 <div>", {"<div"}},
      {"comment", "<p><!-- <a href=\"x\"> --><b>", {"<p", "<b"}},
      {"unclosed comment", "<p><!-- <a>", {"<p"}},
      {"declarations", "<!DOCTYPE html><?xml x?><html>", {"<html"}},
      {"script content", "<script>if (a<b) x='<a href=\"s\"><h3>';</script><a>", {"<script", "</script", "<a"}},
      {"style content", "<style>.x>.related-question-pair{}</style><div>", {"<style", "</style", "<div"}},
      {"raw text closes in any case", "<SCRIPT type=x>a</Script ><i>", {"<SCRIPT", "</Script", "<i"}},
      {"longer name is not the close", "<script></scripts><b></script><i>", {"<script", "</script", "<i"}},
      {"unclosed script", "<script>a<b>", {"<script"}},
      {"self-closed script", "<script src=x /><b>", {"<script", "<b"}},
      {"tag without end", "<a href=\"x", {"<a"}},
      {"name ends at a slash or space", "<br/><h3\nclass=x>", {"<br", "<h3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tagNames(c.html), c.tags) << c.name;
}

TEST(HTMLTagScanner, TagPositionsAndAttributes) {
  // The '<' is at 2 and the '>' at 13, so end, one past it, is 14. The attributes keep the space
  // after the name and leave out the '>'. They are views, so html must outlive both the scanner
  // and the tag.
  std::string html = "ab<A HREF='x'>t</a>";
  HTMLTagScanner scanner(html);
  HTMLTag tag;
  ASSERT_TRUE(scanner.next(tag));
  EXPECT_TRUE(tag.is("a"));
  EXPECT_FALSE(tag.closing);
  EXPECT_EQ(tag.begin, 2u);
  EXPECT_EQ(tag.end, 14u);
  EXPECT_EQ(tag.attributes, " HREF='x'");
  ASSERT_TRUE(scanner.next(tag));
  EXPECT_TRUE(tag.closing);
  EXPECT_EQ(html.substr(tag.begin, tag.end - tag.begin), "</a>");
  EXPECT_FALSE(scanner.next(tag));
  // Asked again after the end, the scanner must go on returning false.
  EXPECT_FALSE(scanner.next(tag));

  // A tag that never ends takes the rest of the text with it, once.
  std::string hostile;
  // No '>' occurs in these 1.8 million bytes, so the first tag runs to the end of the text. A walk
  // that took up again at each later '<' would give many tags and read the same rest over and
  // over.
  for (int i = 0; i < 200000; ++i) hostile += "<a x=\"<\" ";
  std::size_t count = 0;
  HTMLTagScanner walk(hostile);
  while (walk.next(tag)) ++count;
  EXPECT_EQ(count, 1u);
}

// Only whole names outside quoted values count: data-href is not href, and neither is the href
// inside the value of a. A name without a value gives an empty string, which differs from nullopt
// for a missing name. A bare value runs to white space, so it keeps a trailing slash, and a lone
// '=' is stepped over.
TEST(TagAttribute, Values) {
  struct Case {
    std::string attributes, name;
    std::optional<std::string> value;
  } cases[] = {
      {" href=\"https://a.example/?a=1&amp;b=2\"", "href", "https://a.example/?a=1&amp;b=2"},
      {" data-href=\"x\" href='y'", "href", "y"},
      {" data-href=\"x\"", "href", std::nullopt},
      {" HREF = bare other=1", "href", "bare"},
      {" hidden href", "href", ""},
      {" hidden", "href", std::nullopt},
      {" a=\"x href=y\" b", "href", std::nullopt},
      {" = href=\"z\"", "href", "z"},
      {" href=\"unclosed", "href", "unclosed"},
      {"/ href=x/", "href", "x/"},
      {"", "href", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tagAttribute(c.attributes, c.name);
    // Ends the test on a mismatch, so that inside the branch below both optionals are known to
    // hold a value.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.attributes;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.attributes;
    }
  }
}

TEST(TagAttribute, ClassTokens) {
  EXPECT_TRUE(hasClassToken(" class=\"MjjYud\"", "MjjYud"));
  EXPECT_TRUE(hasClassToken(" class=\"a  MjjYud\tb\"", "MjjYud"));
  EXPECT_TRUE(hasClassToken(" class=MjjYud id=x", "MjjYud"));
  EXPECT_FALSE(hasClassToken(" class=\"xMjjYud MjjYudx\"", "MjjYud"));
  EXPECT_FALSE(hasClassToken(" class=\"mjjyud\"", "MjjYud"));
  EXPECT_FALSE(hasClassToken(" data-class=\"MjjYud\"", "MjjYud"));
  // An empty token matches nothing, even when the tag has a class.
  EXPECT_FALSE(hasClassToken(" class=\"MjjYud\"", ""));
}

// Each byte of interest at every offset of runs long enough for the
// eight-byte steps, with and without plain text after it.
TEST(TextScan, WordWideSearchesFindTheFirstByteAtEveryOffset) {
  for (std::size_t at = 0; at < 20; ++at) {
    // With no tail the special byte is the last of the text; nine more bytes leave a full
    // eight-byte word after it.
    for (std::size_t tail : {0, 1, 9}) {
      const std::string lead(at, 'x');
      const std::string rest(tail, 'y');
      for (std::string special : {"<", ">", "\xC3\xA9", "\xFF"}) {
        const std::string s = lead + special + rest;
        EXPECT_EQ(findEitherOrNonASCII(s, '<', '>', 0), at) << at << " " << tail;
        // The run stops at bytes of 0x80 and above but not at '<' or '>', which are printable, so
        // for those two it reaches the end.
        EXPECT_EQ(printableASCIIRunEnd(s, 0), special[0] & 0x80 ? at : s.size()) << at;
      }
      // The NUL is built by count, since a string made from the literal would be empty. Control
      // bytes end the printable run but are no stop for findEitherOrNonASCII; 0x80 stops both.
      for (std::string special :
           {std::string("\t"), std::string("\n"), std::string(1, '\0'), std::string("\x1f"), std::string("\x80")}) {
        const std::string s = lead + special + rest;
        EXPECT_EQ(printableASCIIRunEnd(s, 0), at) << at << " " << tail;
        EXPECT_EQ(findEitherOrNonASCII(s, '<', '>', 0), special[0] & 0x80 ? at : s.size()) << at;
      }
      // From a later start, and none at all.
      const std::string plain = lead + " ~" + rest;
      EXPECT_EQ(findEitherOrNonASCII(plain, '<', '>', 0), plain.size());
      EXPECT_EQ(printableASCIIRunEnd(plain, 0), plain.size());
      const std::string two = lead + "<" + lead + "<";
      // The start lies just past the first '<', so only the second may be found. With at = 3 the
      // text is xxx<xxx<, the search starts at 4 and the answer is 7.
      EXPECT_EQ(findEitherOrNonASCII(two, '<', '&', at + 1), two.size() - 1);
      EXPECT_EQ(findEither(lead + ">" + rest, '<', '>', 0), at);
      EXPECT_EQ(findEither(two, '&', '<', at + 1), two.size() - 1);
      // findEither reports a miss as npos, where findEitherOrNonASCII above gives the size of the
      // text.
      EXPECT_EQ(findEither(plain, '<', '>', 0), std::string_view::npos);
      // Bytes beyond ASCII are no stop here, so the three of them are passed over to reach the
      // '<'.
      EXPECT_EQ(findEither(lead + "\xC3\xA9\xFF<" + rest, '<', '>', 0), at + 3);
      for (char c : {'\r', '\n', '\0'})
        EXPECT_EQ(findAny(lead + std::string(1, c) + rest, '\r', '\n', '\0', 0), at) << at << " " << tail;
      EXPECT_EQ(findAny(plain, '\r', '\n', '\0', 0), std::string_view::npos);
      EXPECT_EQ(findAny(two, '&', '\n', '<', at + 1), two.size() - 1);
    }
  }
  EXPECT_EQ(findEitherOrNonASCII("", 'a', 'b', 0), 0u);
  // A start equal to the size is allowed and is returned unchanged.
  EXPECT_EQ(printableASCIIRunEnd("abc", 3), 3u);
}

// Whole and broken sequences at every offset of the sixteen- and
// eight-byte steps, each after and before plain ASCII, as the decoder of
// text.h judges them.
TEST(TextScan, UTF8CheckAgreesWithTheDecoderAtEveryOffset) {
  const std::string_view sequences[] = {
      "\xC3\xA9",          "\xE6\x9D\xB1",    "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",  // whole
      "\xC3",               "\xE6\x9D",        "\xF0\x9F\x98",     "\x80",            // cut or stray
      "\xC0\xAF",          "\xE0\x80\xAF",    "\xED\xA0\x80",     "\xF4\x90\x80\x80",  // overlong, surrogate, too high
      "\xFF",               "\xC3\xA9\xC3",    "\xC3\x28",
  };
  for (std::size_t at = 0; at < 40; ++at) {
    // A cut sequence meets the end of the text when the tail is 0, and a 'y' where a continuation
    // byte is due otherwise.
    for (std::size_t tail : {0, 1, 7, 17}) {
      for (std::string_view seq : sequences) {
        const std::string s = std::string(at, 'x') + std::string(seq) + std::string(tail, 'y');
        EXPECT_EQ(isUTF8(s), IsValidUTF8(s)) << at << " " << tail;
        // The second copy checks that the scan takes up correctly after a whole first sequence;
        // with at and tail both 0 the two copies touch.
        const std::string two = s + std::string(at, 'z') + std::string(seq);
        EXPECT_EQ(isUTF8(two), IsValidUTF8(two)) << at << " " << tail;
      }
    }
  }
  EXPECT_TRUE(isUTF8(""));
}

// The run end that also stops at three given bytes, past the sixteen- and
// eight-byte steps, with a second stop after the first.
TEST(TextScan, RunEndWithStopBytesFindsTheFirstAtEveryOffset) {
  for (std::size_t at = 0; at < 40; ++at) {
    for (std::size_t tail : {0, 1, 9, 17}) {
      const std::string lead(at, 'x'), rest(tail, 'y');
      // The element type is spelled out because the list mixes literals with a std::string, from
      // which none can be deduced.
      for (std::string special : std::initializer_list<std::string>{"<", "&", "]", "\n", "\x7f", "\xC3\xA9", std::string(1, '\0')}) {
        const std::string s = lead + special + rest + "<";
        // 0x7F belongs to the run, so the search must go on to the '<' added at the end.
        const std::size_t want = special == "\x7f" ? s.size() - 1 : at;
        EXPECT_EQ(printableASCIIRunEnd(s, 0, '<', '&', ']'), want) << at << " " << tail << " " << special;
      }
      const std::string plain = lead + " ~" + rest;
      EXPECT_EQ(printableASCIIRunEnd(plain, 0, '<', '&', ']'), plain.size());
      EXPECT_EQ(printableASCIIRunEnd(plain, plain.size(), '<', '&', ']'), plain.size());
    }
  }
}

// A start is given once however often the key follows it, and two openings before one '>' can
// share a key: in "<a <a k k>" both 0 and 3 are given. A last tag without '>' still counts, but a
// key before the opening or after the '>' does not.
TEST(TextScan, TagStartsAreTheOpeningsWhoseTagHoldsTheKey) {
  struct Case {
    std::string text;
    std::size_t from;
    std::vector<std::size_t> want;
  };
  const Case cases[] = {
      {"<a k><a><a x k>", 0, {0, 8}},
      {"<a <a k k>", 0, {0, 3}},  // two openings before one key, the key twice: each once
      {"<a k>", 1, {}},           // an opening before `from` is not given
      {"k <a> <a k", 0, {6}},     // a key before any opening, an unclosed last tag
      {"<a x> k <a", 0, {}},      // the key outside a tag, an opening after it
      {"<ak>", 0, {0}},           // the key right after the opening
      {"<a x>>>>>>>>>>> k <b k> <a  k", 0, {24}},
  };
  for (const auto& c : cases) {
    TagStarts starts(c.text, "<a", "k", c.from);
    std::vector<std::size_t> got;
    for (std::size_t s = starts.next(); s != std::string_view::npos; s = starts.next()) got.push_back(s);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace quarn::text
