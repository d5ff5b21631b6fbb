/*
 * Turns duration text into a signed count of nanoseconds, working from left to right on a
 * shrinking view of the input. After an optional sign, each pass of the main loop takes one piece
 * off the front: whole digits, fraction digits, then a unit looked up in a fixed table. The pieces
 * are summed as an unsigned magnitude, and the sign is applied once at the end, so "-1h30m" is
 * minus 90 minutes. Errors quote the whole original text, not what is left of it.
 */
#include "internal/config/duration.h"

#include <cstdint>

#include "internal/platform/url/quote.h"

namespace quarn::config {
namespace {

// Magnitudes are gathered unsigned because 2^63 itself does not fit a signed 64-bit integer. It is
// a valid result only after a minus sign; the largest positive result is one less.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

// Names are compared byte for byte, so both encodings of the micro prefix need their own row. A
// name must hold no digit and no point, since the scan for a unit stops at either.
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

// Compares with ASCII only, so the bytes of a multi-byte unit name are never taken for digits,
// whatever the locale or the signedness of char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Kept because text loses its front as parsing goes on, while the messages need the full input.
  const std::string_view orig = text;
  auto invalid = [&] { return Fail("invalid duration " + url::Quote(orig)); };

  bool negative = false;
  // Takes one sign at most; in "--1s" the second one is left for the loop, which rejects it.
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "+0" and "-0" pass too. "00" does not match and later
  // fails for want of a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  // Covers "" as well as a lone sign. Without this the loop would not run and the result would be
  // zero.
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    // Can fail only on the first piece: the unit scan below stops at a digit, a point or the end,
    // so a later piece already starts properly. "1h-5m" is therefore refused for its unit "h-",
    // not here.
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();

    // Whole part; more digits than fit is an overflow, not a truncation.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Checked before multiplying, so the product cannot wrap. The largest value let through is
      // 922337203685477580; a next digit of 8 gives exactly 2^63, and a 9 is caught by the check
      // after it.
      if (whole > (kMaxMagnitude - 1) / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    // Records that digits were present, not that they were nonzero, so "0s" counts as having a
    // number.
    const bool had_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what a 64-bit count holds add nothing.
    std::uint64_t frac = 0;
    // Stays the power of ten that matches the digits kept in frac: ".25" ends with frac 25 and
    // scale 100.
    double scale = 1;
    bool had_frac = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        // Goes on counting digits after the limit so that they are removed from the text. Stopping
        // early would leave a digit where the unit is expected.
        if (overflow) continue;
        if (frac > (UINT64_MAX >> 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = frac * 10 + static_cast<std::uint64_t>(text[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      had_frac = j > 0;
      text.remove_prefix(j);
    }
    // Digits on one side of the point are enough: "5.s" and ".5s" pass, ".s" does not.
    if (!had_whole && !had_frac) return invalid();

    // The unit is everything up to the next digit, point or end, blanks included, so "1 s" yields
    // the unknown unit " s". A second point, as in "1..5s", gives an empty unit.
    std::size_t u = 0;
    while (u < text.size() && text[u] != '.' && !IsDigit(text[u])) ++u;
    if (u == 0) return Fail("missing unit in duration " + url::Quote(orig));
    const std::string_view unit_name = text.substr(0, u);
    text.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail("unknown unit " + url::Quote(unit_name) + " in duration " + url::Quote(orig));
    }

    // Dividing the limit instead of multiplying first avoids wrapping. For hours the quotient is
    // 2562047, so "2562048h" fails here.
    if (whole > kMaxMagnitude / unit->nanos) return invalid();
    std::uint64_t piece = whole * unit->nanos;
    // For "1.5s" this adds 5 * (1e9 / 10) = 500000000 to the whole second. The cast drops any part
    // below a nanosecond, so "0.5ns" adds 0. The fraction adds no more than one unit, yet that can
    // pass the limit, as in "2562047.9h", hence the second check.
    if (frac > 0) {
      piece += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (piece > kMaxMagnitude) return invalid();
    }
    total += piece;
    if (total > kMaxMagnitude) return invalid();
  }

  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  // Without a minus sign a total of exactly 2^63 is one too many: "9223372036854775807ns1ns" gets
  // this far and is refused here.
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace quarn::config
