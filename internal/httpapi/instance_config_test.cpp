/*
 * Checks the description both as raw text and as parsed JSON. The text checks pin what parsing
 * would hide, such as key order, compactness and the final line feed, while the parsed checks
 * compare engines and categories with what the planner reports.
 */
#include "internal/httpapi/instance_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/search/planner.h"
#include "internal/platform/json/reader.h"

namespace quarn::httpapi {
namespace {

using ::testing::ElementsAre;

// A missing key or a value that is not an array gives an empty list, so an empty result alone does
// not prove the key exists. An element that is not a string becomes a marker, which makes the
// comparison fail and keeps the positions of the others.
std::vector<std::string> Texts(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->if_array()) return out;
  for (const auto& e : *v->if_array()) out.push_back(e.if_string() ? *e.if_string() : "<not a string>");
  return out;
}

TEST(InstanceConfig, ListsTheCatalogueInOrder) {
  auto text = InstanceConfigJSON(InstanceInfo{"upstream", std::chrono::seconds(1), {}});
  ASSERT_TRUE(text) << text.error().message();
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (const auto& e : *doc->find("engines")->if_array()) names.push_back(*e.find("name")->if_string());
  EXPECT_EQ(names, search::defaultPortedEngines());
}

TEST(InstanceConfig, DescribesEveryEngine) {
  InstanceInfo info{"upstream", std::chrono::milliseconds(2500), {"google", "arxiv"}};
  auto text = InstanceConfigJSON(info);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->back(), '\n');
  // The first line feed found must also be the last byte, which rules out any earlier one.
  EXPECT_EQ(text->find('\n'), text->size() - 1) << "compact, one line";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text->rfind("{\"instance_name\":\"quarn\",\"version\":\"0.1\",\"categories\":[", 0), 0u);
  EXPECT_NE(text->find(R"("plugins":[],"autocomplete":"upstream","safe_search":0,"default_locale":"",)"
                       R"("default_theme":"simple","locales":{}})"),
            std::string::npos);

  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Texts(doc->find("categories")), search::plannerCategories());
  const json::Array* list = doc->find("engines")->if_array();
  ASSERT_NE(list, nullptr);
  // Pins the size of the engine table: adding or removing an engine means changing this number.
  ASSERT_EQ(list->size(), 15u);

  // The pointers lead into the parsed document, so doc must outlive this map.
  std::map<std::string, const json::Value*> byName;
  for (const auto& e : *list) byName[*e.find("name")->if_string()] = &e;
  const json::Value& google = *byName.at("google");
  EXPECT_EQ(*google.find("enabled")->if_bool(), true);
  EXPECT_EQ(*google.find("shortcut")->if_string(), "google");
  EXPECT_EQ(*google.find("paging")->if_bool(), true);
  EXPECT_EQ(*google.find("language_support")->if_bool(), true);
  EXPECT_EQ(*google.find("safesearch")->if_bool(), true);
  EXPECT_EQ(*google.find("time_range_support")->if_bool(), false);
  // The parser hands numbers over as text, so this compares the written digits, not a rounded
  // double.
  EXPECT_EQ(*google.find("timeout")->if_number(), "2.5");
  EXPECT_THAT(Texts(google.find("categories")), ElementsAre("general"));

  EXPECT_EQ(*byName.at("arxiv")->find("enabled")->if_bool(), true);
  EXPECT_THAT(Texts(byName.at("arxiv")->find("categories")), ElementsAre("science", "scientific publications"));
  EXPECT_EQ(*byName.at("bing")->find("enabled")->if_bool(), false);
  EXPECT_EQ(*byName.at("braveapi")->find("time_range_support")->if_bool(), true);
  // The page engine is reachable by name only.
  EXPECT_TRUE(Texts(byName.at("brave")->find("categories")).empty());
  EXPECT_THAT(Texts(byName.at("ddg_images")->find("categories")), ElementsAre("images"));
}

TEST(InstanceConfig, WholeSecondsAndWikipedia) {
  auto text = InstanceConfigJSON({"wikipedia", std::chrono::seconds(10), {}});
  ASSERT_TRUE(text);
  // The closing brace ties the match to the whole number and to timeout being the engine's last
  // key; 10 seconds must come out without a fraction.
  EXPECT_NE(text->find(R"("timeout":10})"), std::string::npos);
  EXPECT_NE(text->find(R"("autocomplete":"wikipedia")"), std::string::npos);
  // With an empty local set no engine may be reported as enabled.
  EXPECT_EQ(text->find(R"("enabled":true)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::httpapi
