/*
 * Checks the metadata record through its public methods: access by name, reading and writing JSON,
 * the database form and the factories. JSON inputs are parsed from literal texts, and database
 * rows come from a MapDbLoader that notes which columns were asked for. The tests use the shared
 * name table, so the module start-up must have run by then.
 */
#include "media/element/media_metadata.h"

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"
#include "media/testing/json_text.h"
#include "media/testing/map_db_loader.h"

namespace media {
namespace {

using media_testing::MapDbLoader;
using media_testing::Parse;

TEST(MediaMetadataTest, AccessByName) {
  auto meta = CreateMediaMetadataObject();
  // Taking the names from the table ties its order to the fields: if two entries of the table were
  // swapped against _Field, the getters below would return each other's text.
  const std::wstring* names = meta->GetPropNames();
  for (int i = 0; i < 7; ++i) meta->Set(names[i], L"v" + names[i]);
  EXPECT_EQ(meta->GetAlbum(), L"vAlbum");
  EXPECT_EQ(meta->GetArtist(), L"vArtist");
  EXPECT_EQ(meta->GetAuthor(), L"vAuthor");
  EXPECT_EQ(meta->GetCategory(), L"vCategory");
  EXPECT_EQ(meta->GetComment(), L"vComment");
  EXPECT_EQ(meta->GetDbName(), L"vDbName");
  EXPECT_EQ(meta->GetName(), L"vName");
  EXPECT_EQ(names[7], L"");
  EXPECT_EQ(meta->Get(L"Artist"), L"vArtist");

  // A name outside the seven gives the empty text until it is set.
  EXPECT_EQ(meta->Get(L"Mood"), L"");
  meta->Set(L"Mood", L"calm");
  EXPECT_EQ(meta->Get(std::wstring(L"Mood")), L"calm");
  meta->Clear();
  EXPECT_EQ(meta->GetArtist(), L"");
  EXPECT_EQ(meta->Get(L"Mood"), L"calm");  // further texts survive Clear
}

// Reads a record with some unusable members, then writes it into an element whose sections are
// empty objects.
TEST(MediaMetadataTest, JsonRoundTrip) {
  const JSON::Value element = Parse(
      L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {\"Album\": \"A\", \"Name\": \"N\", \"Archive\": 7,"
      L"\"Year\": -1, \"CreateDT\": 5, \"NextPlayTime\": 12345, \"Comment\": 3}},"
      L"\"ValStorage\": {\"MediaMetadata\": {\"Mood\": \"calm\"}}}");
  MediaMetadata meta;
  // Members of the wrong type inside the string info fall back to their defaults without failing
  // the read; only further texts are strict about type.
  ASSERT_TRUE(meta.SetFromJson(element));
  EXPECT_EQ(meta.GetAlbum(), L"A");
  EXPECT_EQ(meta.GetYear(), 0u);      // -1 is no unsigned year
  EXPECT_EQ(meta.GetComment(), L"");  // a number is no text
  EXPECT_EQ(meta.GetDateCreation(), 5u);
  EXPECT_EQ(meta.Get(L"Mood"), L"calm");

  JSON::Value out = Parse(L"{\"FONO_INFO\": {}, \"ValStorage\": {}}");
  meta.GetToJson(out);
  const JSON::Value& info = out[L"FONO_INFO"][L"FONO_STRING_INFO"];
  // The seven named texts and eight other members: two times, year, end code, archive flag, two
  // report lines and the next play time.
  EXPECT_EQ(info.ObjectSize(), 15u);
  // The 7 that was read became a flag, so it comes back as 1.
  EXPECT_EQ(static_cast<unsigned>(info[L"Archive"]), 1u);
  EXPECT_EQ(static_cast<unsigned long>(info[L"NextPlayTime"]), 12345u);
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"ValStorage"][L"MediaMetadata"][L"Mood"]),
            L"calm");
  EXPECT_EQ(meta.GetValuesMap().at("NextPlayTime"), L"12345");
  EXPECT_EQ(meta.GetValuesMap().at("Archive"), L"1");

  // "FONO_INFO" is an array and "ValStorage" is missing, so neither the fields nor the text "Mood"
  // have a place and the element stays unchanged.
  JSON::Value array = Parse(L"{\"FONO_INFO\": []}");
  meta.GetToJson(array);
  EXPECT_EQ(array.GetString(), L"{\"FONO_INFO\":[]}");
}

