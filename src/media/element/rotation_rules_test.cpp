/*
 * Checks how rotation values and zones travel through JSON and a database row, and what is left
 * when input is missing or odd. The two readers differ on purpose in these tests: JSON keeps the
 * old scale for a value that does not convert, while a row turns a missing column into 0.
 * MapDbLoader plays the row and records the columns asked for. Exact JSON texts pin down which
 * members are left out.
 */
#include "media/element/rotation_rules.h"

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"
#include "media/testing/json_text.h"
#include "media/testing/map_db_loader.h"

namespace media {
namespace {

using media_testing::MapDbLoader;
using media_testing::Parse;

TEST(PhonoRotatorInfoTest, DefaultsWriteNothingButTheColumns) {
  PhonoRotatorInfo rules;
  JSON::Value json;
  rules.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{}");
  const DbValuesMap columns = rules.GetValuesMap();
  // Six scales and the restriction table: the columns are filled even at their defaults, unlike
  // the JSON members.
  EXPECT_EQ(columns.size(), 7u);
  for (const char* c : {"Mood", "Energy", "Tempo", "Tempo_End", "Texture", "Texture_End"})
    EXPECT_EQ(columns.at(c), L"3") << c;
  EXPECT_EQ(columns.at("DayRestrictions"), L"NULL");
}

TEST(PhonoRotatorInfoTest, RestrictionTable) {
  struct Case {
    std::wstring text;
    std::wstring written;  // without the prefix
  };
  // In the long case 340 digits are 170 bytes, of which 168 fit, so 336 digits come back.
  const Case cases[] = {
      {L"01ff00", L"01ff"},  // trailing zero bytes are not written
      {L"0x01ff00", L"01ff"},
      {L"abc", L"ab0c"},
      {L"0001", L"0001"},  // a zero byte before a non-zero one is
      {L"", L""},
      {std::wstring(340, L'1'), std::wstring(336, L'1')},  // 168 bytes; the rest is ignored
      {L"1\xDC00", L""},  // a lone surrogate: no UTF-8 form, no bytes
  };
  for (const Case& c : cases) {
    PhonoRotatorInfo rules;
    // Old bytes of 7 would show up in the result if the update did not reset what the text does
    // not reach.
    rules.DayRestrictions.fill(7);
    rules.UpdateDayRestrictions(c.text);
    EXPECT_EQ(rules.GetDayRestrictions(), c.written) << c.text.size();
  }
  PhonoRotatorInfo rules;
  rules.UpdateDayRestrictions(L"01ff00");
  JSON::Value json;
  rules.GetToJson(json);
  EXPECT_EQ(static_cast<const std::wstring&>(json[L"DayRestrictions"]), L"0x01ff");
  EXPECT_EQ(rules.GetValuesMap().at("DayRestrictions"), L"0x01ff");
}

TEST(PhonoRotatorInfoTest, JsonReadKeepsWhatDoesNotConvert) {
  PhonoRotatorInfo rules;
  rules.DayRestrictions[0] = 9;
  // -1 fits no unsigned field and 2.5 is no integer, so both scales stay 3. TextureEnd is read as
  // 3 but is absent from the text below because that is the default.
  ASSERT_TRUE(rules.SetFromJson(
      Parse(L"{\"Mood\": -1, \"Energy\": 2.5, \"TempoStart\": 5, \"TextureEnd\": 3,"
            L"\"RotationDateAllow\": 99, \"RotationDateUseYear\": true}")));
  EXPECT_EQ(rules.Mood, 3u);
  EXPECT_EQ(rules.Energy, 3u);
  EXPECT_EQ(rules.TempoStart, 5u);
  EXPECT_EQ(rules.RotationDateAllow, 99u);
  EXPECT_TRUE(rules.RotationDateUseYear);
  EXPECT_EQ(rules.DayRestrictions[0], 0);  // a missing table clears it
  JSON::Value json;
  rules.GetToJson(json);
  EXPECT_EQ(json.GetString(),
            L"{\"RotationDateAllow\":99,\"RotationDateUseYear\":1,\"TempoStart\":5}");
  EXPECT_FALSE(rules.SetFromJson(Parse(L"[]")));
}

TEST(PhonoRotatorInfoTest, DatabaseRow) {
  auto row = std::make_shared<MapDbLoader>(MapDbLoader::Row{
      {"Mood", "1"}, {"Tempo", "4"}, {"Texture_End", "5"}, {"DayRestrictions", "0x0102"}});
  PhonoRotatorInfo rules;
  // The row carries no rotation dates, so this value must survive the read.
  rules.RotationDateAllow = 7;
  rules.SetFromDb(row);
  EXPECT_EQ(rules.Mood, 1u);
  EXPECT_EQ(rules.Energy, 0u);  // a missing column reads as 0
  EXPECT_EQ(rules.TempoStart, 4u);
  EXPECT_EQ(rules.TextureEnd, 5u);
  EXPECT_EQ(rules.RotationDateAllow, 7u);
  EXPECT_EQ(rules.GetDayRestrictions(), L"0102");
  // The scales are asked for in table order, once each, and the restrictions last.
  const std::vector<std::string> order = {"Mood",    "Energy",      "Tempo",          "Tempo_End",
                                          "Texture", "Texture_End", "DayRestrictions"};
  EXPECT_EQ(row->asked, order);

  testing_log::ScopedProcessLog log;
  // C0 is not a valid UTF-8 byte; the whole text is dropped, the readable 01 included, and logged.
  rules.SetFromDb(std::make_shared<MapDbLoader>(MapDbLoader::Row{{"DayRestrictions", "01\xC0"}}));
  EXPECT_EQ(rules.GetDayRestrictions(), L"");
  EXPECT_EQ(log->Records().size(), 1u);
}

TEST(MediaZoneInfoTest, JsonForms) {
  MediaZoneInfo zones;
  // The number 5 becomes a default zone at index 1, so the third item stays third. The integer 1
  // is read as a double and written as 1.0.
  ASSERT_TRUE(zones.SetFromJson(
      Parse(L"{\"ZoneValue\": [{\"ZoneIndex\": 2}, 5, {\"ZoneBegin\": 1, \"ZoneEnd\": 2.5}]}")));
  ASSERT_EQ(zones.Zones.size(), 3u);
  EXPECT_EQ(zones.Zones[0].ZoneIndex, 2u);
  EXPECT_EQ(zones.Zones[0].ZoneBegin, -1.0);
  EXPECT_EQ(zones.Zones[0].ZoneEnd, -1.0);
  EXPECT_EQ(zones.Zones[1].ZoneIndex, 0u);
  EXPECT_EQ(zones.Zones[2].ZoneEnd, 2.5);
  JSON::Value json;
  zones.GetToJson(json);
  EXPECT_EQ(json.GetString(),
            L"{\"ZoneValue\":[{\"ZoneBegin\":-1.0,\"ZoneEnd\":-1.0,\"ZoneIndex\":2},"
            L"{\"ZoneBegin\":-1.0,\"ZoneEnd\":-1.0,\"ZoneIndex\":0},"
            L"{\"ZoneBegin\":1.0,\"ZoneEnd\":2.5,\"ZoneIndex\":0}]}");

  // Reading replaces the three zones from above instead of adding to them.
  EXPECT_TRUE(zones.SetFromJson(Parse(L"{\"ZoneValue\": []}")));
  zones.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{}");
  EXPECT_FALSE(zones.SetFromJson(Parse(L"{\"ZoneValue\": 5}")));
  EXPECT_TRUE(zones.Zones.empty());
  EXPECT_FALSE(zones.SetFromJson(Parse(L"5")));
}

}  // namespace
}  // namespace media
