/*
 * Checks the XML reader by walking small documents and comparing what comes out. Where the
 * sequence of tokens or the error text is enough, trace runs a reader to its end and flattens the
 * walk into one string, with "!" ahead of the message if the walk fails. The tests for own text,
 * sticky errors and very wide tags drive a reader by hand, because they depend on which call
 * follows which or on the token itself.
 */
#include "internal/platform/xml/reader.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn::xml {
namespace {

// Braces keep a resolved name apart from a plain one: local name a in namespace u shows as {u}a,
// and without a namespace as a.
std::string shownName(const XmlName& n) { return n.space.empty() ? n.local : "{" + n.space + "}" + n.local; }

// The walk of `doc` as one line: "<name a=v>", "'text'", "</name>", and
// "!error" when the walk fails.
std::string trace(std::string_view doc, XmlReaderOptions options = {}) {
  XmlReader r(doc, options);
  std::string out;
  // The bound keeps a reader that never reaches EndOfDocument from hanging the test run; after
  // 10000 tokens the string ends in "!no end" instead.
  for (int guard = 0; guard < 10000; ++guard) {
    auto tok = r.next();
    // Tokens read before the failure stay in front of the message, so tests for errors search the
    // string rather than compare all of it.
    if (!tok) return out + "!" + tok.error().message();
    switch (tok->kind) {
      case XmlTokenKind::StartElement:
        out += "<" + shownName(tok->name);
        for (const auto& a : tok->attrs) out += " " + shownName(a.name) + "=" + a.value;
        out += ">";
        break;
      case XmlTokenKind::EndElement: out += "</" + shownName(tok->name) + ">"; break;
      case XmlTokenKind::CharData: out += "'" + tok->text + "'"; break;
      case XmlTokenKind::EndOfDocument: return out;
    }
  }
  return out + "!no end";
}

TEST(XmlReader, WalksNamespacesTextAndAttributes) {
  // The DOCTYPE holds ">" inside a quoted value and "] >" inside a comment, and neither may end it
  // early. Prefix ax is bound again on one element only, and xmlns="" takes the default namespace
  // away from inner and its child x.
  constexpr std::string_view doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- feed -->\n"
      "<!DOCTYPE feed [ <!ENTITY x \"a>b\"> <!-- ] > --> ]>\n"
      "<feed xmlns=\"urn:atom\" xmlns:ax=\"urn:ax\" ax:k='1&amp;2' plain=\"a\tb\r\nc\">"
      "<ax:entry><title>A &lt;b&gt; &#65;&#x42; <![CDATA[<i>&amp;</i>]]><!-- c --><?pi x?> z</title>"
      "<empty/><inner xmlns=\"\"><x/></inner>"
      "<ax:p xmlns:ax=\"urn:other\"/><ax:q/></ax:entry>\r\n</feed>\n<!-- after -->\n";
  // The tab and the "\r\n" in plain each become one space, while "\r\n" in text becomes "\n". The
  // title is a single CharData token although a CDATA section, a comment and a processing
  // instruction interrupt it, and &amp; stays undecoded inside CDATA. After ax:p closes, ax means
  // urn:ax again, so ax:q resolves to that. The xmlns declarations don't show up as attributes,
  // and white space outside the root gives no token.
  EXPECT_EQ(trace(doc),
            "<{urn:atom}feed {urn:ax}k=1&2 plain=a b c>"
            "<{urn:ax}entry><{urn:atom}title>'A <b> AB <i>&amp;</i> z'</{urn:atom}title>"
            "<{urn:atom}empty></{urn:atom}empty><inner><x></x></inner>"
            "<{urn:other}p></{urn:other}p><{urn:ax}q></{urn:ax}q></{urn:ax}entry>'\n'</{urn:atom}feed>");
}

TEST(XmlReader, OwnTextSkipsNestedElements) {
  XmlReader r("<a><b>one<c>skip<d>deep</d></c> two</b><e/><f>x</f></a>");
  ASSERT_TRUE(r.next());  // <a>
  auto b = r.next();      // <b>
  ASSERT_TRUE(b && b->name.local == "b");
  auto text = r.readOwnText();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "one two");
  // Only <a> is still open, which shows that readOwnText consumed </b> as well as the nested
  // elements.
  EXPECT_EQ(r.depth(), 1u);
  auto e = r.next();  // <e/>
  ASSERT_TRUE(e && e->name.local == "e");
  // For <e/> the reader still reports an EndElement, and readOwnText has to consume it; otherwise
  // the next token would be that end tag and not <f>.
  auto empty = r.readOwnText();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto f = r.next();
  ASSERT_TRUE(f && f->name.local == "f");
  ASSERT_TRUE(r.skipElement());
  auto end = r.next();
  ASSERT_TRUE(end && end->kind == XmlTokenKind::EndElement && end->name.local == "a");
  auto eod = r.next();
  ASSERT_TRUE(eod && eod->kind == XmlTokenKind::EndOfDocument);
}

