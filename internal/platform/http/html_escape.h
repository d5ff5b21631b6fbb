// HTML escaping for the small bodies the HTTP layer writes itself (redirect
// links, directory listings). Promise: the output holds no markup character
// of the input, so it is safe as element text and as a quoted attribute.
#pragma once

#include <string>
#include <string_view>

namespace quarn::http {

// Appends `s` with <, >, &, " and ' replaced by character references.
inline void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace quarn::http
