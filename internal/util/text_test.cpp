#include "internal/util/text.h"

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

TEST(TrimSpaceTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0word\xE3\x80\x80", "word"},               // no-break space, ideographic space
      {"\xE2\x80\x80\xE2\x80\x8A x \xE2\x80\xA8", "x"},   // en quad, hair space, line separator
      {"\xC2\x85x\xE1\x9A\x80", "x"},                      // next line, ogham space mark
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                  // zero-width space is not white space
      {"é", "é"},
      {"\xC2", "\xC2"},                                    // a cut sequence stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace quarn::util
