// Text functions shared by the engines that scrape HTML or RSS answers.
// All are pure, linear in their input, and never fail.
#pragma once

#include <string>
#include <string_view>

namespace quarn::html {

// Removes every "<...>" run, decodes &amp; &quot; &#39; &nbsp; (in that
// order, so "&amp;quot;" gives a quote mark), trims white space.
std::string stripTags(std::string_view s);

// Drops everything between '<' and '>' (brackets included) while walking
// the text as UTF-8 (invalid bytes become U+FFFD), then trims. Decodes no
// entity; a '<' without a later '>' hides the rest of the text.
std::string stripHTML(std::string_view s);

// Decodes &amp; &lt; &gt; &quot; &#39; &nbsp; in that order; no trimming.
std::string htmlUnescape(std::string_view s);

// The value of the first `attr="` (else `attr='`) in `s`, up to the first
// double quote after it (else single quote, else the end). Plain,
// case-sensitive search over all of `s`; empty when not found.
std::string extractAttr(std::string_view s, std::string_view attr);

// extractAttr(s from the first "<img", "src"); empty without "<img".
std::string extractImgSrc(std::string_view s);

// Replaces every occurrence of `from` by `to`, left to right.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quarn::html
