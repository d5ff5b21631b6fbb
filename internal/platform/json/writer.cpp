#include "internal/platform/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace quarn::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// True for the bytes below 0x80 that cannot be copied as they are.
[[maybe_unused]] constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

#if defined(__SSE2__)
// Bit k set when byte k of `v` cannot be copied as it is: below 0x20 or at
// 0x80 and above (both negative or small as signed bytes), or one of the
// escaped characters. '"' and '&' (0x22, 0x26) are the bytes that give 0x26
// with bit 2 set, '<' and '>' (0x3C, 0x3E) those that give 0x3E with bit 1
// set.
unsigned NeedsEscapeMask(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quoteOrAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i markup = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, backslash), _mm_or_si128(quoteOrAmp, markup))));
}

// The end of the run of bytes from `i` on that are copied as they are:
// ASCII that needs no escape. Sixteen bytes at a time; the last few of a
// text of sixteen bytes or more are read in the block that ends with the
// text, a shorter text as one block from a copy padded with zero bytes,
// which count as bytes to escape and so end the run at the text's end.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  auto maskAt = [&](std::size_t at) {
    return NeedsEscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)));
  };
  while (i + 16 <= s.size()) {
    if (const unsigned bad = maskAt(i); bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    i += 16;
  }
  if (i == s.size()) return i;
  if (s.size() >= 16) {
    const std::size_t left = s.size() - i;  // 1 to 15, the last bytes of the block
    const unsigned bad = (maskAt(s.size() - 16) >> (16 - left)) | (1u << left);
    return i + static_cast<std::size_t>(__builtin_ctz(bad));
  }
  alignas(16) char padded[16] = {};
  if (!s.empty()) std::memcpy(padded, s.data(), s.size());
  const unsigned bad = NeedsEscapeMask(_mm_load_si128(reinterpret_cast<const __m128i*>(padded))) >> i;
  return i + static_cast<std::size_t>(__builtin_ctz(bad));
}
#else
// The end of the run of plain bytes from `i` on, one byte at a time.
std::size_t PlainBytesEnd(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || NeedsEscape(c)) break;
    ++i;
  }
  return i;
}

// The end of the run of bytes from `i` on that are copied as they are:
// ASCII that needs no escape. Eight bytes at a time while they last.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // High bit set in each byte of `w` that is zero.
  auto zeroBytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t bad = w & kHigh;           // non-ASCII
    bad |= (w - 0x20 * kOnes) & ~w & kHigh;  // below 0x20 (with w < 0x80)
    bad |= zeroBytes(w ^ ('"' * kOnes)) | zeroBytes(w ^ ('\\' * kOnes));
    bad |= zeroBytes(w ^ ('<' * kOnes)) | zeroBytes(w ^ ('>' * kOnes)) | zeroBytes(w ^ ('&' * kOnes));
    if (bad != 0) break;
    i += 8;
  }
  return PlainBytesEnd(s, i);
}

#endif

// Zero bytes written after a text copied for scanning: a zero byte is
// escaped, so a scan stops there at the latest.
constexpr std::size_t kScanPadding = 16;

// The length of the run of bytes at `p` that are copied as they are; `p`
// holds a text followed by kScanPadding zero bytes, beyond which nothing
// is read.
std::size_t PaddedPlainRunEnd(const char* p) {
#if defined(__SSE2__)
  for (std::size_t i = 0;; i += 16) {
    if (const unsigned bad = NeedsEscapeMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))); bad != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(bad));
  }
#else
  std::size_t i = 0;
  while (static_cast<unsigned char>(p[i]) < 0x80 && !NeedsEscape(static_cast<unsigned char>(p[i]))) ++i;
  return i;
#endif
}

// Checks the JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

namespace {

// Where the escaper writes: straight into room made beforehand, or onto the
// end of a string that grows as needed.
struct RoomSink {
  char* p;
  void put(char c) { *p++ = c; }
  void put(const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    p += n;
  }
};
struct StringSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(const char* s, std::size_t n) { out.append(s, n); }
};

