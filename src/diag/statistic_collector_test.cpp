/*
 * Exercises the statistic collector as a JSON tree addressed by slash-separated paths, which Get
 * renders to text and caches. The tests write figures straight into the tree member, so they also
 * cover the changed flag: after a rendering, a direct write stays unseen until the flag is set.
 * Since the text ends in a time stamp, WithoutStamp checks and cuts off that tail before the JSON
 * is compared. The cache tests compare whole texts instead, so that a new stamp could show up.
 */
#include "diag/statistic_collector.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/utfconv.h"

namespace {

// The rendering without its time stamp; checks that the stamp has the right form.
std::wstring WithoutStamp(const std::wstring& text) {
  const size_t length = 23;  // YYYY/MM/DD HH:MM:SS.mmm
  EXPECT_GE(text.size(), length);
  // EXPECT_GE does not end the test, and the subtraction below would wrap for a shorter text.
  if (text.size() < length) return text;
  const std::string stamp = text::UTF16_UTF8(text.substr(text.size() - length));
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})"))) << stamp;
  return text.substr(0, text.size() - length);
}

TEST(StatisticCollectorTest, TreeOfNamedNodesWithFigures) {
  auto stats = CreateStatisticCollector();
  EXPECT_TRUE(stats->AddNode(L"Core", L"Core"));
  EXPECT_TRUE(stats->AddNode(L"Core/CPU", L"CPU load, %"));
  EXPECT_TRUE(stats->AddNode(L"Core/EventProcessingTime", L"Event processing, ms"));
  stats->tree.At(L"Core/CPU/min", L'/') = 0.5;
  stats->tree.At(L"Core/CPU/avg", L'/') = 1.25;
  stats->tree.At(L"Core/CPU/max", L'/') = 3.0;
  // An integer figure is rendered as 2, while the double 3.0 above keeps its point. The members
  // come out sorted by key, not in the order written.
  stats->tree.At(L"Core/EventProcessingTime/avg", L'/') = 2;
  stats->changed = true;
  EXPECT_EQ(WithoutStamp(stats->Get()),
            L"{\"Core\":{\"CPU\":{\"avg\":1.25,\"max\":3.0,\"min\":0.5,\"name\":\"CPU load, %\"},"
            L"\"EventProcessingTime\":{\"avg\":2,\"name\":\"Event processing, ms\"},\"name\":\"Core\"}}");
  EXPECT_FALSE(stats->changed);
}

TEST(StatisticCollectorTest, AddNodeMakesTheWayAndKeepsOtherMembers) {
  StatisticCollector stats;
  EXPECT_FALSE(stats.AddNode(L""));
  EXPECT_EQ(stats.tree.Type(), JSON::Undefined);

  EXPECT_TRUE(stats.AddNode(L"x/y/z", L"Z"));
  EXPECT_EQ(stats.tree.GetString(), L"{\"x\":{\"y\":{\"z\":{\"name\":\"Z\"}}}}");
  stats.tree.At(L"x/y/z/n", L'/') = 7;
  EXPECT_TRUE(stats.AddNode(L"x/y/z"));  // no name: the old one stays
  EXPECT_TRUE(stats.AddNode(L"x/y/z", L"Zed"));
  EXPECT_EQ(stats.tree.GetString(), L"{\"x\":{\"y\":{\"z\":{\"n\":7,\"name\":\"Zed\"}}}}");
}

TEST(StatisticCollectorTest, UndefinedNodesCannotBeRendered) {
  StatisticCollector stats;
  EXPECT_THROW(stats.Get(), JSON::Exception);  // the tree itself is still undefined
  EXPECT_TRUE(stats.changed);

  EXPECT_TRUE(stats.AddNode(L"x/y/z"));  // an undefined member until a value comes
  // A failed rendering must leave the flag set and no text behind, or a later Get could take the
  // cache for valid.
  EXPECT_THROW(stats.Get(), JSON::Exception);
  EXPECT_TRUE(stats.changed);
  EXPECT_TRUE(stats.text.empty());

  stats.tree.At(L"x/y/z", L'/') = L"ready";
  EXPECT_EQ(WithoutStamp(stats.Get()), L"{\"x\":{\"y\":{\"z\":\"ready\"}}}");
}

TEST(StatisticCollectorTest, CachedUntilTheTreeChanges) {
  StatisticCollector stats;
  stats.AddNode(L"a", L"A");
  stats.AddNode(L"b", L"B");
  const std::wstring first = stats.Get();
  stats.tree.At(L"a/v", L'/') = 1;  // a direct write without the flag is not seen
  EXPECT_EQ(stats.Get(), first);

  EXPECT_FALSE(stats.DelNode(L"c"));
  EXPECT_FALSE(stats.DelNode(L"a/missing/v"));
  EXPECT_FALSE(stats.changed);
  EXPECT_EQ(stats.Get(), first);

  EXPECT_TRUE(stats.DelNode(L"b"));
  // The deletion makes Get render again, so the value written directly to a/v earlier appears now
  // too.
  EXPECT_EQ(WithoutStamp(stats.Get()), L"{\"a\":{\"name\":\"A\",\"v\":1}}");
}

TEST(StatisticCollectorTest, JsonErrorsPassThroughAndLeaveTheCache) {
  StatisticCollector stats;
  stats.AddNode(L"a", L"A");
  const std::wstring first = stats.Get();
  EXPECT_THROW(stats.AddNode(L"a/name/x", L"X"), JSON::Exception);  // "name" is a string
  EXPECT_THROW(stats.DelNode(L"a/name/x"), JSON::Exception);
  // Both failed calls leave the flag clear, so the old text is still served.
  EXPECT_FALSE(stats.changed);
  EXPECT_EQ(stats.Get(), first);
}

TEST(StatisticCollectorTest, GetValueIsADeepCopy) {
  StatisticCollector stats;
  stats.AddNode(L"a/b", L"B");
  JSON::Value copy = stats.GetValue();
  copy.At(L"a/b/name", L'/') = L"changed";
  EXPECT_EQ(stats.tree.GetString(), L"{\"a\":{\"b\":{\"name\":\"B\"}}}");
}

}  // namespace
