/*
 * Checks the JSON form of a search response by reading text, writing it back and comparing the
 * result byte for byte. Reading is lenient about missing keys and nulls but strict about types, so
 * both sides are covered, the strict one with the exact error text. Writing is checked for key
 * order, for the difference between null and [], and for failure on a number that JSON cannot
 * hold. The tests share no state, only a helper that turns a write into one string.
 */
#include "internal/contracts/search_response.h"

#include <string>

#include <gtest/gtest.h>

namespace quarn::contracts {
namespace {

// Folds a failed write into the returned text, so that a comparison with expected JSON shows the
// reason when it fails. What was written before the failure is dropped, since it may be half a
// document.
std::string Written(const SearchResponse& r) {
  std::string out;
  Result<void> ok = WriteSearchResponseJSON(r, out);
  return ok ? out : "error: " + ok.error().message();
}

TEST(SearchResponse, ReadsAndWritesAnUpstreamAnswer) {
  Result<SearchResponse> r = ParseSearchResponse(R"({
    "query": "q & a", "number_of_results": 12, "paging": true,
    "results": [{"title": "t", "url": "u", "score": 1.0, "x": 1e2}, null],
    "answers": ["plain text", {"answer": "42", "url": "https://a", "n": 1.0, "big": 12345678901234567890}],
    "corrections": ["c"], "infoboxes": [{"infobox": "I", "attributes": [{"v": 1e2}]}],
    "suggestions": [],
    "unresponsive_engines": [["google", "timeout", "extra"], ["bing"], []]
  })");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Query, "q & a");
  EXPECT_EQ(r->NumberOfResults, 12);
  // ASSERT rather than EXPECT, because the lines below index the rows and would read past the end
  // of a shorter list.
  ASSERT_EQ(r->Results.size(), 2u);
  // The object row keeps its source form and the null row has none. That is why the first is
  // written with just its own four keys and the second with the full set of default fields.
  EXPECT_TRUE(r->Results[0].raw);
  EXPECT_FALSE(r->Results[1].raw);
  ASSERT_EQ(r->Answers.size(), 2u);
  EXPECT_EQ(json::Find(r->Answers[0], "answer")->as_string().value(), "plain text");
  // The first two elements make the pair: "extra" is dropped, ["bing"] gets an empty reason, and
  // [] becomes two empty strings.
  EXPECT_EQ(r->UnresponsiveEngines, (List<UnresponsiveEngine>{{"google", "timeout"}, {"bing", ""}, {"", ""}}));

  // Row literals stay exact; numbers of answers and infoboxes are doubles.
  const std::string want =
      R"({"query":"q \u0026 a","number_of_results":12,)"
      R"("results":[{"score":1.0,"title":"t","url":"u","x":1e2},)"
      R"({"category":"","close_group":false,"content":"","engine":"","engines":null,"open_group":false,)"
      R"("parsed_url":null,"positions":null,"priority":"","pubdate":null,"score":0,"template":"",)"
      R"("thumbnail":"","title":"","url":null}],)"
      R"("answers":[{"answer":"plain text"},{"answer":"42","big":12345678901234567000,"n":1,"url":"https://a"}],)"
      R"("corrections":["c"],"infoboxes":[{"attributes":[{"v":100}],"infobox":"I"}],"suggestions":[],)"
      R"("unresponsive_engines":[["google","timeout"],["bing",""],["",""]]})";
  // 12345678901234567890 has passed through a double, which holds about 17 significant digits, and
  // so ends in 000; in the same way 1.0 comes out as 1 and 1e2 as 100. "paging" is no field of the
  // response and is gone.
  EXPECT_EQ(Written(*r), want);
  Result<SearchResponse> again = ParseSearchResponse(want);
  ASSERT_TRUE(again);
  // Written text is a fixed point: read and written again it gives the same bytes, although the
  // row that began as null is now read from a full object.
  EXPECT_EQ(Written(*again), want);
}

TEST(SearchResponse, AbsentAndEmptyLists) {
  SearchResponse r;
  EXPECT_EQ(Written(r), R"({"query":"","number_of_results":0,"results":null,"answers":null,"corrections":null,)"
                        R"("infoboxes":null,"suggestions":null,"unresponsive_engines":null})");
  // Empty() makes a list that is present with no elements, which the writer keeps apart from the
  // absent list of a default response.
  r.Results = List<MainResult>::Empty();
  r.Answers = List<json::Object>::Empty();
  r.Corrections = List<std::string>::Empty();
  r.Infoboxes = List<json::Object>::Empty();
  r.Suggestions = List<std::string>::Empty();
  r.UnresponsiveEngines = List<UnresponsiveEngine>::Empty();
  const std::string empty = R"({"query":"","number_of_results":0,"results":[],"answers":[],"corrections":[],)"
                            R"("infoboxes":[],"suggestions":[],"unresponsive_engines":[]})";
  EXPECT_EQ(Written(r), empty);
  EXPECT_EQ(ParseSearchResponse(empty).value(), r);

  // Missing keys and nulls leave lists absent; a null document is an empty response.
  Result<SearchResponse> sparse = ParseSearchResponse(R"({"query":"x","results":null})");
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->Results.absent());
  EXPECT_TRUE(sparse->Answers.absent());
  EXPECT_EQ(ParseSearchResponse("null").value(), SearchResponse{});
}