template <class Sink>
void putUnicodeEscape(Sink& w, unsigned cp) {
  const char e[6] = {'\\', 'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF], kHex[cp & 0xF]};
  w.put(e, sizeof e);
}

// Writes s[i..] escaped, without the closing quote: at most six bytes for
// every byte read. Bytes copied as they are, valid UTF-8 beyond ASCII
// included, are written a run at a time, from `run` up to the next byte to
// replace.
template <class Sink>
void escapeRest(Sink& w, std::string_view s, std::size_t i, InvalidUTF8 invalid) {
  std::size_t run = i;
  auto flush = [&] {
    if (i > run) w.put(s.data() + run, i - run);
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': w.put("\\\"", 2); break;
        case '\\': w.put("\\\\", 2); break;
        case '\n': w.put("\\n", 2); break;
        case '\r': w.put("\\r", 2); break;
        case '\t': w.put("\\t", 2); break;
        default: putUnicodeEscape(w, c); break;
      }
      run = ++i;
    } else {
      char32_t cp;
      const std::size_t n = text::DecodeUTF8(s, i, cp);
      if (n == 0) {
        flush();
        if (invalid == InvalidUTF8::kEscape) {
          w.put("\\ufffd", 6);
        } else {
          w.put("\xEF\xBF\xBD", 3);
        }
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        flush();
        putUnicodeEscape(w, cp);
        run = i += n;
      } else {
        i += n;
      }
    }
    i = PlainRunEnd(s, i);
  }
  flush();
}

// `prefix` as it is, then `s` quoted and escaped; AppendString has no
// prefix, and no step of its own for one.
template <bool kPrefix>
void appendQuoted(std::string& out, std::string_view prefix, std::string_view s, InvalidUTF8 invalid) {
  if (s.empty()) {
    if constexpr (kPrefix) out.append(prefix);
    out.append("\"\"", 2);
    return;
  }
  // The text is copied behind the opening quote first and scanned where it
  // landed, so the usual text with nothing to escape is read once and
  // copied once. Sixteen zero bytes written after the copy end the scan at
  // the text's end (a zero byte is escaped), so no byte is read that was
  // not written. The room they take is handed back with the final size.
  std::size_t at = out.size() + prefix.size();
  std::size_t i = 0;
  out.resize_and_overwrite(at + s.size() + 2 + kScanPadding, [&](char* p, std::size_t) {
    char* text = p + at + 1;
    if constexpr (kPrefix) std::memcpy(p + at - prefix.size(), prefix.data(), prefix.size());
    p[at] = '"';
    std::memcpy(text, s.data(), s.size());
    std::memset(text + s.size(), 0, kScanPadding);
    i = PaddedPlainRunEnd(text);
    if (i < s.size()) return at + 1 + i;  // the plain part; the rest is escaped below
    text[s.size()] = '"';
    return at + s.size() + 2;
  });
  if (i == s.size()) return;
  // The rest is written straight into the string when it has the room for
  // the longest the rest can become; else the string grows as it is
  // written, never by more than the text needs.
  at = out.size();
  const std::size_t longest = 6 * (s.size() - i) + 1;
  if (out.capacity() - at >= longest) {
    out.resize_and_overwrite(at + longest, [&](char* p, std::size_t) {
      RoomSink w{p + at};
      escapeRest(w, s, i, invalid);
      w.put('"');
      return static_cast<std::size_t>(w.p - p);
    });
    return;
  }
  StringSink w{out};
  escapeRest(w, s, i, invalid);
  out += '"';
}

}  // namespace

void AppendString(std::string& out, std::string_view s, InvalidUTF8 invalid) { appendQuoted<false>(out, {}, s, invalid); }

void AppendStringAfter(std::string& out, std::string_view text, std::string_view s) {
  appendQuoted<true>(out, text, s, InvalidUTF8::kEscape);
}

void AppendInt(std::string& out, std::int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;  // 24 bytes always hold an int64
  out.append(buf, end);
}

namespace {

// The shortest round-trip digits of a finite double, read from its
// scientific form such as "-1.2345e+19": the value is
// 0.<digits> x 10^(exp10 + 1), negated when `negative`.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

ShortestDigits shortestDigits(double d) {
  // 64 bytes hold the longest shortest form of any double, so to_chars
  // cannot fail here.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e_pos = sci.find('e');
  ShortestDigits r;
  r.negative = sci.front() == '-';
  for (char c : sci.substr(r.negative ? 1 : 0, e_pos - (r.negative ? 1 : 0))) {
    if (c != '.') r.digits += c;
  }
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), r.exp10);
  return r;
}

