/*
 * Checks how an element is filled from a database row and turned back into a column map, with an
 * in-memory loader in place of a database. The tests give the loader column texts, run SetFromDb,
 * and look at the element's fields, at the map from GetValuesMap, or at the list of columns the
 * loader was asked for. That list makes the reading order itself part of what is checked. Stores
 * and the gain envelope travel inside the "nc_root" column, so they are tested through its JSON
 * text and its hash.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/md5_hash.h"
#include "base/testing/recording_debug_log.h"
#include "base/utfconv.h"
#include "media/element/media_elem.h"
#include "media/testing/json_text.h"
#include "media/testing/map_db_loader.h"

namespace media {
namespace {

using media_testing::MapDbLoader;
using media_testing::Parse;

// SetFromDb takes the loader as a shared pointer, so a test can keep its own handle and look at
// the asked columns afterwards. With no argument the row is empty and the reads fall back to their
// defaults.
std::shared_ptr<MapDbLoader> Row(MapDbLoader::Row row = {}) {
  return std::make_shared<MapDbLoader>(std::move(row));
}

// SetFromDb creates the metadata, the marking and the rotator before it looks at any value, so
// they exist even when the row has no columns.
TEST(MediaElemDbTest, DefaultsOnlyRow) {
  MediaElem elem;
  auto row = Row();
  elem.SetFromDb(row);
  EXPECT_EQ(elem.GetDbId(), 0u);
  EXPECT_EQ(elem.GetFilePath(), L"");
  EXPECT_EQ(elem.GetDbModifyDt(), 0u);
  EXPECT_EQ(elem.Fields().DDB_Owner, L"");
  ASSERT_TRUE(elem.GetMarking());
  EXPECT_EQ(elem.GetMarking()->GetFreq(), 0u);
  EXPECT_TRUE(elem.GetMetadata());
  ASSERT_TRUE(elem.GetRotatorInfo());
  EXPECT_EQ(elem.GetRotatorInfo()->Mood, 0u);
  EXPECT_TRUE(elem.GetRmtList().empty());
  // The element's own columns are asked in their order, after the parts'.
  const auto& asked = row->asked;
  // Position of the first request for a column. A name never asked for gets the list's size, which
  // counts as later than all the others, so a missing left-hand name fails the comparison.
  const auto at = [&](const char* c) { return std::find(asked.begin(), asked.end(), c) - asked.begin(); };
  EXPECT_LT(at("ID"), at("Type"));
  EXPECT_LT(at("PhonoType"), at("tmstamp"));
  EXPECT_LT(at("tmstamp"), at("nc_root"));
  EXPECT_EQ(asked.back(), "RmtList");
}

// Every column the element reads lands in its field, and every stored column comes from its
// field in its own text form.
TEST(MediaElemDbTest, EveryOwnColumnLoadsAndStores) {
  // Many numbers lie above the signed 32-bit range on purpose. The ID 4000000000 passes through
  // the loader's int as -294967296 and is cast back to the same unsigned value. "tmstamp" and
  // "DdbTmStamp" need more than 32 bits and so test the 64-bit read.
  const MapDbLoader::Row row = {
      {"ID", "4000000000"},       {"Type", "7"},           {"Duration", "3000"},
      {"FileName", "f.wav"},      {"Cmd", "4294967295"},   {"ID_Number", "idn"},
      {"ModifyDate", "18446744073709551615"},              {"CDId", "cd"},
      {"CDTrackId", "12"},        {"LcCode", "lc"},        {"Version", "9"},
      {"RadioID", "-3"},          {"RemoteCmd", "-4"},     {"LastPlayTime", "1234567890123"},
      {"Deleted", "1"},           {"Publisher", "pub"},    {"Rds", "rds"},
      {"Cmd2", "256"},            {"OwnerName", "own"},    {"DecroId", "dec"},
      {"DDB_Owner", "ddbo"},      {"DDB_ID", "77"},        {"DdbTmStamp", "9000000000"},
      {"CRC32", "3735928559"},    {"TextSizeMs", "1500"},  {"PhonoType", "4"},
      {"KeyFrame", "-5"},         {"ProtyagFirst", "11"},  {"ProtyagLast", "22"},
      {"LeftRightCh", "-1"},      {"CasseteStartFPS", "25"}, {"CasseteLengthFPS", "26"},
      {"BackupTapeName", "tape"}, {"BackupTimeCode", "33"}, {"BackupLength", "44"},
      {"tmstamp", "5555555555"}};
  auto loader = Row(row);
  MediaElem elem;
  elem.SetFromDb(loader);

  // Asked once each, in this order, after the parts' columns.
  const std::vector<std::string> own = {
      "ID", "Type", "Duration", "FileName", "Cmd", "ID_Number", "ModifyDate", "CDId", "CDTrackId",
      "LcCode", "Version", "RadioID", "RemoteCmd", "LastPlayTime", "Deleted", "Publisher", "Rds",
      "Cmd2", "OwnerName", "DecroId", "DDB_Owner", "DDB_ID", "DdbTmStamp", "CRC32", "TextSizeMs",
      "PhonoType", "KeyFrame", "ProtyagFirst", "ProtyagLast", "LeftRightCh", "CasseteStartFPS",
      "CasseteLengthFPS", "BackupTapeName", "BackupTimeCode", "BackupLength", "tmstamp", "nc_root"};
  // The search wants one unbroken run, so a column added, dropped or moved in the field table must
  // be changed in this list too. "nc_root" comes directly after "tmstamp" because SetFromDb reads
  // the root document right after the table's columns.
  EXPECT_NE(std::search(loader->asked.begin(), loader->asked.end(), own.begin(), own.end()),
            loader->asked.end());

  // Apart from the element type, the members checked here have no stored column, so the map
  // comparison further down cannot vouch for them.
  const MediaElem::Carried& c = elem.Fields();
  EXPECT_EQ(elem.GetDbModifyDt(), UINT64_MAX);
  EXPECT_EQ(c.LastAirStartTime, 1234567890123u);
  EXPECT_TRUE(c.Deleted);
  EXPECT_EQ(c.DDB_Owner, L"ddbo");
  EXPECT_EQ(c.DDB_ID, 77u);
  EXPECT_EQ(c.ProtyagFirst, 11u);
  EXPECT_EQ(c.ProtyagLast, 22u);
  EXPECT_EQ(c.LeftRightCh, -1);
  EXPECT_EQ(c.BackupLength, 44u);
  EXPECT_EQ(elem.GetMaxTmStamp(), 5555555555u);
  EXPECT_EQ(elem.GetElemType(), MediaElemTypePhono);

  // Without the parts, the map holds the element's own columns alone.
  elem.SetMetadata(nullptr);
  elem.SetMarking(nullptr);
  elem.SetRotatorInfo(nullptr);
  // The one field that is stored but not read from a row, so it has to be set by hand.
  elem.Fields().SubjText = L"subj";
  DbValuesMap stored = elem.GetValuesMap();
  // The root document and its hash are built outside the field table and are not part of this
  // comparison.
  stored.erase("nc_root");
  stored.erase("nc_root_md5");
  // These entries cannot be copied from the row by name: "ID" is stored as "DbId", the row has no
  // "RmtList", and "SubjText" was set above.
  DbValuesMap expected = {{"DbId", L"4000000000"}, {"RmtList", L""}, {"SubjText", L"subj"}};
  for (const char* column :
       {"Type", "Duration", "FileName", "Cmd", "ID_Number", "CDId", "CDTrackId", "LcCode",
        "Version", "RadioID", "RemoteCmd", "Publisher", "Rds", "Cmd2", "OwnerName", "DecroId",
        "DdbTmStamp", "CRC32", "TextSizeMs", "PhonoType", "KeyFrame", "CasseteStartFPS",
        "CasseteLengthFPS", "BackupTapeName", "BackupTimeCode"})
    expected[column] = text::UTF8_UTF16(row.at(column));
  // Comparing whole maps also catches a column too many, such as "LeftRightCh" or "Deleted", which
  // are read but must not be stored.
  EXPECT_EQ(stored, expected);
}

TEST(MediaElemDbTest, ColumnTexts) {
  MediaElem elem;
  elem.SetCmd(0xFFFFFFFFu);
  elem.Fields().RadioID = -1;
  DbValuesMap map = elem.GetValuesMap();
  // A Version of 0 becomes the word NULL rather than "0"; the second half of the test shows that 7
  // is stored as a plain number.
  EXPECT_EQ(map.at("Version"), L"NULL");
  EXPECT_EQ(map.at("RadioID"), L"-1");
  EXPECT_EQ(map.at("Cmd"), L"4294967295");
  // An element read from JSON may lack its parts: their columns are left out.
  EXPECT_EQ(map.count("Freq"), 0u);
  EXPECT_EQ(map.count("Mood"), 0u);
  // The root is turned into an object before anything is added to it, so an element without stores
  // still gives an empty object there.
  EXPECT_EQ(map.at("nc_root"), LR"({"root":{}})");
  EXPECT_EQ(map.at("nc_root_md5"), text::UTF8_UTF16(cmn::CalculateMD5StringHash(LR"({"root":{}})")));

  elem.Fields().Version = 7;
  auto marking = CreateMediaElemMarkingObject();
  marking->SetFreq(44100);
  marking->SetCommonGain(1.0);
  elem.SetMarking(marking);
  map = elem.GetValuesMap();
  EXPECT_EQ(map.at("Version"), L"7");
  EXPECT_EQ(map.at("Freq"), L"44100");
  // A double in the marking's JSON, hence the six decimals of "%f"; an integer such as Freq has
  // none.
  EXPECT_EQ(map.at("Gain"), L"0.000000");
  // The value 2^32-1 is formatted as a long, so it stays positive instead of turning into -1.
  EXPECT_EQ(map.at("FadeInType"), L"4294967295");  // None
  EXPECT_EQ(map.count("GAIN_LIST"), 0u);
}

TEST(MediaElemDbTest, RootDocumentCarriesStoresAndEnvelope) {
  RubberGainList envelope;
  envelope.AddPoint(0.5, 0.25, FadeTypeLinear);
  envelope.AddPoint(1.0, 1.0, FadeTypeLinear);
  JSON::Value doc;
  // Written at 48000, the same rate as the "Freq" of the second row below, so that the positions
  // 0.5 and 1.0 come back unchanged.
  envelope.GetToJson(doc[L"root"][L"GainList"], 48000);
  doc[L"root"][L"AudioFormat"] = 5;  // not an object: ignored
  doc[L"root"][L"VideoFormat"] = Parse(LR"({"w":1})");
  const std::string text = text::UTF16_UTF8(doc.GetString());

  // With a Freq of 0 the root document's reader stops before it builds an envelope, but by then
  // the stores have been read. VideoFormat must therefore be there in both rounds.
  for (const char* freq : {"0", "48000"}) {
    MediaElem elem;
    auto before = std::make_shared<JSON::Value>(Parse(LR"({"kept":1})"));
    elem.SetStore(MediaElem::Store::AudioFormat, before);
    elem.SetFromDb(Row({{"nc_root", text}, {"Freq", freq}}));
    // Compares pointers: a value that is no object neither replaces nor clears the store set
    // before the load.
    EXPECT_EQ(elem.GetStore(MediaElem::Store::AudioFormat), before) << freq;
    EXPECT_EQ(elem.GetStore(MediaElem::Store::VideoFormat)->GetString(), LR"({"w":1})");
    auto loaded = elem.GetMarking()->GetRubberGainList();
    if (std::string(freq) == "0") {
      EXPECT_FALSE(loaded);
      continue;
    }
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->GetNumPoints(), 2u);
    EXPECT_DOUBLE_EQ(loaded->GetPoint(0).position, 0.5);
    EXPECT_DOUBLE_EQ(loaded->GetPoint(1).position, 1.0);
  }

  // Texts that are no document leave the stores alone.
  for (const char* bad : {"{", "[1]", R"({"root":3})", "\xff"}) {
    // In turn: a text that does not parse, a document that is an array, a root that is a number,
    // and a byte that is not UTF-8, which is read as an empty text.
    MediaElem elem;
    testing_log::ScopedProcessLog log;
    elem.SetFromDb(Row({{"nc_root", bad}}));
    EXPECT_FALSE(elem.GetStore(MediaElem::Store::VideoFormat)) << bad;
  }
}

TEST(MediaElemDbTest, RootHashFollowsTheStores) {
  MediaElem elem;
  elem.SetValStorage(std::make_shared<JSON::Value>(Parse(LR"({"a":1})")));
  const DbValuesMap first = elem.GetValuesMap();
  // Writing twice without a change must give the same text, or the hash would differ although no
  // store did.
  EXPECT_EQ(elem.GetValuesMap().at("nc_root"), first.at("nc_root"));
  EXPECT_EQ(first.at("nc_root"), LR"({"root":{"ValStorage":{"a":1}}})");
  elem.SetValStorage(std::make_shared<JSON::Value>(Parse(LR"({"a":2})")));
  const DbValuesMap second = elem.GetValuesMap();
  EXPECT_NE(second.at("nc_root_md5"), first.at("nc_root_md5"));
  EXPECT_EQ(second.at("nc_root_md5"),
            text::UTF8_UTF16(cmn::CalculateMD5StringHash(second.at("nc_root").c_str())));
  EXPECT_EQ(second.at("nc_root_md5").size(), 32u);
}

TEST(MediaElemDbTest, RowsLoadIntoTheSameElementWithoutDoubling) {
  RmtElem cmd;
  cmd.SetName(L"Play");
  cmd.SetCmd({0x01, 0xff});
  std::string rmt;
  RmtListToString({std::make_shared<RmtElem>(cmd)}, rmt);
  // "Duration" exceeds the signed 32-bit range, "DDB_Owner" is a two-byte UTF-8 character, and
  // "LastPlayTime" is the largest 64-bit number.
  auto row = Row({{"RmtList", rmt},
                  {"ID", "-1"},
                  {"Duration", "3000000000"},
                  {"FileName", "f.wav"},
                  {"DDB_Owner", "\xc3\xa9"},
                  {"OwnerName", "bad \xff"},
                  {"LastPlayTime", "18446744073709551615"}});
  MediaElem elem;
  testing_log::ScopedProcessLog log;
  elem.SetFromDb(row);
  elem.SetFromDb(row);
  EXPECT_EQ(elem.GetRmtList().size(), 1u);
  // The int -1 is cast to unsigned, giving 4294967295, and is stored in that form, not as "-1".
  EXPECT_EQ(elem.GetDbId(), 0xFFFFFFFFu);
  EXPECT_EQ(elem.GetFilePath(), L"f.wav");
  EXPECT_EQ(elem.Fields().DDB_Owner, L"\u00e9");
  EXPECT_EQ(elem.Fields().OwnerName, L"");  // not UTF-8: the default and a log record each load
  // Two loads with one bad text each; the count also shows that no other column of this row logs
  // anything.
  EXPECT_EQ(log->Records().size(), 2u);
  EXPECT_EQ(elem.Fields().LastAirStartTime, UINT64_MAX);
  EXPECT_EQ(elem.GetValuesMap().at("RmtList"), text::UTF8_UTF16(rmt));
  EXPECT_EQ(elem.GetValuesMap().at("DbId"), L"4294967295");
}

}  // namespace
}  // namespace media
