/*
 * Compares buildRSS output byte for byte with a second copy of the template kept in document(),
 * then tests xmlEscape on its own. Because the template is written out twice, a change to the
 * layout in buildRSS has to be made in document() too, or the comparisons fail.
 */
#include "internal/search/rss_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/search/xml_escape.h"

namespace quarn::search {
namespace {

// The document around the items line, for the query "q" and total 0.
std::string document(std::string_view title, std::string_view link, std::string_view description,
                     std::string_view total, std::string_view terms, std::string_view items) {
  // The pieces are inserted as given, with no escaping, so each test spells out the escaped text
  // it expects and a mistake in xmlEscape cannot hide on both sides.
  std::string d;
  d += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  d += "<?xml-stylesheet href=\"/rss.xsl\" type=\"text/xsl\"?>\n";
  d += "<rss version=\"2.0\"\n";
  d += "     xmlns:opensearch=\"" + std::string(kOpenSearchNamespace) + "\"\n";
  d += "     xmlns:atom=\"http://www.w3.org/2005/Atom\">\n";
  d += "  <channel>\n";
  d += "    <title>" + std::string(title) + "</title>\n";
  d += "    <link>" + std::string(link) + "</link>\n";
  d += "    <description>" + std::string(description) + "</description>\n";
  d += "    <opensearch:totalResults>" + std::string(total) + "</opensearch:totalResults>\n";
  d += "    <opensearch:startIndex>1</opensearch:startIndex>\n";
  d += "    <opensearch:itemsPerPage>" + std::string(total) + "</opensearch:itemsPerPage>\n";
  d += "    <atom:link rel=\"search\" type=\"application/opensearchdescription+xml\" href=\"/opensearch.xml\"/>\n";
  d += "    <opensearch:Query role=\"request\" searchTerms=\"" + std::string(terms) + "\" startPage=\"1\" />\n";
  d += "    " + std::string(items) + "\n";
  d += "  </channel>\n";
  d += "</rss>\n";
  return d;
}

TEST(BuildRSS, EmptyResponseByteForByte) {
  contracts::SearchResponse r;
  r.Query = "q";
  std::string got = buildRSS(r);
  EXPECT_EQ(got, document("quarn search: q", "/search?q=q", "Search results for &#34;q&#34; - quarn", "0", "q", ""));
  EXPECT_NE(got.find("\n    \n  </channel>"), std::string::npos);  // line 15 is four blanks

  // writeRSS must send the same bytes as buildRSS, with nothing added.
  http::ResponseWriter w;
  ASSERT_TRUE(writeRSS(w, r));
  EXPECT_EQ(w.header().get("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(w.body(), got);
}

TEST(BuildRSS, QueryIsEscapedForEachPlace) {
  contracts::SearchResponse r;
  // One query, two encodings: in the link the space becomes +, & becomes %26 and é its two UTF-8
  // bytes %C3%A9, while the title, description and searchTerms keep é and the space and turn &
  // into &amp; and quotes into &#34;.
  r.Query = "fish & \"chips\" <b>/é";
  r.NumberOfResults = 37;
  EXPECT_EQ(buildRSS(r), document("quarn search: fish &amp; &#34;chips&#34; &lt;b&gt;/é",
                                  "/search?q=fish+%26+%22chips%22+%3Cb%3E%2F%C3%A9",
                                  "Search results for &#34;fish &amp; &#34;chips&#34; &lt;b&gt;/é&#34; - quarn", "37",
                                  "fish &amp; &#34;chips&#34; &lt;b&gt;/é", ""));
}

TEST(BuildRSS, ItemsAndPublicationDates) {
  contracts::SearchResponse r;
  r.Query = "q";
  r.NumberOfResults = 37;  // the total, not the number of items
  contracts::MainResult a;
  a.Title = "A <1>";
  a.URL = "https://a.example/?x=1&y=2";
  a.Content = "it's";
  // The surrounding blanks are expected back unchanged in pubDate.
  a.Pubdate = " 2024-01-02 ";
  contracts::MainResult b;  // no URL, no date
  b.Title = "B";
  contracts::MainResult c;
  c.Title = "C";
  c.URL = "";
  c.Pubdate = " \t ";  // blank: no element
  // Items are expected in this order with no separator, since buildRSS puts them all on one line.
  r.Results = {a, b, c};
  std::string items =
      "<item><title>A &lt;1&gt;</title><type>result</type><link>https://a.example/?x=1&amp;y=2</link>"
      "<description>it&#39;s</description><pubDate> 2024-01-02 </pubDate></item>"
      "<item><title>B</title><type>result</type><link></link><description></description></item>"
      "<item><title>C</title><type>result</type><link></link><description></description></item>";
  EXPECT_EQ(buildRSS(r),
            document("quarn search: q", "/search?q=q", "Search results for &#34;q&#34; - quarn", "37", "q", items));
}

// Tab, line feed and carriage return become character references because a parser would turn the
// raw ones into spaces inside an attribute such as searchTerms. The malformed UTF-8 here yields
// one U+FFFD per byte, so the three-byte surrogate gives three, while the well-formed but
// forbidden U+FFFE gives one. The NUL case passes its length, 3, since a plain literal would stop
// at the zero byte, and its expected text is split so that b is not read as part of the hex
// escape.
TEST(XMLEscape, Characters) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain é 日本 \xF0\x9F\x98\x80", "plain é 日本 \xF0\x9F\x98\x80"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // U+FFFE, U+FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                          // U+FFFD itself stays
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // an encoded surrogate
      {"\xC3", "\xEF\xBF\xBD"},                                                  // truncated
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},                                          // U+2028 is valid XML
  };
  for (const Case& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::search