void appendPlain(std::string& out, const ShortestDigits& s) {
  if (s.negative) out += '-';
  const int point = s.exp10 + 1;  // digits before the decimal point
  const int n = static_cast<int>(s.digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += s.digits;
  } else if (point >= n) {
    out += s.digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(s.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(point));
  }
}

}  // namespace

// The plain form is laid out from the shortest round-trip digits, so large
// integers end in zeros (12345678901234567000) rather than in the digits of
// the double's exact binary value.
void AppendPlainDouble(std::string& out, double d) { appendPlain(out, shortestDigits(d)); }

Result<void> AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return Fail(fmt::format("JSON cannot represent {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  const double mag = std::fabs(d);
  // A whole number below 2^53 is its own shortest form: every integer
  // there is a double of its own, so no shorter digits read back as it.
  // Negative zero keeps its sign through the general path.
  if (mag < 9007199254740992.0 && d == std::trunc(d) && (d != 0 || !std::signbit(d))) {
    AppendInt(out, static_cast<std::int64_t>(d));
    return {};
  }
  const ShortestDigits s = shortestDigits(d);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    if (s.negative) out += '-';
    out += s.digits.front();
    if (s.digits.size() > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += s.exp10 < 0 ? "e-" : "e+";
    AppendInt(out, s.exp10 < 0 ? -s.exp10 : s.exp10);
    return {};
  }
  appendPlain(out, s);
  return {};
}

Result<void> AppendObject(std::string& out, const Object& o, WriteOptions options) {
  out += '{';
  bool first = true;
  auto member = [&](const Member& m) -> Result<void> {
    if (!first) out += ',';
    first = false;
    AppendString(out, m.key);
    out += ':';
    return AppendValue(out, m.value, options);
  };
  if (options.sort_keys && o.size() > 1) {
    std::vector<const Member*> sorted;
    sorted.reserve(o.size());
    for (const Member& m : o) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    for (const Member* m : sorted) {
      if (auto r = member(*m); !r) return r;
    }
  } else {
    for (const Member& m : o) {
      if (auto r = member(m); !r) return r;
    }
  }
  out += '}';
  return {};
}

Result<void> AppendValue(std::string& out, const Value& v, WriteOptions options) {
  switch (v.kind()) {
    case Kind::kNull: out += "null"; return {};
    case Kind::kBool: out += *v.if_bool() ? "true" : "false"; return {};
    case Kind::kNumber: {
      const std::string& lit = *v.if_number();
      if (!ValidNumberLiteral(lit)) return Fail(fmt::format("invalid JSON number literal \"{}\"", lit));
      out += lit;
      return {};
    }
    case Kind::kString: AppendString(out, *v.if_string()); return {};
    case Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out += ',';
        first = false;
        if (auto r = AppendValue(out, e, options); !r) return r;
      }
      out += ']';
      return {};
    }
    case Kind::kObject: return AppendObject(out, *v.if_object(), options);
  }
  return Fail("unknown JSON value kind");
}

Result<std::string> Write(const Value& v, WriteOptions options) {
  std::string out;
  if (auto r = AppendValue(out, v, options); !r) return std::unexpected(r.error());
  return out;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ += ',';
    has_element_.back() = true;
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  has_element_.push_back(false);
}

void Writer::EndObject() {
  out_ += '}';
  if (!has_element_.empty()) has_element_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  has_element_.push_back(false);
}

void Writer::EndArray() {
  out_ += ']';
  if (!has_element_.empty()) has_element_.pop_back();
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(std::int64_t n) {
  BeforeValue();
  AppendInt(out_, n);
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

Result<void> Writer::Double(double d) {
  BeforeValue();
  return AppendDouble(out_, d);
}

Result<void> Writer::Value(const json::Value& v, WriteOptions options) {
  BeforeValue();
  return AppendValue(out_, v, options);
}

}  // namespace quarn::json
