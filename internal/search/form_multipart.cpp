// multipart/form-data bodies: a preamble, then parts separated by lines of
// "--" and the boundary, the last one followed by "--". Each part has MIME
// header lines, an empty line, and its content. Lines may end in CRLF or LF.
// Every step moves forward through the body, so the work is linear in its
// size for boundaries of the standard length.
#include <string>

#include "internal/platform/http/token.h"
#include "internal/platform/http/types.h"
#include "internal/platform/text/text.h"
#include "internal/search/form.h"

namespace quarn::search {

namespace {

// Boundaries are at most 70 characters long; a longer one is no valid
// multipart document and would make the delimiter search quadratic.
constexpr std::size_t kMaxBoundary = 70;

enum class Delimiter { kNone, kPart, kClose };

// Classifies one line (without its line feed) against "--boundary".
Delimiter classify(std::string_view line, std::string_view dash) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with(dash)) return Delimiter::kNone;
  std::string_view rest = line.substr(dash.size());
  if (rest.starts_with("--"))
    return text::TrimLeftBytes(rest.substr(2), http::kOWS).empty() ? Delimiter::kClose : Delimiter::kNone;
  return text::TrimLeftBytes(rest, http::kOWS).empty() ? Delimiter::kPart : Delimiter::kNone;
}

// The line starting at `from`, without its line feed; `next` receives the
// offset after the line feed, or npos when the line is not terminated.
std::string_view lineAt(std::string_view body, std::size_t from, std::size_t& next) {
  std::size_t eol = body.find('\n', from);
  if (eol == std::string_view::npos) {
    next = std::string_view::npos;
    return body.substr(from);
  }
  next = eol + 1;
  return body.substr(from, eol - from);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':') return false;
  }
  return true;
}

// The parameter name a part carries, when it is a plain form value.
bool formValueName(std::string_view disposition, std::string& name) {
  MediaType mt;
  if (!parseMediaType(disposition, mt) || mt.type != "form-data") return false;
  const std::string* n = mt.param("name");
  if (n == nullptr || n->empty()) return false;
  // A part with a file name is an upload, not a parameter.
  const std::string* file = mt.param("filename");
  const std::string* fileExt = mt.param("filename*");
  if ((file != nullptr && !file->empty()) || (fileExt != nullptr && !fileExt->empty())) return false;
  name = *n;
  return true;
}

}  // namespace

bool parseMultipartForm(std::string_view body, std::string_view boundary, Form& out) {
  if (boundary.empty() || boundary.size() > kMaxBoundary) return false;
  const std::string dash = "--" + std::string(boundary);
  const std::string nlDash = "\n" + dash;

  // Skip the preamble up to the first delimiter line.
  std::size_t pos = 0;
  while (true) {
    std::size_t next;
    Delimiter d = classify(lineAt(body, pos, next), dash);
    if (d == Delimiter::kClose) return true;
    if (next == std::string_view::npos) return false;
    pos = next;
    if (d == Delimiter::kPart) break;
  }

  while (true) {
    // Header lines up to the empty line.
    std::string disposition;
    bool haveDisposition = false;
    bool lastWasDisposition = false;
    bool first = true;
    while (true) {
      std::size_t next;
      std::string_view line = lineAt(body, pos, next);
      if (next == std::string_view::npos) return false;
      pos = next;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (line.front() == ' ' || line.front() == '\t') {
        if (first) return false;  // a continuation needs a header to continue
        if (lastWasDisposition) {
          disposition += ' ';
          disposition.append(text::TrimLeftBytes(line, http::kOWS));
        }
        continue;
      }
      first = false;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !validHeaderName(line.substr(0, colon))) return false;
      lastWasDisposition = false;
      if (!haveDisposition && http::EqualFold(line.substr(0, colon), "Content-Disposition")) {
        disposition = std::string(text::TrimLeftBytes(line.substr(colon + 1), http::kOWS));
        haveDisposition = true;
        lastWasDisposition = true;
      }
    }
    disposition.resize(text::TrimRightBytes(disposition, http::kOWS).size());

    // The content runs up to the next line that is a delimiter; the line
    // break in front of that delimiter belongs to it, not to the content.
    std::size_t contentEnd;
    std::size_t delimStart;
    std::size_t unused;
    if (body.substr(pos).starts_with(dash) && classify(lineAt(body, pos, unused), dash) != Delimiter::kNone) {
      contentEnd = pos;
      delimStart = pos;
    } else {
      std::size_t search = pos;
      while (true) {
        std::size_t hit = body.find(nlDash, search);
        if (hit == std::string_view::npos) return false;
        if (classify(lineAt(body, hit + 1, unused), dash) != Delimiter::kNone) {
          contentEnd = (hit > pos && body[hit - 1] == '\r') ? hit - 1 : hit;
          delimStart = hit + 1;
          break;
        }
        search = hit + 1;
      }
    }
    std::string name;
    if (haveDisposition && formValueName(disposition, name)) out.add(name, body.substr(pos, contentEnd - pos));

    std::size_t next;
    Delimiter d = classify(lineAt(body, delimStart, next), dash);
    if (d == Delimiter::kClose) return true;
    if (next == std::string_view::npos) return false;
    pos = next;
  }
}

}  // namespace quarn::search