TEST(MediaMetadataTest, ReaderResults) {
  struct Case {
    const wchar_t* element;
    bool ok;
  };
  // A missing section is a success and a section of the wrong type a failure, but only where the
  // reader gets that far.
  const Case cases[] = {
      {L"{}", true},
      {L"{\"FONO_INFO\": 5}", false},
      {L"{\"FONO_INFO\": {}, \"ValStorage\": 5}",
       true},  // without string info the rest is not read
      {L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": []}}", false},
      {L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {}}, \"ValStorage\": 5}", false},
      {L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {}}, \"ValStorage\": {\"MediaMetadata\": 5}}",
       false},
      {L"[]", false},
  };
  for (const Case& c : cases) {
    // A fresh record for each case, because SetFromJson keeps further texts from an earlier read.
    MediaMetadata meta;
    EXPECT_EQ(meta.SetFromJson(Parse(c.element)), c.ok) << c.element;
  }
  // A further text that is no string ends the read; the texts before it stay.
  MediaMetadata meta;
  // "a" is stored, "b" is a number and ends the reading, so "c" is not stored although it is a
  // string. The result depends on the members being visited in this order.
  EXPECT_FALSE(meta.SetFromJson(
      Parse(L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {\"Name\": \"N\"}},"
            L"\"ValStorage\": {\"MediaMetadata\": {\"a\": \"1\", \"b\": 2, \"c\": \"3\"}}}")));
  EXPECT_EQ(meta.GetName(), L"N");
  EXPECT_EQ(meta.Get(L"a"), L"1");
  EXPECT_EQ(meta.Get(L"c"), L"");
}

TEST(MediaMetadataTest, WriterLeavesNoUndefinedMember) {
  MediaMetadata meta;
  JSON::Value element = Parse(L"{\"FONO_INFO\": {}, \"ValStorage\": {}}");
  // With no further texts the writer returns before it touches "ValStorage", so no "MediaMetadata"
  // member is created.
  meta.GetToJson(element);
  EXPECT_FALSE(element[L"ValStorage"].Find(L"MediaMetadata"));
  EXPECT_NO_THROW(element.GetString());

  // Without a further text the writer would return early, and the type check on "ValStorage" would
  // not be reached.
  meta.Set(L"Mood", L"calm");
  JSON::Value odd = Parse(L"{\"ValStorage\": 5}");
  meta.GetToJson(odd);
  EXPECT_EQ(odd.GetString(), L"{\"ValStorage\":5}");
  JSON::Value notObject = Parse(L"7");
  meta.GetToJson(notObject);
  EXPECT_EQ(notObject.GetString(), L"7");
}

// Covers the map of a fresh record, then a row read into the same record and turned back into a
// map.
TEST(MediaMetadataTest, DatabaseForm) {
  MediaMetadata meta;
  const DbValuesMap fresh = meta.GetValuesMap();
  EXPECT_EQ(fresh.size(), 11u);
  // Only the next play time turns 0 into NULL; the other numbers stay "0".
  EXPECT_EQ(fresh.at("NextPlayTime"), L"NULL");
  EXPECT_EQ(fresh.at("ModifyFT"), L"0");
  EXPECT_EQ(fresh.at("SongYear"), L"0");
  EXPECT_EQ(fresh.at("Archive"), L"0");
  EXPECT_EQ(fresh.at("Headline"), L"");

  // The two bytes of "Name" are the UTF-8 form of U+041F. Columns such as "Album" are left out on
  // purpose: the single log record expected below shows that a missing column logs nothing.
  auto row = std::make_shared<MapDbLoader>(MapDbLoader::Row{{"Name", "\xD0\x9F"},
                                                            {"Headline", "H"},
                                                            {"SongYear", "1999"},
                                                            {"Archive", "1"},
                                                            {"NextPlayTime", "12345"},
                                                            {"Comment", "bad \xFF text"}});
  // Must be in place before SetFromDb, which writes the record that is counted below.
  testing_log::ScopedProcessLog log;
  meta.SetFromDb(row);
  EXPECT_EQ(meta.GetName(), L"\u041F");
  EXPECT_EQ(meta.GetComment(), L"");  // not UTF-8: the default, and one record naming it
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_NE(log->Records()[0].find(L"Comment"), std::wstring::npos);
  EXPECT_EQ(meta.GetYear(), 1999u);
  const DbValuesMap columns = meta.GetValuesMap();
  EXPECT_EQ(columns.at("Headline"), L"H");
  EXPECT_EQ(columns.at("NextPlayTime"), L"12345");
  EXPECT_EQ(columns.at("Archive"), L"1");
  // The exact order of the reads in SetFromDb; moving a line there, or adding a column, makes this
  // comparison fail.
  const std::vector<std::string> order = {
      "Name",    "Album",           "Comment",        "ModifyFT", "Archive",     "SongYear",
      "EndCode", "FirstReportLine", "LastReportLine", "Headline", "NextPlayTime"};
  EXPECT_EQ(row->asked, order);
}

TEST(MediaMetadataTest, Factories) {
  EXPECT_TRUE(CreateMediaMetadataObject(
      Parse(L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {\"Name\": \"N\"}}}")));
  // The name in the JSON is not taken over, since the factory checks only the type.
  EXPECT_EQ(CreateMediaMetadataObject(
                Parse(L"{\"FONO_INFO\": {\"FONO_STRING_INFO\": {\"Name\": \"N\"}}}"))
                ->GetName(),
            L"");
  EXPECT_FALSE(CreateMediaMetadataObject(Parse(L"[]")));
  // A null pointer is accepted and gives an empty record, while a number is refused.
  EXPECT_TRUE(MediaMetadata::Create(nullptr));
  const JSON::Value number = Parse(L"3");
  EXPECT_FALSE(MediaMetadata::Create(&number));
}

}  // namespace
}  // namespace media
