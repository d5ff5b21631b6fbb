/*
 * Table-driven checks of the form reader, from the single parsers up to whole requests. Most cases
 * build a Form or a request, flatten the result to owned name and value pairs and compare them in
 * order, so a wrong order fails just as a wrong value does. The multipart parser is tried directly
 * on raw documents and again through ReadForm, which must also drop what a failed parse left
 * behind.
 */
#include "internal/search/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarn::search {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies each parameter into owned strings, since at() returns views into the form's buffer; the
// pairs can thus outlive a temporary form such as the one ReadForm returns.
Pairs pairsOf(const Form& f) {
  Pairs out;
  for (std::size_t i = 0; i < f.size(); ++i) out.emplace_back(f.at(i).name, f.at(i).value);
  return out;
}

// An empty `contentType` adds no header at all, so the "no content type" case tests a missing
// header rather than an empty one.
http::Request request(std::string method, std::string query, std::string contentType = "", std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.raw_query = std::move(query);
  if (!contentType.empty()) r.header.add("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

// A bare '+' becomes a blank while "%2B" stays a plus, so "a+b%20c%2B" reads as "a b c+". A
// semicolon costs the whole stretch up to the next '&': "a=1;b=2&c=3" keeps only c. Nothing
// between two '&' adds nothing, but "=v" counts as a pair with an empty name.
TEST(Form, URLEncodedPairs) {
  struct Case {
    std::string text;
    Pairs want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"q=a+b%20c%2B", {{"q", "a b c+"}}},
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      // Malformed pairs are skipped, the rest kept.
      {"a=%zz&b=2", {{"b", "2"}}},
      {"a=%4&b=2", {{"b", "2"}}},
      {"bad%=1&b=%41", {{"b", "A"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"x;=1&y=%", {}},
      {"n=%00%ff", {{"n", std::string("\0\xff", 2)}}},
  };
  for (const Case& c : cases) {
    Form f;
    f.addURLEncoded(c.text);
    EXPECT_EQ(pairsOf(f), c.want) << c.text;
  }
}

TEST(Form, FirstValueAndPresence) {
  Form f;
  // get() returns "" both for the empty "e" and for the absent "z"; only has() tells them apart.
  f.addURLEncoded("a=1&a=2&e=");
  EXPECT_EQ(f.get("a"), "1");
  EXPECT_EQ(f.get("e"), "");
  EXPECT_TRUE(f.has("e"));
  EXPECT_FALSE(f.has("z"));
  EXPECT_EQ(f.get("z"), "");
}

TEST(ReadForm, SourcesAndOrder) {
  const std::string multipart =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"q\"\r\n\r\n"
      "from multipart\r\n"
      "--XyZ--\r\n";
  // Cases that put `q` in both query and body pin the order: a URL-encoded body comes first, a
  // multipart one last. The method is matched by case, the media type is not.
  struct Case {
    std::string name;
    http::Request req;
    Pairs want;
  } cases[] = {
      {"GET ignores the body",
       request("GET", "q=query", "application/x-www-form-urlencoded", "q=body"),
       {{"q", "query"}}},
      {"POST body ahead of query",
       request("POST", "q=query", "application/x-www-form-urlencoded", "q=body&x=1"),
       {{"q", "body"}, {"x", "1"}, {"q", "query"}}},
      {"PUT", request("PUT", "", "application/x-www-form-urlencoded; charset=UTF-8", "q=body"), {{"q", "body"}}},
      {"PATCH, type in capitals", request("PATCH", "", "Application/X-WWW-Form-URLEncoded", "q=body"), {{"q", "body"}}},
      {"DELETE ignores the body", request("DELETE", "", "application/x-www-form-urlencoded", "q=body"), {}},
      {"lower-case method is not POST", request("post", "", "application/x-www-form-urlencoded", "q=body"), {}},
      {"no content type", request("POST", "a=1", "", "q=body"), {{"a", "1"}}},
      {"other content type", request("POST", "a=1", "application/json", "{\"q\":1}"), {{"a", "1"}}},
      {"multipart after query",
       request("POST", "q=query", "multipart/form-data; boundary=XyZ", multipart),
       {{"q", "query"}, {"q", "from multipart"}}},
      {"multipart without boundary", request("POST", "a=1", "multipart/form-data", multipart), {{"a", "1"}}},
      {"multipart, wrong boundary",
       request("POST", "a=1", "multipart/form-data; boundary=other", multipart),
       {{"a", "1"}}},
      {"multipart on GET", request("GET", "a=1", "multipart/form-data; boundary=XyZ", multipart), {{"a", "1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairsOf(ReadForm(c.req)), c.want) << c.name;
}

TEST(ReadForm, OversizedOrUnreadBodyAddsNothing) {
  // Seven bytes of real input, then one long run of 'a' up to exactly the limit. The '&' ends the
  // value of `q`, so the padding becomes a separate name and `q` still reads "body".
  std::string body = "q=body&";
  body.resize(kMaxFormBodyBytes, 'a');
  http::Request atCap = request("POST", "z=1", "application/x-www-form-urlencoded", body);
  EXPECT_EQ(ReadForm(atCap).get("q"), "body");

  body += 'a';  // one byte over
  http::Request over = request("POST", "z=1", "application/x-www-form-urlencoded", body);
  EXPECT_EQ(pairsOf(ReadForm(over)), (Pairs{{"z", "1"}}));

  // The body is tiny here, so the flag alone must be enough to make ReadForm ignore it.
  http::Request flagged = request("POST", "z=1", "application/x-www-form-urlencoded", "q=body");
  flagged.body_too_large = true;
  EXPECT_EQ(pairsOf(ReadForm(flagged)), (Pairs{{"z", "1"}}));
}

// In the "--bb" case the search for a line break plus "--b" does hit, but the leftover "b" makes
// that line content and the search goes on. The empty content case covers both ways to an empty
// value: a blank line before the delimiter, and a delimiter directly after the headers.
TEST(ParseMultipartForm, Documents) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    Pairs want;
  } cases[] = {
      {"two values, preamble and epilogue",
       "preamble\r\n--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--b\r\ncontent-disposition: form-data; name=b\r\nContent-Type: text/plain\r\n\r\nline1\r\nline2\r\n"
       "--b--\r\nepilogue",
       true,
       {{"a", "1"}, {"b", "line1\r\nline2"}}},
      {"LF line ends and padding after the boundary",
       "--b  \nContent-Disposition: form-data; name=\"a\"\n\nx\n--b--\n",
       true,
       {{"a", "x"}}},
      {"file parts and parts without a name are no parameters",
       "--b\r\nContent-Disposition: form-data; name=\"up\"; filename=\"f.txt\"\r\n\r\nDATA\r\n"
       "--b\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n"
       "--b\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\nx\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"up2\"; filename=\"\"\r\n\r\nkept\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nv\r\n--b--",
       true,
       {{"up2", "kept"}, {"q", "v"}}},
      {"empty content",
       "--b\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"f\"\r\n\r\n--b--",
       true,
       {{"e", ""}, {"f", ""}}},
      {"a line that only starts like the boundary is content",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--bb\r\ny\r\n--b--",
       true,
       {{"a", "x\r\n--bb\r\ny"}}},
      {"quoted name with an escaped quote",
       "--b\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\n1\r\n--b--",
       true,
       {{"a\"b", "1"}}},
      {"malformed disposition skips only its part",
       "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n"
       "--b\r\nContent-Disposition: form-data; name=c\r\n\r\n2\r\n--b--",
       true,
       {{"c", "2"}}},
      {"only the closing boundary", "--b--\r\n", true, {}},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n", false, {}},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n", false, {}},
      {"header line without colon", "--b\r\nnot a header\r\n\r\n1\r\n--b--", false, {}},
      {"no boundary at all", "just text", false, {}},
      {"empty body", "", false, {}},
  };
  for (const Case& c : cases) {
    Form f;
    bool ok = parseMultipartForm(c.body, "b", f);
    EXPECT_EQ(ok, c.ok) << c.name;
    // After a failure the form's contents are unspecified, so the pairs are compared only on
    // success.
    if (ok) {
      EXPECT_EQ(pairsOf(f), c.want) << c.name;
    }
  }
  Form f;
  EXPECT_FALSE(parseMultipartForm("--\r\n--", "", f));
  // 71 characters is one more than the longest boundary accepted; such a boundary is refused
  // before the body is looked at.
  EXPECT_FALSE(parseMultipartForm("x", std::string(71, 'b'), f));
}

TEST(ReadForm, MalformedMultipartAddsNothingFromIt) {
  // The first part is complete, so the parser has already added q=v when the unterminated line
  // "broken" makes it fail. ReadForm must still return the query's parameter alone.
  http::Request r = request("POST", "a=1", "multipart/form-data; boundary=b",
                            "--b\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\nv\r\n--b\r\nbroken");
  EXPECT_EQ(pairsOf(ReadForm(r)), (Pairs{{"a", "1"}}));
}

TEST(ParseMediaType, Forms) {
  MediaType mt;
  // Blanks before a semicolon and a trailing semicolon are accepted, and "Boundary" is found under
  // its lower-case name.
  ASSERT_TRUE(parseMediaType("Multipart/Form-Data; Boundary=\"a b\" ; charset=utf-8;", mt));
  EXPECT_EQ(mt.type, "multipart/form-data");
  // ASSERT stops the test here on a null pointer, which the next line would dereference.
  ASSERT_NE(mt.param("boundary"), nullptr);
  EXPECT_EQ(*mt.param("boundary"), "a b");
  EXPECT_EQ(*mt.param("charset"), "utf-8");
  // A type without a slash is fine by itself, as "form-data" shows, so "a; x=1; x=2" fails only
  // for its repeated parameter.
  for (std::string bad : {"", "a/", "/b", "a b", "a; x", "a; x=", "a; x=1; x=2", "a; x=\"open", "a x=1"})
    EXPECT_FALSE(parseMediaType(bad, mt)) << bad;
}

}  // namespace
}  // namespace quarn::search
