// The character classes of XML 1.0 and the small text steps the XML reader
// takes: name and document characters, line-end normalisation, and names
// cut to a bounded length for error texts. Internal to the reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::xml::detail {

// The first character of a name (NameStartChar).
bool isNameStart(char32_t c);
// Any other character of a name (NameChar).
bool isNameChar(char32_t c);
// A character a document may hold (Char).
bool isXmlChar(char32_t c);
// The four white-space bytes of XML.
inline bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends `s` with line ends normalised: "\r\n" and a lone "\r" become "\n".
void appendNormalised(std::string& out, std::string_view s);

// The end of the run of name characters (NameChar) of `doc` from `pos` on.
std::size_t nameRunEnd(std::string_view doc, std::size_t pos);

// Appends the text of `doc` from `pos` up to the next '<' or '&' (line
// ends normalised) and moves `pos` there, in one pass. False, with nothing
// appended and `pos` unchanged, when the run holds "]]>" or a character
// XML does not allow: the caller then reads it the careful way to report it.
bool appendPlainText(std::string& out, std::string_view doc, std::size_t& pos);

// `s` up to 64 bytes (cut at a character boundary, "..." added), as names
// are shown in messages.
std::string shown(std::string_view s);

}  // namespace quarn::xml::detail