TEST(XmlReader, RefusesMalformedDocuments) {
  struct Case {
    const char* doc;
    const char* error;
  } cases[] = {
      {"", "line 1: no root element"},
      {"  <!-- only a comment -->", "no root element"},
      {"<a><b></a>", "element <b> closed by </a>"},
      {"<ab><a></ab></ab>", "element <a> closed by </ab>"},
      {"<a><ab></a></ab>", "element <ab> closed by </a>"},
      {"<a>\n<b>\n", "line 3: unexpected end of document: element <b> not closed"},
      {"<a", "unexpected end of document in tag <a>"},
      {"<1a/>", "invalid element name"},
      {"<a:b:c/>", "invalid name \"a:b:c\""},
      {"<p:a/>", "undeclared namespace prefix \"p\""},
      {"<a p:x=\"1\"/>", "undeclared namespace prefix \"p\""},
      {"<a>&nbsp;</a>", "undefined entity \"nbsp\""},
      {"<a>& b</a>", "malformed entity reference"},
      {"<a>&#;</a>", "malformed character reference"},
      {"<a>&#0;</a>", "character reference to an illegal character"},
      {"<a>&#x110000;</a>", "illegal character"},
      {"<a>&#99999999999999999999;</a>", "illegal character"},
      {"<a x=\"1\" x=\"2\"/>", "duplicate attribute \"x\""},
      {"<a xmlns:p=\"u\" xmlns:q=\"u\" p:x=\"1\" q:x=\"2\"/>", "duplicate attribute \"x\""},
      {"<a x=1/>", "attribute value not quoted"},
      {"<a x/>", "attribute \"x\" without value"},
      {"<a x=\"<\"/>", "\"<\" in an attribute value"},
      {"<a x=\"1\"y=\"2\"/>", "malformed tag <a>"},
      {"<a xmlns:p=\"\"/>", "empty namespace for prefix \"p\""},
      {"<a><!-- x -- y --></a>", "\"--\" inside a comment"},
      {"<a><!-- x </a>", "unclosed comment"},
      {"<a>x ]]> y</a>", "\"]]>\" in text"},
      {"<a><![CDATA[ x </a>", "unclosed CDATA section"},
      {"<a/><b/>", "content after the root element"},
      {"<a/>text", "content after the root element"},
      {"text<a/>", "content before the root element"},
      {"<a><!DOCTYPE a></a>", "unexpected \"<!\" in content"},
      {"<!DOCTYPE a><!DOCTYPE a><a/>", "second DOCTYPE"},
      {"<!DOCTYPE a [<!ENTITY e \"boom\">]><a>&e;</a>", "undefined entity \"e\""},
      {"<!DOCTYPE a [ <a/>", "unclosed DOCTYPE"},
      {"<a>\xFF</a>", "invalid UTF-8"},
      {"<a>\x01</a>", "illegal character U+0001"},
      {"<a x=\"\xC3\"/>", "invalid UTF-8"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "unsupported encoding \"ISO-8859-1\""},
      {"\xFF\xFE<\0a\0/\0>\0", "unsupported encoding \"UTF-16\""},
      {"<?xml encoding=\"UTF-8\"?><a/>", "XML declaration without version"},
      {" <?xml version=\"1.0\"?><a/>", "XML declaration not at the start of the document"},
      {"<a><?xml version=\"1.0\"?></a>", "XML declaration not at the start of the document"},
      {"<a></a >x</a>", "content after the root element"},
      {"<a></ a>", "invalid end tag"},
  };
  for (const auto& c : cases) {
    std::string got = trace(c.doc);
    // The first "!" is the marker from trace as long as no row yields names, values or text
    // containing one before its error; new rows must keep to that.
    auto bang = got.find('!');
    ASSERT_NE(bang, std::string::npos) << "accepted: " << c.doc;
    EXPECT_NE(got.find(c.error), std::string::npos) << c.doc << " gave " << got;
    // The 22 characters are the marker and the fixed start of the message, stopping just before
    // the line number varies.
    EXPECT_EQ(got.substr(bang, 22), "!XML syntax error on l") << c.doc;
  }
}

TEST(XmlReader, ErrorsAreSticky) {
  XmlReader r("<a><b>text</c><ok/></a>");
  ASSERT_TRUE(r.next());
  ASSERT_TRUE(r.next());
  // The walk is inside <b> when </c> arrives, so the error comes up within readOwnText; the loop
  // then checks that next gives that same error and does not go on to <ok/>.
  auto text = r.readOwnText();
  ASSERT_FALSE(text);
  for (int i = 0; i < 3; ++i) {
    auto again = r.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), text.error());
  }
}

TEST(XmlReader, HostileDocumentsStayBounded) {
  // Deep nesting stops at the bound instead of growing the stack of open
  // elements without limit.
  std::string deep;
  // The input is about 3 MB of open tags, but the walk should end at the 257th, the first beyond
  // the default depth of 256.
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  EXPECT_NE(trace(deep).find("elements nested deeper than 256"), std::string::npos);
  // An empty element counts towards the depth too: <c/> would be the third open element and is
  // refused, while <b/> in the next check just reaches the limit of 2.
  EXPECT_NE(trace("<a><b><c/></b></a>", {.maxDepth = 2}).find("nested deeper than 2"), std::string::npos);
  EXPECT_EQ(trace("<a><b/></a>", {.maxDepth = 2}), "<a><b></b></a>");

  // A tag with very many attributes and namespace declarations is checked
  // for duplicates without quadratic work.
  std::string wide = "<a";
  for (int i = 0; i < 200'000; ++i) wide += " xmlns:p" + std::to_string(i) + "=\"u" + std::to_string(i) + "\"";
  // All these attributes share the local name x and differ only by namespace, so a check that
  // compared each with those before it would need about 20 billion comparisons.
  for (int i = 0; i < 200'000; ++i) wide += " p" + std::to_string(i) + ":x=\"1\"";
  wide += "/>";
  XmlReader r(wide);
  auto tok = r.next();
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->attrs.size(), 200'000u);

  // A document cut anywhere is an error, never a complete-looking walk.
  constexpr std::string_view doc = "<feed><entry><id>1</id><title>t &amp; u</title></entry></feed>";
  // The cut runs from the empty document to one byte short of the end; the full length is left out
  // because that document is well formed.
  for (std::size_t cut = 0; cut < doc.size(); ++cut)
    EXPECT_NE(trace(doc.substr(0, cut)).find('!'), std::string::npos) << cut;
}

}  // namespace
}  // namespace quarn::xml
