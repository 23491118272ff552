/*
 * Checks the element's JSON form: which keys are written, what the reader accepts, and whether a
 * written entry reads back the same. The writer gives a bare entry, while the reader looks for it
 * under "ELEM", so the round trips write an element, wrap the result, read it into a second
 * element and write that again. Comparing the two texts covers all the keys at once, and checks on
 * single fields follow where the exact value matters.
 */
#include "media/element/media_elem.h"

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;

// Keys in the order the object lists them. The expected lists in these tests are sorted by
// character code, with capitals before small letters.
std::vector<std::wstring> Keys(const JSON::Value& object) {
  std::vector<std::wstring> keys;
  object.EnumSubObjects([&](const std::wstring& k, const JSON::Value&) { keys.push_back(k); });
  return keys;
}

// Puts an entry where the reader looks for it, as a single object rather than an array, so the
// index passed along does not matter.
JSON::Value Wrap(const JSON::Value& entry) {
  JSON::Value doc;
  doc[L"ELEM"] = entry;
  return doc;
}

// Pins the keys that appear even at their default. A field that gains or loses kAlways in the
// field table changes this list.
TEST(MediaElemTest, ClearedElementWritesOnlyTheAlwaysWrittenKeys) {
  MediaElem elem;
  JSON::Value out;
  elem.GetToJson(out);
  const std::vector<std::wstring> expected = {
      L"AvailableMeasure", L"BeatPerMinute", L"Cmd",        L"Cmd2",      L"FONO_INFO",
      L"ID",               L"LastAirStartTime", L"PhonoType", L"PlanStartTime", L"Runtime",
      L"Size",             L"SourceComp",    L"SourceFile", L"StartTime", L"State",
      L"StopTime"};
  EXPECT_EQ(Keys(out), expected);
  // Of the fields that stand in this object, only these two are written at 0.
  EXPECT_EQ(out[L"FONO_INFO"].GetString(), LR"({"RuntimePriority":0,"Type":0})");

  elem.Fields().VersionIsNull = true;
  elem.GetToJson(out);
  // A set flag travels as the number 1, not as a JSON true.
  EXPECT_EQ(static_cast<int>(out[L"FONO_INFO"][L"VersionIsNull"]), 1);
}

// The written form depends on the count: one attribute is an object, two are an array. The reader
// has to take both.
TEST(MediaElemTest, UserAttributesAreOneObjectOrAnArrayByName) {
  MediaElem elem;
  elem.AddUserAttribute(CreateUserAttribute(2, L"Mood"));
  JSON::Value out;
  elem.GetToJson(out);
  EXPECT_EQ(out[L"UserAttribs"].GetString(), LR"({"ELEM":{"ID":2,"Name":"Mood","Value":""}})");
  elem.AddUserAttribute(CreateUserAttribute(1, L"Genre"));
  elem.GetToJson(out);
  EXPECT_EQ(out[L"UserAttribs"][L"ELEM"].ArraySize(), 2u);
  // Genre comes first although it was added second, so the order of adding is not kept.
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"UserAttribs"][L"ELEM"][0u][L"Name"]), L"Genre");

  // Reading: unnamed items skipped, same names merged; a lone unnamed object fails.
  JSON::Value entry = Parse(LR"({"PhonoType":4,"FONO_INFO":{},"UserAttribs":{"ELEM":[
      {"Name":"","Value":"x"},{"Name":"A","Value":"p"},{"Name":"A","Value":"q;r"},7]}})");
  auto back = CreateMediaElemObject(Wrap(entry), 0);
  ASSERT_TRUE(back);
  // Of the four items, the unnamed one and the number 7 are dropped and the two named "A" become
  // one attribute.
  ASSERT_EQ(back->GetUserAttributes().size(), 1u);
  // "p" gives one value and "q;r" is split at the semicolon into two, which makes three.
  EXPECT_EQ(back->GetUserAttributes().at(L"A")->GetValues().size(), 3u);
  entry[L"UserAttribs"][L"ELEM"] = Parse(LR"({"Name":"","Value":"x"})");
  EXPECT_FALSE(CreateMediaElemObject(Wrap(entry), 0));
}

