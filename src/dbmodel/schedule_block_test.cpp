/*
 * Pins how the schedule block records read from JSON and write back: which names and number forms
 * are taken, what falls back to a default and which inputs fail with which text. ReadError fills a
 * record from a JSON text and gives the error text, empty on success; Text gives the record's
 * JSON. Fields are often set to a contrasting value before a read, so that one left untouched
 * shows up. The last test covers the date helpers and involves no JSON.
 */
#include "dbmodel/schedule_block.h"

#include <gtest/gtest.h>

#include "dbmodel/helpers.h"
#include "dbmodel/testing/json_text.h"

namespace {

using namespace VelmarDbServiceCommon;
using testing_dbmodel::Json;
using testing_dbmodel::ReadError;
using testing_dbmodel::Text;

TEST(ScheduleBlockTest, EnumerationNames) {
  struct Case { const wchar_t* json; PlistBlockType expected; };
  // The number 2 is Pattern's own value, yet it reads as Block: only a name counts, and anything
  // else gives the default bound in PlistBlockTypeString. "Undefined" is a name like the others,
  // so it does not fall back to Block.
  const Case cases[] = {
      {LR"({"plist_type":"Pattern"})", PlistBlockType::Pattern},
      {LR"({"plist_type":"pattern"})", PlistBlockType::Block},  // names are case-sensitive
      {LR"({"plist_type":""})", PlistBlockType::Block},
      {LR"({"plist_type":2})", PlistBlockType::Block},
      {LR"({})", PlistBlockType::Block},
      {LR"({"plist_type":"Undefined"})", PlistBlockType::Undefined},
  };
  for (const auto& c : cases) {
    BlockFilter filter;
    // Starting from Pattern makes the rows that expect Block prove a reset; a member that merely
    // kept its value would stay Pattern.
    filter.plist_type = PlistBlockType::Pattern;
    EXPECT_EQ(ReadError(filter, c.json), L"") << c.json;
    EXPECT_EQ(filter.plist_type, c.expected) << c.json;
  }
  EXPECT_EQ(StrToBeginEditType(L"SuccessBlockWasChanged"), BeginEditBlockState::SuccessBlockWasChanged);
  EXPECT_EQ(StrToChangeType(L"Deleted"), ChangeType::Deleted);
  EXPECT_EQ(StrToChangeType(L"deleted"), ChangeType::Undefined);
  EXPECT_EQ(ChangeTypeToStr(ChangeType::Changed), L"Changed");
  EXPECT_EQ(BeginEditTypeToStr(static_cast<BeginEditBlockState>(9)), L"");

  // A value without a name is written as "" and reads back as the default.
  BaseScheduleBlock block;
  block.plist_type = static_cast<PlistBlockType>(7);
  // Keys come out in alphabetical order, and the unset pattern_id is left out rather than written
  // as null.
  EXPECT_EQ(Text(block), LR"({"block_date_time":0,"block_json":"","plist_type":"","schedule_id":0})");
  BaseScheduleBlock back;
  // Undefined differs from the reading default, so the Block found below can only come from
  // reading the "".
  back.plist_type = PlistBlockType::Undefined;
  EXPECT_EQ(ReadError(back, Text(block)), L"");
  EXPECT_EQ(back.plist_type, PlistBlockType::Block);
}

TEST(ScheduleBlockTest, MandatoryMemberForms) {
  struct Case { const wchar_t* json; uint32_t schedule; uint64_t stamp; bool deleted; };
  // Out of range (-1, 4294967296) and wrongly typed (5.0, "5") ids read as 0 without an error;
  // 4294967295 is the largest that fits. The stamp is different: -1 is taken as its 64-bit
  // pattern, 18446744073709551615. For the flag a non-zero number counts as true, even 0.5, while
  // a string, null or array gives false.
  const Case cases[] = {
      {LR"({"schedule_id":-1})", 0, 0, false},
      {LR"({"schedule_id":4294967296})", 0, 0, false},
      {LR"({"schedule_id":5.0})", 0, 0, false},
      {LR"({"schedule_id":"5"})", 0, 0, false},
      {LR"({"schedule_id":4294967295})", 4294967295u, 0, false},
      {LR"({"time_stamp":-1})", 0, 18446744073709551615ull, false},
      {LR"({"time_stamp":"1"})", 0, 0, false},
      {LR"({"deleted":1})", 0, 0, true},
      {LR"({"deleted":0.5})", 0, 0, true},
      {LR"({"deleted":true})", 0, 0, true},
      {LR"({"deleted":"true"})", 0, 0, false},
      {LR"({"deleted":null})", 0, 0, false},
      {LR"({"deleted":[1]})", 0, 0, false},
  };
  for (const auto& c : cases) {
    ScheduleBlock block;
    block.schedule_id = 77;  // mandatory members never keep an old value
    block.time_stamp = 77;
    block.deleted = true;
    EXPECT_EQ(ReadError(block, c.json), L"") << c.json;
    EXPECT_EQ(block.schedule_id, c.schedule) << c.json;
    EXPECT_EQ(block.time_stamp, c.stamp) << c.json;
    EXPECT_EQ(block.deleted, c.deleted) << c.json;
  }
}

TEST(ScheduleBlockTest, OptionalMembersAreStrict) {
  ScheduleBlock block;
  EXPECT_EQ(ReadError(block, LR"({"pattern_id":3})"), L"");
  EXPECT_EQ(block.pattern_id, 3u);
  // The same record is read again, so the 3 from the first read has to be cleared by the absence
  // of the member.
  EXPECT_EQ(ReadError(block, LR"({})"), L"");
  EXPECT_FALSE(block.pattern_id.has_value());

  struct Case { const wchar_t* json; const wchar_t* error; };
  // For an optional member null is not the same as absent: it is a type error. An integer outside
  // uint32_t gives the overflow text, while 1.0 is refused for its type. The last two rows fail
  // because a record with optional members insists on an object.
  const Case cases[] = {
      {LR"({"pattern_id":"3"})", L"access 'unsigned int' value for object with another type"},
      {LR"({"pattern_id":4294967296})", L"overflow 'uint32_t' value"},
      {LR"({"pattern_id":-1})", L"overflow 'uint32_t' value"},
      {LR"({"pattern_id":1.0})", L"access 'unsigned int' value for object with another type"},
      {LR"({"total_elems":null})", L"access 'unsigned int' value for object with another type"},
      {LR"({"ddb_owner":5})", L"access 'wstring' value for non-string object"},
      {LR"({"ddb_id":[]})", L"access 'unsigned int' value for object with another type"},
      {LR"([1,2])", L"access object{} item for non-object object"},
      {LR"("text")", L"access object{} item for non-object object"},
  };
  for (const auto& c : cases) {
    ScheduleBlock b;
    EXPECT_EQ(ReadError(b, c.json), c.error) << c.json;
  }
  // Members before the failing one are already read.
  ScheduleBlock partial;
  // A failed read is not rolled back: the record holds a mix of new and old members afterwards.
  EXPECT_NE(ReadError(partial, LR"({"block_id":4,"schedule_id":2,"ddb_id":"x"})"), L"");
  EXPECT_EQ(partial.schedule_id, 2u);
  EXPECT_EQ(partial.block_id, 4u);
}

TEST(ScheduleBlockTest, RoundTripAndDefaults) {
  ScheduleBlock empty;
  EXPECT_EQ(Text(empty),
            LR"({"block_date_time":0,"block_id":0,"block_json":"","deleted":false,"plist_type":"Block",)"
            LR"("schedule_id":0,"time_stamp":0})");

  ScheduleBlock block;
  block.schedule_id = 3;
  block.block_date_time = -5;
  block.plist_type = PlistBlockType::Pattern;
  block.block_json = L"{\"root\":{\"name\":\"Привет\"}}";
  block.pattern_id = 8;
  block.block_id = 4294967295u;
  block.time_stamp = 18446744073709551615ull;  // written as -1, read back whole
  block.deleted = true;
  // Zero and the empty string are present values here; both have to be written and come back as
  // set, not as absent.
  block.total_elems = 0;
  block.ddb_owner = L"";
  block.ddb_id = 9;
  const std::wstring text = Text(block);
  ScheduleBlock back;
  EXPECT_EQ(ReadError(back, text), L"");
  // Equal texts would not reveal a member that both writes leave out, so stamp, owner and content
  // are also compared directly.
  EXPECT_EQ(Text(back), text);
  EXPECT_EQ(back.time_stamp, block.time_stamp);
  EXPECT_EQ(back.ddb_owner, std::wstring());
  EXPECT_EQ(back.block_json, block.block_json);
}

TEST(ScheduleBlockTest, EmptinessAndContent) {
  ScheduleBlock block;
  // None of these three members counts towards emptiness, so the block still passes for one that
  // does not exist.
  block.deleted = true;
  block.total_elems = 5;
  block.ddb_id = 9;
  EXPECT_TRUE(block.IsEmpty());
  EXPECT_FALSE(block.ContentExists());
  ScheduleBlock withContent;
  withContent.block_json = L"{}";
  EXPECT_FALSE(withContent.IsEmpty());
  EXPECT_TRUE(withContent.ContentExists());
  // The unary plus turns each lambda into a plain function pointer, which gives the list a single
  // element type. One member at a time is enough to end emptiness; the time of -1 shows that a
  // moment before 1970 counts as set.
  for (auto set : {+[](ScheduleBlock& b) { b.block_id = 1; }, +[](ScheduleBlock& b) { b.schedule_id = 1; },
                   +[](ScheduleBlock& b) { b.block_date_time = -1; }, +[](ScheduleBlock& b) { b.time_stamp = 1; }}) {
    ScheduleBlock b;
    set(b);
    EXPECT_FALSE(b.IsEmpty());
  }
}

TEST(ScheduleBlockTest, EditRecords) {
  BeginEditBlockResult result;
  result.result = BeginEditBlockState::Fail;
  result.block.block_id = 6;
  // The absence of "block" is noticed before anything is stored, so even the valid "Success"
  // leaves no trace.
  EXPECT_EQ(ReadError(result, LR"({"result":"Success"})"), L"Block not found");
  EXPECT_EQ(result.result, BeginEditBlockState::Fail);  // unchanged
  EXPECT_EQ(result.block.block_id, 6u);

  // An empty block object is enough to succeed: the old id 6 and the old Fail are both reset to
  // their defaults.
  EXPECT_EQ(ReadError(result, LR"({"block":{}})"), L"");
  EXPECT_TRUE(result.block.IsEmpty());
  EXPECT_EQ(result.result, BeginEditBlockState::Undefined);

  EXPECT_EQ(ReadError(result, LR"({"block":5})"), L"access object{} item for non-object object");
  EXPECT_EQ(ReadError(result, LR"(7)"), L"access object{} item for non-object object");
  EXPECT_EQ(ReadError(result, LR"({"block":{"pattern_id":"x"},"result":"Fail"})"),
            L"access 'unsigned int' value for object with another type");

  // The failed reads above may have left parts behind, so the write-back starts from a fresh
  // record.
  result = BeginEditBlockResult();
  result.block.block_id = 2;
  result.result = BeginEditBlockState::SuccessBlockWasChanged;
  const std::wstring text = Text(result);
  EXPECT_NE(text.find(LR"("result":"SuccessBlockWasChanged")"), std::wstring::npos);
  BeginEditBlockResult back;
  EXPECT_EQ(ReadError(back, text), L"");
  EXPECT_EQ(Text(back), text);

  // Records without optional members take any value as an object without members.
  BeginEditBlockInfo info;
  info.block_id = 4;
  EXPECT_EQ(ReadError(info, LR"([1])"), L"");
  EXPECT_EQ(info.block_id, 0u);
  EndEditBlockResult end;
  EXPECT_EQ(ReadError(end, LR"({"block_id":3,"time_stamp":9,"result":true})"), L"");
  EXPECT_EQ(Text(end), LR"({"block_id":3,"result":true,"time_stamp":9})");
}

TEST(ScheduleBlockTest, Filters) {
  BlockDdbFilter ddb;
  ddb.schedule_id = 1;
  ddb.ddb_owner = L"x";
  EXPECT_EQ(ReadError(ddb, LR"([])"), L"");
  EXPECT_EQ(ddb.schedule_id, 0u);
  EXPECT_EQ(ddb.ddb_owner, L"");
  EXPECT_EQ(Text(ddb), LR"({"ddb_id":0,"ddb_owner":"","schedule_id":0})");

  BlockFilter filter;
  // Unlike BlockDdbFilter above, this filter has an optional member, so a value that is not an
  // object is an error.
  EXPECT_EQ(ReadError(filter, LR"(null)"), L"access object{} item for non-object object");
  EXPECT_EQ(ReadError(filter, LR"({"schedule_id":2,"datetime_from":-10,"datetime_to":10,"pattern_id":1})"), L"");
  EXPECT_EQ(Text(filter),
            LR"({"datetime_from":-10,"datetime_to":10,"pattern_id":1,"plist_type":"Block","schedule_id":2})");

  UniqueElemsFilter period;
  // A fraction is no integer and reads as 0. The upper bound is the largest int64_t, which would
  // lose its last digits on a detour through a double.
  EXPECT_EQ(ReadError(period, LR"({"datetime_from":1.5,"datetime_to":9223372036854775807})"), L"");
  EXPECT_EQ(period.datetime_from, 0);
  EXPECT_EQ(period.datetime_to, 9223372036854775807);
}

TEST(HelpersTest, DateTimeText) {
  struct Case { int64_t ms; const char* text; };
  // 86'400'999 is one day of 86'400'000 ms plus 999 ms. Negative times round down to the earlier
  // second: -1 is the last millisecond of 1969, with the part .999 and not a negative one.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000"},
      {5, "1970-01-01 00:00:00.005"},
      {86'400'999, "1970-01-02 00:00:00.999"},
      {86'401'123, "1970-01-02 00:00:01.123"},
      {-1, "1969-12-31 23:59:59.999"},
      {-1000, "1969-12-31 23:59:59.000"},
      {-86'400'001, "1969-12-30 23:59:59.999"},
      {253'402'300'799'999, "9999-12-31 23:59:59.999"},
  };
  for (const auto& c : cases) EXPECT_EQ(Helpers::GetDateTimeFormatWithMs(c.ms), c.text) << c.ms;
  // Every value has a text, the extremes included.
  EXPECT_FALSE(Helpers::GetDateTimeFormatWithMs(INT64_MIN).empty());
  EXPECT_FALSE(Helpers::GetDateTimeFormatWithMs(INT64_MAX).empty());

  BaseScheduleBlock block;
  block.block_date_time = 86'401'123;
  EXPECT_EQ(block.GetDateTimeFormat(), "1970-01-02 00:00:01.123");

  const int64_t now = Helpers::GetDateTimeUtcInSec();
  const int64_t day = Helpers::GetDateUtcInSec();
  // UTC days start at whole multiples of 86'400 seconds, so any remainder would mean a time of day
  // was left in.
  EXPECT_EQ(day % 86'400, 0);
  EXPECT_LE(day, now);
  EXPECT_GT(now, 1'700'000'000);
}

}  // namespace
