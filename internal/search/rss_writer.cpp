/*
 * Turns a search response into RSS text in two steps: the results become one unbroken run of item
 * elements, then the channel with the query and counts is put around it. writeRSS sets the content
 * type before it sends that string.
 */
#include "internal/search/rss_writer.h"

#include "internal/platform/text/text.h"
#include "internal/platform/url/values.h"
#include "internal/search/xml_escape.h"

namespace quarn::search {

std::string buildRSS(const contracts::SearchResponse& response) {
  const std::string& q = response.Query;
  const std::string total = std::to_string(response.NumberOfResults);

  std::string items;
  for (const contracts::MainResult& r : response.Results) {
    items += "<item><title>";
    items += xmlEscape(r.Title);
    items += "</title><type>result</type><link>";
    if (r.URL) items += xmlEscape(*r.URL);
    items += "</link><description>";
    items += xmlEscape(r.Content);
    items += "</description>";
    // Trimming only decides whether the element appears; the date itself is written as it came, so
    // " 2024-01-02 " keeps its spaces.
    if (r.Pubdate && !text::TrimSpace(*r.Pubdate).empty()) {
      items += "<pubDate>";
      items += xmlEscape(*r.Pubdate);
      items += "</pubDate>";
    }
    items += "</item>";
  }

  std::string doc;
  // Only an estimate, to save reallocations: the query goes in four times and escaping can
  // lengthen it, as when one quote becomes the five bytes &#34;. The string still grows if this is
  // too small.
  doc.reserve(items.size() + 1024 + 6 * q.size());
  doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  doc += "<?xml-stylesheet href=\"/rss.xsl\" type=\"text/xsl\"?>\n";
  doc += "<rss version=\"2.0\"\n";
  doc += "     xmlns:opensearch=\"";
  doc += kOpenSearchNamespace;
  doc += "\"\n";
  doc += "     xmlns:atom=\"http://www.w3.org/2005/Atom\">\n";
  doc += "  <channel>\n";
  doc += "    <title>" + xmlEscape("quarn search: " + q) + "</title>\n";
  // Percent-encoding comes first, so that & in the query becomes %26 and cannot start a new
  // parameter; XML escaping then covers the finished link.
  doc += "    <link>" + xmlEscape("/search?q=" + url::QueryEscape(q)) + "</link>\n";
  doc += "    <description>" + xmlEscape("Search results for \"" + q + "\" - quarn") + "</description>\n";
  doc += "    <opensearch:totalResults>" + total + "</opensearch:totalResults>\n";
  doc += "    <opensearch:startIndex>1</opensearch:startIndex>\n";
  doc += "    <opensearch:itemsPerPage>" + total + "</opensearch:itemsPerPage>\n";
  doc += "    <atom:link rel=\"search\" type=\"application/opensearchdescription+xml\" href=\"/opensearch.xml\"/>\n";
  doc += "    <opensearch:Query role=\"request\" searchTerms=\"" + xmlEscape(q) + "\" startPage=\"1\" />\n";
  doc += "    " + items + "\n";
  doc += "  </channel>\n";
  doc += "</rss>\n";
  return doc;
}

Result<void> writeRSS(http::ResponseWriter& w, const contracts::SearchResponse& response) {
  std::string doc = buildRSS(response);
  w.header().set("Content-Type", "text/xml; charset=utf-8");
  w.write(doc);
  return {};
}

}  // namespace quarn::search