// Where a key is at fault, the error carries the path to it: the key, the index of the element
// and, for an engine pair, the index inside it, as in unresponsive_engines[0][1] for the 5 in
// [["google",5]]. Some rows put a valid element ahead of the bad one, so that an index of 1 shows
// the position is really counted.
TEST(SearchResponse, WrongTypesFailTheWholeRead) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {R"({"corrections":["a",1]})", "corrections[1]: expected string, got number"},
      {R"({"number_of_results":"3"})", "number_of_results: expected integer, got string"},
      {R"({"number_of_results":1.5})", "number_of_results: expected integer, got 1.5"},
      {R"({"query":["q"]})", "query: expected string, got array"},
      {R"({"answers":[{"a":1},3]})", "answers[1]: expected object, got number"},
      {R"({"answers":"text"})", "answers: expected array, got string"},
      {R"({"answers":[{"n":1e400}]})", "answers[0]: number 1e400 out of range"},
      {R"({"infoboxes":["text"]})", "infoboxes[0]: expected object, got string"},
      {R"({"results":{}})", "results: expected array, got object"},
      {R"({"results":[{},"row"]})", "results[1]: cannot read a result row from a JSON string"},
      {R"({"suggestions":[true]})", "suggestions[0]: expected string, got boolean"},
      {R"({"unresponsive_engines":["google"]})", "unresponsive_engines[0]: expected array, got string"},
      {R"({"unresponsive_engines":[["google",5]]})", "unresponsive_engines[0][1]: expected string, got number"},
      {R"([])", "cannot read a search response from a JSON array"},
      // After the reader's prefix comes the JSON library's own reason.
      {R"(<html>)", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    Result<SearchResponse> r = ParseSearchResponse(c.json);
    ASSERT_FALSE(r) << c.json;
    // The trailing ": " marks a row as a prefix. A new row whose full message ended that way would
    // be compared loosely too.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.json << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.json;
    }
  }
  // Extra elements of an engine pair are dropped unread, whatever their type.
  EXPECT_TRUE(ParseSearchResponse(R"({"unresponsive_engines":[["a","b",{"x":1}]]})"));
}

// Two documents in a row: by default the second fails the read, and with the option the first is
// returned and the rest ignored.
TEST(SearchResponse, TrailingDataOnlyWhenAllowed) {
  constexpr std::string_view text = R"({"query":"x"} {"query":"y"})";
  EXPECT_FALSE(ParseSearchResponse(text));
  Result<SearchResponse> r = ParseSearchResponse(text, {.allow_trailing_data = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Query, "x");
}

TEST(SearchResponse, NonFiniteScoreFailsTheWrite) {
  SearchResponse r;
  // The division gives positive infinity. Everything else in the row keeps its default, so the
  // failure can come from the score alone.
  r.Results.emplace_back().Score = 1.0 / 0.0;
  std::string out;
  Result<void> ok = WriteSearchResponseJSON(r, out);
  ASSERT_FALSE(ok);
  // The message runs from the outside in: the row's index, the field being written, then the
  // reason the number was refused.
  EXPECT_EQ(ok.error().message(), "results[0]: write score: JSON cannot represent +Inf");
}

}  // namespace
}  // namespace quarn::contracts
