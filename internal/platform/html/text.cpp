#include "internal/platform/html/text.h"

#include "internal/platform/text/scan.h"
#include "internal/platform/text/text.h"

namespace quarn::html {

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

std::string stripTags(std::string_view s) {
  // Equivalent to deleting every match of <[^>]*>: a '<' only starts a
  // match when some '>' follows it, and then the match ends at the first one.
  std::string noTags;
  noTags.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    noTags.append(s.substr(pos, lt - pos));
    pos = gt + 1;
  }
  noTags.append(s.substr(pos));
  std::string out = replaceAll(noTags, "&amp;", "&");
  out = replaceAll(out, "&quot;", "\"");
  out = replaceAll(out, "&#39;", "'");
  out = replaceAll(out, "&nbsp;", " ");
  return std::string(text::TrimSpace(out));
}

std::string stripHTML(std::string_view s) {
  // Everything from a '<' to the next '>' is dropped, and so are the
  // brackets themselves; a byte that is not part of valid UTF-8 becomes
  // U+FFFD. Text is copied a span at a time, up to the next byte to drop
  // or replace.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, span = 0;
  while (i < s.size()) {
    i = text::findEitherOrNonASCII(s, '<', '>', i);
    if (i == s.size()) break;
    if (s[i] != '<' && s[i] != '>') {
      std::size_t len = text::utf8SequenceLength(s, i);
      if (len != 0) {
        i += len;
        continue;
      }
    }
    out.append(s.data() + span, i - span);
    if (s[i] == '<') {
      // No byte of a multi-byte sequence is '>', so the tag ends at the
      // first one.
      std::size_t gt = s.find('>', i + 1);
      i = gt == std::string_view::npos ? s.size() : gt + 1;
    } else if (s[i] == '>') {
      ++i;
    } else {
      text::AppendRune(out, text::kReplacementChar);
      ++i;
    }
    span = i;
  }
  out.append(s.data() + span, std::min(i, s.size()) - span);
  std::string_view trimmed = text::TrimSpace(out);
  if (trimmed.size() == out.size()) return out;
  return std::string(trimmed);
}

std::string htmlUnescape(std::string_view s) {
  std::string out = replaceAll(s, "&amp;", "&");
  out = replaceAll(out, "&lt;", "<");
  out = replaceAll(out, "&gt;", ">");
  out = replaceAll(out, "&quot;", "\"");
  out = replaceAll(out, "&#39;", "'");
  out = replaceAll(out, "&nbsp;", " ");
  return out;
}

std::string extractAttr(std::string_view s, std::string_view attr) {
  std::string dq = std::string(attr) + "=\"";
  std::string sq = std::string(attr) + "='";
  size_t start;
  size_t hit = s.find(dq);
  if (hit != std::string_view::npos) {
    start = hit + dq.size();
  } else {
    hit = s.find(sq);
    if (hit == std::string_view::npos) return {};
    start = hit + sq.size();
  }
  std::string_view rest = s.substr(start);
  size_t end = rest.find('"');
  if (end == std::string_view::npos) end = rest.find('\'');
  if (end == std::string_view::npos) end = rest.size();
  return std::string(rest.substr(0, end));
}

std::string extractImgSrc(std::string_view s) {
  size_t img = s.find("<img");
  if (img == std::string_view::npos) return {};
  return extractAttr(s.substr(img), "src");
}

}  // namespace quarn::html
