/*
 * Checks command records in their two stored forms, legacy text and JSON, first alone and then in
 * lists. Play() supplies the sample record and ExpectSame() compares what the getters return, so a
 * round trip is write, read into a fresh record, compare. Damaged text must give 0 and an unusable
 * JSON list false. The list tests pin down which entries remain when a record is null, damaged or
 * too big to write.
 */
#include "media/element/rmt_elem.h"

#include <gtest/gtest.h>

#include "base/testing/recording_debug_log.h"
#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;
using Bytes = std::vector<unsigned char>;

std::shared_ptr<RmtElem> Play() {
  auto r = std::make_shared<RmtElem>();
  r->SetName(L"Play");
  r->SetShName(L"P");
  r->SetCmd({0x01, 0xFF});
  r->SetAtStart(true);
  r->SetPreroll(500);
  return r;
}

// Destination names have no getter and are not compared here; TextForm checks them through the
// text written back.
void ExpectSame(const RmtElem& a, const RmtElem& b) {
  EXPECT_EQ(a.GetName(), b.GetName());
  EXPECT_EQ(a.GetShName(), b.GetShName());
  EXPECT_EQ(a.GetCmd(), b.GetCmd());
  EXPECT_EQ(a.GetAtStart(), b.GetAtStart());
  EXPECT_EQ(a.GetPreroll(), b.GetPreroll());
  EXPECT_EQ(a.GetExtStr(), b.GetExtStr());
}

TEST(RmtElemTest, HexConversions) {
  const RmtElem r;
  struct Case {
    const wchar_t* text;
    Bytes bytes;
  };
  // Digits are taken in pairs from the left, so abc gives AB and 0C. In 0X12 the first pair is 0X,
  // which reads as 0 and adds a byte ahead of 12.
  const Case cases[] = {
      {L"0x0a1B", {0x0A, 0x1B}},
      {L"abc", {0xAB, 0x0C}},   // a last single digit is a byte of its own
      {L"0X12", {0x00, 0x12}},  // only a lower-case prefix is one
      {L"zz", {0x00}},
      {L"", {}},
      {L"0x", {}},
      {L"-1", {0xFF}},  // strtol's sign
      {L"\xD800-1", {}},  // a lone surrogate has no UTF-8 form
  };
  for (const Case& c : cases) EXPECT_EQ(r.HexToBytes(c.text), c.bytes) << c.text;
  EXPECT_EQ(r.BytesToHex({0x0A, 0xBC}, true), L"0x0abc");
  EXPECT_EQ(r.BytesToHex({0x0A, 0xBC}, false), L"0abc");
  EXPECT_EQ(r.BytesToHex({}, true), L"");
}

TEST(RmtElemTest, TextForm) {
  const std::string text = Play()->GetToString();
  // The name takes 3 + 4 characters, the short name 3 + 1, the command 3 + 4, the flag 1 and the
  // preroll 8 (500 is 000001f4): 27 in all, the size the reader must report.
  EXPECT_EQ(text, "004Play001P00201ff1000001f4");
  RmtElem back;
  EXPECT_EQ(back.SetFromString(text), 27u);
  ExpectSame(back, *Play());

  RmtElem withDst;
  // The count 15 covers the name together with its destination block. Two empty fields, the flag
  // and the preroll follow, 3 + 3 + 1 + 8, so 18 + 15 = 33.
  ASSERT_EQ(withDst.SetFromString("015Play{DST=S1,S2}000000000000000"), 33u);
  EXPECT_EQ(withDst.GetName(), L"Play");
  EXPECT_EQ(withDst.GetToString().substr(0, 18), "015Play{DST=S1,S2}");

  struct Case {
    const char* nameField;  // the name field of an otherwise empty record
    const wchar_t* name;
    const char* written;  // its name field written back
  };
  // A brace part survives the trip as a closed DST block; X{Y} and the unclosed X{DST=A are cut
  // back to the name. A closing brace ahead of the block belongs to the name.
  const Case cases[] = {
      {"X{Y}", L"X", "001X"},          {"X{DST=A", L"X", "001X"},
      {"X{DST=}", L"X", "007X{DST=}"},  // one empty destination
      {"X}{DST=A", L"X}", "002X}"},    {"N\0Z", L"N", "001N"},
  };
  for (const Case& c : cases) {
    // strlen would stop at the zero byte inside the N case, so its length of 3 is given by hand.
    const std::string field(c.nameField, c.nameField[0] == 'N' ? 3 : std::strlen(c.nameField));
    char count[4];
    std::snprintf(count, sizeof count, "%03zu", field.size());
    RmtElem r;
    ASSERT_NE(r.SetFromString(count + field + "000000000000000"), 0u) << c.nameField;
    EXPECT_EQ(r.GetName(), c.name);
    EXPECT_EQ(r.GetToString().substr(0, std::strlen(c.written)), c.written) << c.nameField;
  }

  // The last literal is split because the zeros after it would otherwise be taken as part of the
  // hexadecimal escape.
  const char* damaged[] = {"",
                           "00",
                           "abc",
                           "004Pla",
                           "004Play001P00201ff1000001f",
                           "-01",
                           "004Play001P00201ff1zzzzzzzz",
                           "002\xFF\xFE"
                           "000000000000000"};
  for (const char* d : damaged) EXPECT_EQ(RmtElem().SetFromString(d), 0u) << d;
}