// A table of whole documents with the result the reader must return for each; what is left in the
// element after a failure is the subject of the next test.
TEST(MediaElemTest, ReaderResults) {
  struct Case {
    const wchar_t* doc;
    // Chooses the entry when "ELEM" is an array. With two entries, index 1 is the last and index 2
    // makes the read fail.
    unsigned long index;
    bool ok;
  };
  // A non-zero "PhonoType" and a "FONO_INFO" object are the least an entry needs. The failing rows
  // for other faults carry both, so that they fail for the fault they are meant to show.
  const Case cases[] = {
      {LR"({})", 0, true},  // no entries: a cleared element
      {LR"({"ELEM":[{"PhonoType":4,"FONO_INFO":{}},{"PhonoType":4,"FONO_INFO":{}}]})", 1, true},
      {LR"({"ELEM":[{"PhonoType":4,"FONO_INFO":{}},{"PhonoType":4,"FONO_INFO":{}}]})", 2, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{}}})", 5, true},  // an object whatever the index
      {LR"({"ELEM":[5]})", 0, false},
      {LR"({"ELEM":{"PhonoType":0,"FONO_INFO":{}}})", 0, false},
      {LR"({"ELEM":{"FONO_INFO":{}}})", 0, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{},"UserAttribs":[]}})", 0, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{"FONO_ROTATOR_INFO":1}}})", 0, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{"CN_ZoneInfo2":[]}}})", 0, false},
      // Kinds the JSON layer cannot look into end the read with false, never an exception.
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{},"RMT":5}})", 0, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{"FONO_STRING_INFO":{}},"ValStorage":{"MediaMetadata":3}}})",
       0, false},
      {LR"([1])", 0, false},
      // Further texts the metadata could not read once the entry is written with its
      // "FONO_STRING_INFO": refused now, not on the way back.
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{},"ValStorage":{"MediaMetadata":{"a":1}}}})", 0, false},
      {LR"({"ELEM":{"PhonoType":4,"FONO_INFO":{},"ValStorage":{"MediaMetadata":{"a":"b"}}}})", 0, true},
  };
  for (const auto& c : cases) {
    // A new element for each case, so nothing read by an earlier document can affect the result.
    MediaElem elem;
    EXPECT_EQ(elem.SetFromJson(Parse(c.doc), c.index), c.ok) << c.doc << " " << c.index;
  }
}

// A failed read does not roll back. What was read before the fault stays in the element, so the
// order of the reader's steps shows in the result.
TEST(MediaElemTest, ReaderKeepsWhatItReadBeforeAFault) {
  MediaElem elem;
  // No "FONO_INFO": the metadata and the marking are read, the own fields are not.
  EXPECT_FALSE(elem.SetFromJson(Parse(LR"({"ELEM":{"PhonoType":4,"Size":5}})"), 0));
  EXPECT_TRUE(elem.GetMetadata());
  ASSERT_TRUE(elem.GetMarking());
  // The entry does have a Size of 5, but the read ended before it got to the element's own fields.
  EXPECT_EQ(elem.GetSize(), 0u);

  // The same element is read again. Here the entry gets as far as its own fields, which therefore
  // keep what was read although the call returns false.
  EXPECT_FALSE(elem.SetFromJson(
      Parse(LR"({"ELEM":{"PhonoType":4,"Size":1.5,"Cmd":-1,"LastAirStartTime":-1,
                 "AudioFormat":5,"FONO_INFO":{"FileName":"a.wav","dbID":9}}})"),
      0));
  EXPECT_EQ(elem.GetSize(), 0u);  // a double is no integer
  // Cmd has no kLow32 in the field table, so -1 falls back to the default instead of wrapping to
  // 4294967295.
  EXPECT_EQ(elem.GetCmd(), 0u);   // -1 is out of the unsigned range
  // Unlike the 32-bit Cmd, a 64-bit member takes a negative number by its bits, so -1 becomes
  // 2^64-1.
  EXPECT_EQ(elem.Fields().LastAirStartTime, UINT64_MAX);
  EXPECT_EQ(elem.GetFilePath(), L"a.wav");
  EXPECT_EQ(elem.GetDbId(), 9u);
  EXPECT_EQ(elem.GetElemType(), MediaElemTypePhono);
}

