#include "internal/views/char_refs.h"

#include <gtest/gtest.h>

#include <random>

namespace quarn::views {
namespace {

TEST(DecodeCharRefs, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Named, with ';'.
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&hellip;&mdash;&eacute;&Eacute;", "\u2026\u2014\u00E9\u00C9"},
      {"&NotEqualTilde;", "\u2242\u0338"},  // two code points
      {"&AMP;", "&"},
      // Legacy names work without ';', as the longest known prefix.
      {"&amp &lt", "& <"},
      {"&copy2024", "\u00A92024"},
      {"&notit;", "\u00ACit;"},
      {"&ampx", "&x"},
      // Names that need their ';', unknown names, and bare ampersands stay.
      {"&hellip and", "&hellip and"},
      {"&foo; &Amp; & && &;", "&foo; &Amp; & && &;"},
      {"trailing &", "trailing &"},
      {"&&amp;", "&&"},
      // Numeric.
      {"&#39;&#x27;&#X27;&#039", "''''"},
      {"&#x1F600;", "\U0001F600"},
      {"&#65&#66;C", "ABC"},
      {"&#xZZ; &#; &#x;", "&#xZZ; &#; &#x;"},
      // Numbers HTML5 replaces.
      {"&#0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999;", "\uFFFD"},
      {"&#128;&#x9F;", "\u20AC\u0178"},
      {"&#x81;", "\u0081"},
      // Text without references is returned as it is, invalid bytes included.
      {"plain \xff text", "plain \xff text"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCharRefs(c.in), c.want) << "input: " << c.in;
  }
}

// Random text dense in reference syntax, cut anywhere: the decoder must
// never read past the end (the sanitizer build catches that) and must keep
// text without '&' as it is.
TEST(DecodeCharRefs, RandomInputs) {
  std::mt19937 rng(7);
  const std::string alphabet = "&#;xX0123456789abfAmpltgcoyNOTn \xff\x80";
  for (int i = 0; i < 5000; ++i) {
    std::string in(rng() % 24, ' ');
    for (char& c : in) c = alphabet[rng() % alphabet.size()];
    std::string out = DecodeCharRefs(in);
    if (in.find('&') == std::string::npos) {
      EXPECT_EQ(out, in);
    }
    EXPECT_LE(out.size(), 4 * in.size() + 4) << in;
  }
}

}  // namespace
}  // namespace quarn::views