TEST(RmtElemTest, ListTextStopsAtTheFirstDamagedRecord) {
  RmtList list{Play(), nullptr, Play()};
  std::string text = "keep:";
  RmtListToString(list, text);
  EXPECT_EQ(text, "keep:004Play001P00201ff1000001f4004Play001P00201ff1000001f4");

  RmtList read;
  // The second record announces a short name of one character and ends there; the first must still
  // be delivered.
  RmtListFromString(Play()->GetToString() + "004Play001", read);
  ASSERT_EQ(read.size(), 1u);
  ExpectSame(*read[0], *Play());
}

TEST(RmtElemTest, OversizedFieldsNeverBreakTheList) {
  testing_log::ScopedProcessLog log;
  auto longName = Play();
  // 998 + 4 bytes make 1002, so the limit of 999 applies. Byte 999 is the first half of a
  // character, which has to go too, leaving 998.
  std::wstring name(998, L'a');
  name += L"\u00e9\u00e9";  // two-byte characters across the 999-byte limit
  longName->SetName(name);
  auto longCmd = Play();
  longCmd->SetCmd(Bytes(1000, 0x11));
  RmtList list{Play(), longName, longCmd, Play()};
  std::string text;
  RmtListToString(list, text);
  EXPECT_EQ(log->Records().size(), 2u);

  RmtList read;
  RmtListFromString(text, read);
  ASSERT_EQ(read.size(), 3u);  // the command of 1000 bytes has no text form
  EXPECT_EQ(read[1]->GetName(), std::wstring(998, L'a'));  // cut before the split character
  ExpectSame(*read[2], *Play());
}

TEST(RmtElemTest, JsonForm) {
  JSON::Value json;
  Play()->GetToJson(json);
  EXPECT_EQ(json.GetString(),
            L"{\"AtStart\":1,\"Cmd\":\"0x01ff\",\"ExtStr\":\"\",\"Name\":\"Play\",\"Preroll\":500,"
            L"\"ShName\":\"P\"}");
  auto back = CreateRmtElemObject(json);
  ExpectSame(*back, *Play());

  // A value of the wrong type or range falls back to its default without failing the read; true is
  // accepted although the writer stores 1.
  auto odd =
      CreateRmtElemObject(Parse(L"{\"AtStart\": true, \"Preroll\": -1, \"Cmd\": 5, \"Name\": 1}"));
  EXPECT_TRUE(odd->GetAtStart());
  EXPECT_EQ(odd->GetPreroll(), 0u);
  EXPECT_TRUE(odd->GetCmd().empty());
  EXPECT_EQ(odd->GetName(), L"");
}

TEST(RmtElemTest, JsonLists) {
  JSON::Value owner;
  RmtListToJson(owner, {Play()});
  EXPECT_EQ(owner[L"RMT"][L"ELEM"].Type(), JSON::Object);  // a list of one is an object
  RmtList one, array;
  EXPECT_TRUE(RmtListFromJson(owner, one));
  JSON::Value asArray = Parse(L"{\"RMT\": {\"ELEM\": [{}]}}");
  asArray[L"RMT"][L"ELEM"][0] = owner[L"RMT"][L"ELEM"];
  EXPECT_TRUE(RmtListFromJson(asArray, array));
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(array.size(), 1u);
  ExpectSame(*one[0], *array[0]);

  JSON::Value two;
  RmtListToJson(two, {Play(), nullptr, Play()});
  EXPECT_EQ(two[L"RMT"][L"ELEM"].ArraySize(), 2u);

  // Entry 0 is replaced before the text item at index 1 stops the read, so a false result can
  // still leave a changed list.
  RmtList list{Play(), Play(), Play()};
  EXPECT_FALSE(
      RmtListFromJson(Parse(L"{\"RMT\": {\"ELEM\": [{\"Name\": \"A\"}, \"x\", {}]}}"), list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->GetName(), L"A");
  EXPECT_EQ(list[1]->GetName(), L"Play");

  struct Case {
    const wchar_t* owner;
    bool ok;
  };
  // Once RMT is an object, a missing, empty or ill-typed ELEM counts as success and leaves the
  // existing entry in place.
  const Case cases[] = {{L"{}", false},
                        {L"{\"RMT\": 5}", false},
                        {L"[]", false},
                        {L"{\"RMT\": {}}", true},
                        {L"{\"RMT\": {\"ELEM\": []}}", true},
                        {L"{\"RMT\": {\"ELEM\": 5}}", true}};
  for (const Case& c : cases) {
    RmtList untouched{Play()};
    EXPECT_EQ(RmtListFromJson(Parse(c.owner), untouched), c.ok) << c.owner;
    EXPECT_EQ(untouched.size(), 1u) << c.owner;
  }
}

}  // namespace
}  // namespace media
