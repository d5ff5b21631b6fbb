/*
 * Rebuilds a whole page from a streamed one by editing text, with no HTML parser. The content of
 * the stream column is cut out, stripped of progress scripts and progress line, and its lead text
 * is moved before the rows block; the page's head and tail are then joined around it. A missing or
 * unclosed block ends the work with an error.
 */
#include "tests/support/streamed_page.h"

namespace quarn::testsupport {
namespace {

constexpr std::string_view kDivOpen = "<div";
constexpr std::string_view kDivClose = "</div>";

// The position just past the </div> that closes the div opening at `at`.
std::size_t endOfDiv(std::string_view s, std::size_t at) {
  // `at` must point at a "<div", so depth is 1 before the first close is counted. In
  // "<div><div></div></div>" it runs 1, 2, 1, 0, and the second close ends the search.
  std::size_t depth = 0;
  std::size_t i = at;
  while (i < s.size()) {
    auto open = s.find(kDivOpen, i);
    auto close = s.find(kDivClose, i);
    if (close == std::string_view::npos) return std::string_view::npos;
    if (open != std::string_view::npos && open < close) {
      ++depth;
      i = open + kDivOpen.size();
      continue;
    }
    if (--depth == 0) return close + kDivClose.size();
    i = close + kDivClose.size();
  }
  return std::string_view::npos;
}

// Removes every script that drives the progress line.
void dropProgressScripts(std::string& s) {
  for (std::size_t at = s.find("<script>"); at != std::string::npos; at = s.find("<script>", at)) {
    auto end = s.find("</script>", at);
    if (end == std::string::npos) return;
    end += std::string_view("</script>").size();
    if (s.substr(at, end - at).find("streamProgress") == std::string::npos) {
      at = end;
      continue;
    }
    // `at` stays put, since the text after the script has moved up to it.
    s.erase(at, end - at);
  }
}

}  // namespace

Result<std::string> AsWholePage(std::string_view streamed) {
  constexpr std::string_view kStream = "<div class=\"results-stream\">";
  auto start = streamed.find(kStream);
  if (start == std::string_view::npos) return Fail("no streamed results block");
  auto end = endOfDiv(streamed, start);
  if (end == std::string_view::npos) return Fail("streamed results block not closed");

  // `end` lies past the closing tag, so its 6 characters come off too: with start 100 and end 200,
  // inner is the 66 characters from 128.
  std::string inner(streamed.substr(start + kStream.size(), end - kDivClose.size() - start - kStream.size()));
  dropProgressScripts(inner);
  if (inner.starts_with("\n")) inner.erase(0, 1);
  if (inner.ends_with("\n")) inner.pop_back();

  auto progress = inner.find("<div class=\"stream-progress\"");
  if (progress == std::string::npos) return Fail("no progress line");
  auto progressEnd = endOfDiv(inner, progress);
  if (progressEnd == std::string::npos) return Fail("progress line not closed");
  // The newline after the block goes with it, so no empty line remains.
  if (progressEnd < inner.size() && inner[progressEnd] == '\n') ++progressEnd;
  inner.erase(progress, progressEnd - progress);

  constexpr std::string_view kLead = "<div class=\"results-lead\">";
  auto lead = inner.find(kLead);
  if (lead == std::string::npos) return Fail("no lead block: the page did not end");
  auto leadEnd = endOfDiv(inner, lead);
  if (leadEnd == std::string::npos) return Fail("lead block not closed");
  std::string leadText = inner.substr(lead + kLead.size(), leadEnd - kDivClose.size() - lead - kLead.size());
  if (leadEnd < inner.size() && inner[leadEnd] == '\n') ++leadEnd;
  inner.erase(lead, leadEnd - lead);

  // Searched only after the erasures, which shift offsets.
  auto urls = inner.find("<div id=\"urls\"");
  if (urls == std::string::npos) return Fail("no rows block");
  inner.insert(urls, leadText);

  std::string out(streamed.substr(0, start));
  out += inner;
  out += streamed.substr(end);
  return out;
}

}  // namespace quarn::testsupport
