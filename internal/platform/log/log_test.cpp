/*
 * Checks the text of log records, either captured through a Logger whose sink is a lambda or built
 * directly by FormatRecord. The direct calls pass the epoch as the time, so the whole line can be
 * compared exactly.
 */
#include "internal/platform/log/log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarn::log {
namespace {

TEST(Log, RecordHoldsTimeLevelMsgAndAttributesInOrder) {
  std::string got;
  Logger logger([&](std::string_view line) { got += line; }, Level::Info);
  logger.info("quarn starting", {{"addr", ":8080"}, {"cache", false}, {"rate_limit", true}, {"n", 3}});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  // The time differs on each run, so only the part after it is matched, up to the closing brace.
  auto msgPos = got.find(
      "\"level\":\"INFO\",\"msg\":\"quarn starting\",\"addr\":\":8080\",\"cache\":false,"
      "\"rate_limit\":true,\"n\":3}");
  EXPECT_NE(msgPos, std::string::npos) << got;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(got.rfind("{\"time\":\"", 0), 0u) << got;
}

TEST(Log, DebugDroppedAtInfo) {
  int lines = 0;
  Logger logger([&](std::string_view) { ++lines; }, Level::Info);
  logger.debug("hidden");
  logger.warn("shown");
  // Debug is -4, below Info at 0, and Warn is 4, so one of the two calls reaches the sink.
  EXPECT_EQ(lines, 1);
}

TEST(Log, StringsEscapedHtmlSafeAndInvalidUtf8Replaced) {
  // Keys, messages and values alike; a bad byte is written as U+FFFD itself.
  const std::string_view text("<a>&\"\\\n\x01\xff\xe2\x80\xa8", 12);
  const std::string escaped = "\"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\u0001\xEF\xBF\xBD\\u2028\"";
  auto line = FormatRecord(std::chrono::system_clock::time_point{}, Level::Info, text, {Attr(std::string(text), text)});
  EXPECT_EQ(line, "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"INFO\",\"msg\":" + escaped + "," + escaped + ":" +
                      escaped + "}\n");
}

TEST(Log, DurationsAreNanoseconds) {
  auto line = FormatRecord(std::chrono::system_clock::time_point{}, Level::Warn, "m",
                           {Attr("d", std::chrono::milliseconds(5))});
  // 5 ms is 5,000,000 ns, written without quotes.
  EXPECT_EQ(line, "{\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":\"WARN\",\"msg\":\"m\",\"d\":5000000}\n");
}

}  // namespace
}  // namespace quarn::log