// Numbers one writer puts out unsigned and another signed read back whole.
TEST(MediaElemTest, EveryFieldSurvivesWriteAndRead) {
  MediaElem elem;
  MediaElem::Carried& c = elem.Fields();
  elem.SetElemType(MediaElemTypePhono);
  elem.SetCmd(0xFFFFFFFF);
  elem.SetCmd2(kMediaElemCmd2Retranslation);
  elem.SetSize(3000000000u);
  // 2147483648, the first value a signed 32-bit number cannot hold. Several fields here are set at
  // or above it, because those are the ones that would come back changed if a sign were
  // mishandled.
  elem.SetInBlockId(0x80000000u);
  elem.SetSourceFilePath(L"src.wav");
  elem.SetDbModifyDt(UINT64_MAX);
  elem.SetFilePath(L"play.wav");
  // Not a small enumerator but a number near the top of the range: the type must pass through as a
  // plain number, without being checked or replaced.
  elem.SetPhonoType(static_cast<PhonoElemType>(0xFFFFFFF0u));
  elem.SetDbId(4000000000u);
  c.SourceComp = L"comp";
  c.BeatPerMinute = L"120";
  c.AvailableMeasure = L"m";
  c.OwnerName = L"owner";
  c.CDId = L"cd";
  c.LcCode = L"lc";
  c.Publisher = L"pub";
  c.Rds = L"rds";
  c.ID_Number = L"idn";
  c.DecroId = L"decro";
  c.Runtime = 2147483648u;
  c.PlanStartTime = 4294967295u;
  c.StartTime = 3u;
  c.StopTime = 2200000000u;
  c.State = 2147483649u;
  c.PrimaryCat = 4294967295u;
  c.CDTrackId = 4294967294u;
  c.RuntimePriority = 3000000000u;
  c.Version = 4000000000u;
  c.VersionIsNull = true;
  c.ProtyagFirst = 1u;
  c.ProtyagLast = 4294967295u;
  c.CasseteStartFPS = 5u;
  c.CasseteLengthFPS = 4294967295u;
  c.JnglBtn = -5;
  c.RadioID = -1;
  c.RemoteCmd = INT32_MIN;
  c.KeyFrame = INT32_MAX;
  c.LeftRightCh = -2;
  // 9223372036854775808, one more than the largest signed 64-bit number, tests the same edge for
  // 64-bit fields.
  c.LastAirStartTime = 1ull << 63;
  auto meta = CreateMediaMetadataObject();
  meta->SetArtist(L"artist");
  meta->Set(L"Mood", L"calm");  // a further text: lives in "ValStorage"/"MediaMetadata"
  elem.SetMetadata(meta);
  auto marking = CreateMediaElemMarkingObject();
  marking->SetFreq(48000);
  marking->SetDuration(2.0);
  elem.SetMarking(marking);
  auto rules = std::make_shared<PhonoRotatorInfo>();
  rules->Mood = 5;
  elem.SetRotatorInfo(rules);
  auto zones = std::make_shared<MediaZoneInfo>();
  zones->Zones.push_back({1, 0.5, 1.5});
  elem.SetZoneInfo(zones);
  elem.SetStore(MediaElem::Store::AudioFormat, std::make_shared<JSON::Value>(Parse(LR"({"r":1})")));
  elem.SetStore(MediaElem::Store::ExtendedFields,
                std::make_shared<JSON::Value>(Parse(LR"({"e":[1,2]})")));
  auto genre = CreateUserAttribute(7, L"Genre");
  genre->AddValue(L"Pop");
  elem.AddUserAttribute(genre);
  auto rmt = std::make_shared<RmtElem>();
  rmt->SetName(L"Play");
  rmt->SetCmd({1, 0xff});
  elem.SetRmtList({rmt});

  JSON::Value entry;
  elem.GetToJson(entry);
  // No ValStorage was set on the element, so the object holds nothing but the metadata's further
  // text.
  EXPECT_EQ(entry[L"ValStorage"].GetString(), LR"({"MediaMetadata":{"Mood":"calm"}})");
  auto back = CreateMediaElemObject(Wrap(entry), 0);
  ASSERT_TRUE(back);
  JSON::Value again;
  back->GetToJson(again);
  // Equal texts show that reading and writing again lose no key and change no form. They would not
  // reveal a value already wrong in the first text, which is why single fields are checked against
  // their original values below.
  EXPECT_EQ(again.GetString(), entry.GetString());

  EXPECT_EQ(back->GetSize(), 3000000000u);
  EXPECT_EQ(back->GetInBlockId(), 0x80000000u);
  EXPECT_EQ(back->GetDbId(), 4000000000u);
  EXPECT_EQ(back->GetPhonoType(), static_cast<PhonoElemType>(0xFFFFFFF0u));
  EXPECT_EQ(back->Fields().Runtime, 2147483648u);
  EXPECT_EQ(back->Fields().PlanStartTime, 4294967295u);
  EXPECT_EQ(back->Fields().RuntimePriority, 3000000000u);
  EXPECT_EQ(back->Fields().RemoteCmd, INT32_MIN);
  EXPECT_TRUE(back->IsRetrElem());
  EXPECT_EQ(back->GetMetadata()->Get(L"Mood"), L"calm");
  EXPECT_EQ(back->GetMetadata()->GetArtist(), L"artist");
  ASSERT_TRUE(back->GetMarking());
  // The marking's duration wins over Size, which would give 3000000 seconds here.
  EXPECT_DOUBLE_EQ(back->GetRealOrPlannedDuration(), 2.0);
  EXPECT_EQ(back->GetRotatorInfo()->Mood, 5u);
  ASSERT_EQ(back->GetZoneInfo()->Zones.size(), 1u);
  ASSERT_EQ(back->GetRmtList().size(), 1u);
  EXPECT_EQ(back->GetRmtList()[0]->GetName(), L"Play");

  // Only further texts: "ValStorage" is made for them.
  MediaElem plain;
  plain.SetMetadata(meta);
  plain.GetToJson(entry);
  EXPECT_EQ(entry[L"ValStorage"].GetString(), LR"({"MediaMetadata":{"Mood":"calm"}})");
  auto bare = CreateMediaMetadataObject();
  plain.SetMetadata(bare);
  // The entry still holds "ValStorage" from the call before, so its absence afterwards also shows
  // that writing does not leave old keys behind.
  plain.GetToJson(entry);
  EXPECT_EQ(entry.Find(L"ValStorage"), nullptr);
}

// The entry's own fields under their keys and in their forms, and read back into the same fields.
TEST(MediaElemTest, EveryOwnFieldHasItsKeyAndForm) {
  MediaElem elem;
  MediaElem::Carried& c = elem.Fields();
  elem.SetElemType(MediaElemTypePhono);
  // The numbers run upwards from field to field, so two fields with swapped keys would show in the
  // text below.
  elem.SetCmd(1);
  elem.SetCmd2(2);
  elem.SetSize(3);
  elem.SetInBlockId(4);
  elem.SetSourceFilePath(L"src");
  elem.SetDbModifyDt(5);
  elem.SetFilePath(L"file");
  elem.SetPhonoType(static_cast<PhonoElemType>(6));
  elem.SetDbId(7);
  // The texts are short forms of the field names for the same reason: a text under the wrong key
  // is easy to spot.
  c.SourceComp = L"sc";
  c.BeatPerMinute = L"bpm";
  c.AvailableMeasure = L"am";
  c.OwnerName = L"own";
  c.CDId = L"cd";
  c.LcCode = L"lc";
  c.Publisher = L"pub";
  c.Rds = L"rds";
  c.ID_Number = L"idn";
  c.DecroId = L"dec";
  c.Runtime = 8;
  c.PlanStartTime = 9;
  c.StartTime = 10;
  c.StopTime = 11;
  c.State = 12;
  c.PrimaryCat = 13;
  c.CDTrackId = 14;
  c.RuntimePriority = 15;
  c.Version = 16;
  c.VersionIsNull = true;
  c.ProtyagFirst = 17;
  c.ProtyagLast = 18;
  c.CasseteStartFPS = 19;
  c.CasseteLengthFPS = 20;
  c.JnglBtn = -21;
  c.RadioID = -22;
  c.RemoteCmd = -23;
  c.KeyFrame = -24;
  c.LeftRightCh = -25;
  c.LastAirStartTime = 26;
  // Carried for the database only: never in the entry.
  c.SubjText = L"subj";
  c.DDB_Owner = L"ddbo";
  c.BackupTapeName = L"tape";
  // One value for all five is enough, since none of them may appear in the text.
  c.DDB_ID = c.TextSizeMs = c.CRC32 = c.BackupTimeCode = c.BackupLength = 27;
  c.DdbTmStamp = 28;
  c.Deleted = true;

  JSON::Value entry;
  elem.GetToJson(entry);
  // The exact text pins key names, nesting and number forms together. Keys are sorted by character
  // code, which puts "dbID" last in its object, after "VersionIsNull". A new field in the JSON
  // must be added here at its sorted place.
  const std::wstring text =
      LR"({"AvailableMeasure":"am","BeatPerMinute":"bpm","CDId":"cd","CDTrackId":14,"Cmd":1,)"
      LR"("Cmd2":2,"DB_ModifyDT":5,"FONO_INFO":{"CasseteLengthFPS":20,"CasseteStartFPS":19,)"
      LR"("DecroId":"dec","FileName":"file","ID_Number":"idn","KeyFrame":-24,"LeftRightCh":-25,)"
      LR"("ProtyagFirst":17,"ProtyagLast":18,"RadioID":-22,"RemoteCmd":-23,"RuntimePriority":15,)"
      LR"("Type":6,"Version":16,"VersionIsNull":1,"dbID":7},"ID":4,"JnglBtn":-21,)"
      LR"("LastAirStartTime":26,"LcCode":"lc","OwnerName":"own","PhonoType":4,"PlanStartTime":9,)"
      LR"("PrimaryCat":13,"Publisher":"pub","Rds":"rds","Runtime":8,"Size":3,"SourceComp":"sc",)"
      LR"("SourceFile":"src","StartTime":10,"State":12,"StopTime":11})";
  EXPECT_EQ(entry.GetString(), text);

  auto back = CreateMediaElemObject(Wrap(entry), 0);
  ASSERT_TRUE(back);
  JSON::Value again;
  back->GetToJson(again);
  // The parts read from the entry add keys of their own; the element's own ones come back whole.
  for (const auto& key : Keys(entry)) {
    // This object is compared key by key in the loop below, because the parts add keys of their
    // own to it and its whole text would differ.
    if (key == L"FONO_INFO") continue;
    // The loop runs over the keys of the first entry, so keys that exist only in the second one
    // are not compared.
    EXPECT_EQ(again[key].GetString(), entry[key].GetString()) << key;
  }
  for (const auto& key : Keys(entry[L"FONO_INFO"]))
    EXPECT_EQ(again[L"FONO_INFO"][key].GetString(), entry[L"FONO_INFO"][key].GetString()) << key;
}

// With no marking the duration comes from Size, taken as thousandths of a second: 2500 gives 2.5.
TEST(MediaElemTest, PlannedDurationWithoutMarking) {
  MediaElem elem;
  elem.SetSize(2500);
  EXPECT_DOUBLE_EQ(elem.GetRealOrPlannedDuration(), 2.5);
}

}  // namespace
}  // namespace media
