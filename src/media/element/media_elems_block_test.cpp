/*
 * Tests the block through its public interface: the exact JSON of a new block, time conversion,
 * list editing, the reader's verdicts on good and bad input, and full round trips. Several tests
 * write a block, read the result into a second one and compare, so a change to either direction
 * shows up. A small rapidjson event handler stands in for the database service and checks that the
 * element count, owner and id can be found in the stored text. The last test checks that blocks
 * and elements are released.
 */
#include "media/element/media_elems_block.h"

#include <gtest/gtest.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <deque>
#include <limits>

#include "base/utfconv.h"
#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;

// The in-block id is what lets a test recognise the element after it has moved or been through
// JSON.
std::shared_ptr<MediaElem> Elem(uint32_t id) {
  auto e = CreateMediaElemObject();
  e->SetElemType(MediaElemTypePhono);
  e->SetInBlockId(id);
  return e;
}

std::vector<std::wstring> Keys(const JSON::Value& object) {
  std::vector<std::wstring> keys;
  object.EnumSubObjects([&](const std::wstring& k, const JSON::Value&) { keys.push_back(k); });
  return keys;
}

TEST(MediaElemsBlockTest, NewBlockWritesTheTwentyMembers) {
  MediaElemsBlock block;
  // Starts as an array to show that GetToJson replaces whatever the value held before.
  JSON::Value out = Parse(L"[1]");
  block.GetToJson(out);
  EXPECT_EQ(Keys(out).size(), 20u);
  // The exact text is compared, so a new member written at its default value breaks both this
  // check and the count above.
  EXPECT_EQ(out.GetString(),
            LR"({"Behaviour":4294967295,"BlockID":0,"BlockTimestamp":0,"BlockVersion":0,)"
            LR"("CurId":0,"DateTime":0,"DeltaTimeMax":0,"DeltaTimeMin":0,"FileName":"",)"
            LR"("Flags":0,"LastOperId":"","Name":"","PListType":1,"RealBlockSize":0,)"
            LR"("RetrChanNum":0,"RetrFlags":0,"ScheduleID":0,"Size":0,"Time":0,"Type":0})");
}

TEST(MediaElemsBlockTest, TimesAreWholeMilliseconds) {
  MediaElemsBlock block;
  // 1.2349 s is 1234.9 ms, and truncation makes it 1234 where rounding would give 1235.
  block.SetPlannedBlockBeginSec(1.2349);
  block.SetPlannedBlockDurationSec(std::nan(""));
  block.SetRealBlockSizeSec(1e300);
  block.SetDeltaTimeMinSec(-1e300);
  JSON::Value out;
  block.GetToJson(out);
  EXPECT_EQ(static_cast<long>(out[L"Time"]), 1234);
  EXPECT_EQ(static_cast<long>(out[L"Size"]), 0);  // NaN
  EXPECT_EQ(static_cast<long>(out[L"RealBlockSize"]), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(static_cast<long>(out[L"DeltaTimeMin"]), std::numeric_limits<int64_t>::min());
  // The block was never given a type, and the reader refuses type 0.
  out[L"Type"] = 1u;
  MediaElemsBlock back;
  EXPECT_TRUE(back.SetFromJson(out));
  EXPECT_DOUBLE_EQ(back.GetPlannedBlockBeginSec(), 1.234);
  out[L"Time"] = 1234.0;  // a double is no integer: 0
  EXPECT_TRUE(back.SetFromJson(out));
  EXPECT_EQ(back.GetPlannedBlockBeginSec(), 0.0);
}

// Covers the two shapes of "ELEM": a bare object for one entry and an array for more, with empty
// entries counted when the shape is chosen but not written.
TEST(MediaElemsBlockTest, ElementListForms) {
  MediaElemsBlock block;
  block.SetBlockType(MediaElemBlockTypeMusic);
  JSON::Value out;
  block.AddMediaElem(Elem(1));
  block.GetToJson(out);
  EXPECT_EQ(out[L"ELEM"].Type(), JSON::Object);
  block.AddMediaElem(Elem(2));
  block.GetToJson(out);
  EXPECT_EQ(out[L"ELEM"].ArraySize(), 2u);
  // Leaves element 1, then adds an empty entry and element 3. Three entries select the array form,
  // of which two are written.
  block.RemoveMediaElem(1);
  block.AddMediaElem(nullptr);
  block.AddMediaElem(Elem(3));
  block.GetToJson(out);
  ASSERT_EQ(out[L"ELEM"].Type(), JSON::Array);
  EXPECT_EQ(out[L"ELEM"].ArraySize(), 2u);  // the empty entry takes no slot

  MediaElemsBlock back;
  EXPECT_TRUE(back.SetFromJson(out));
  ASSERT_EQ(back.GetMediaElemsSize(), 2u);
  // Element 3 sat at index 2 in the first block; dropping the empty entry moves it to 1.
  EXPECT_EQ(back.GetMediaElem(1)->GetInBlockId(), 3u);
  EXPECT_FALSE(back.GetMediaElem(2));

  // One entry selects the object form even when it is empty, and nothing is there to fill the
  // object.
  MediaElemsBlock single;
  single.AddMediaElem(nullptr);
  single.GetToJson(out);
  EXPECT_EQ(out[L"ELEM"].GetString(), L"{}");
}

TEST(MediaElemsBlockTest, ElementListOperations) {
  MediaElemsBlock block;
  block.AddMediaElem(nullptr);
  // An id with the top bit set would show up any signed handling on the way.
  block.AddMediaElem(Elem(0x80000000u));
  block.AddMediaElem(Elem(5));
  BlockElemPosition found = block.FindMediaElemByInBlockId(0);  // the empty entry never matches
  EXPECT_FALSE(found.elem);
  // On a miss the index equals the number of entries, here three, the empty one included.
  EXPECT_EQ(found.index, 3u);
  found = block.FindMediaElemByInBlockId(0x80000000u);
  EXPECT_EQ(found.index, 1u);
  EXPECT_EQ(found.block, &block);

  auto e = Elem(9);
  // Index 10 is past the end of three entries, so the element lands at 3.
  block.InsertMediaElem(10, e);
  EXPECT_EQ(block.GetMediaElem(3), e);
  // The order is now 8, empty, 0x80000000, 5, 9.
  block.InsertMediaElem(0, Elem(8));
  EXPECT_EQ(block.GetMediaElem(0)->GetInBlockId(), 8u);
  // An index past the end is ignored, so the five entries stay.
  block.RemoveMediaElem(99);
  EXPECT_EQ(block.GetMediaElemsSize(), 5u);
  // Takes out the empty entry, which moves 0x80000000 down to index 1.
  block.RemoveMediaElem(1);
  EXPECT_EQ(block.GetMediaElem(1)->GetInBlockId(), 0x80000000u);
  // Of 8, 0x80000000, 5 and 9 only 5 goes, leaving three. The pointer is tested first because the
  // predicate may be given empty entries.
  block.RemoveAll([](const auto& x) { return !x || x->GetInBlockId() == 5; });
  EXPECT_EQ(block.GetMediaElemsSize(), 3u);
  block.ClearMediaElems();
  EXPECT_EQ(block.GetMediaElemsSize(), 0u);
  EXPECT_FALSE(block.GetMediaElem(0));

  // 6 holds the bits 2 and 4. A mask of 3 is then neither set, since bit 1 is missing, nor clear,
  // since bit 2 is present. A mask of 0 counts as set because it asks for no bits.
  block.SetBlockFlags(6);
  EXPECT_TRUE(block.BlockFlagIsSet(2));
  EXPECT_TRUE(block.BlockFlagIsSet(0));
  EXPECT_FALSE(block.BlockFlagIsSet(3));
  EXPECT_TRUE(block.BlockFlagIsClr(1));
  EXPECT_FALSE(block.BlockFlagIsClr(3));
}

TEST(MediaElemsBlockTest, ReaderResults) {
  struct Case {
    const wchar_t* json;
    bool ok;
  };
  // Each row pairs a block text with the expected verdict. Rows meant to fail for another reason
  // carry a valid type, so the type check cannot be what rejects them.
  const Case cases[] = {
      {LR"({"Type":1})", true},
      {LR"({"Type":0})", false},
      {LR"({})", false},
      {LR"([])", false},
      {LR"({"Type":1,"ELEM":[]})", true},
      {LR"({"Type":1,"ELEM":5})", false},
      {LR"({"Type":1,"ELEM":[{"PhonoType":4,"FONO_INFO":{}},{"FONO_INFO":{}}]})", false},
      {LR"({"Type":1,"CmdArr":{}})", true},
      {LR"({"Type":1,"CmdArr":5})", false},  // the JSON layer could not look into it
      {LR"({"Type":1,"CmdArr":{"BlkCmd":[{"Chan":1},"x"]},"RMT":{"ELEM":{"Name":"r"}}})", false},
      {LR"({"Type":1,"RMT":5})", false},
  };
  for (const auto& c : cases) {
    MediaElemsBlock block;
    // The JSON text is added to the message, so a failure names its row.
    EXPECT_EQ(block.SetFromJson(Parse(c.json)), c.ok) << c.json;
  }

  MediaElemsBlock block;
  // The string in the middle stops the read: the first command is kept, the third is never
  // created, and the block still holds three command entries.
  EXPECT_FALSE(block.SetFromJson(
      Parse(LR"({"Type":1,"CmdArr":{"BlkCmd":[{"Chan":1},"x",{"Chan":2}]},"RMT":{"ELEM":{"Name":"r"}}})")));
  JSON::Value out;
  block.GetToJson(out);
  EXPECT_EQ(out.Find(L"RMT"), nullptr);  // not read after the bad command
  // Three entries select the array form, and the two empty ones are skipped.
  EXPECT_EQ(out[L"CmdArr"][L"BlkCmd"].ArraySize(), 1u);
  EXPECT_EQ(static_cast<unsigned>(out[L"CmdArr"][L"BlkCmd"][0u][L"Chan"]), 1u);

  // An odd command item leaves no empty entry that the writer would drop.
  EXPECT_TRUE(block.SetFromJson(Parse(LR"({"Type":1,"RMT":{"ELEM":[5]}})")));
  block.GetToJson(out);
  EXPECT_EQ(out.Find(L"RMT"), nullptr);

  // Fails only because "Type" is missing; the name and the element read before that check stay in
  // the block.
  EXPECT_FALSE(block.SetFromJson(Parse(LR"({"Name":"n","ELEM":[{"PhonoType":4,"FONO_INFO":{}}]})")));
  EXPECT_EQ(block.GetName(), L"n");
  EXPECT_EQ(block.GetMediaElemsSize(), 1u);
  EXPECT_EQ(block.GetBlockBehaviour(), MediaElemBlockBehaviourBroadCast);  // no "Behaviour"
}

// Uses values at the edges: the largest unsigned 32-bit numbers, a negative time, a "DateTime" of
// -1, and a "PListType" of 0, which differs from its default of 1. The optional members get values
// other than their defaults, otherwise they would be left out of the output and go untested.
TEST(MediaElemsBlockTest, EveryFieldSurvivesWriteAndRead) {
  const JSON::Value in = Parse(
      LR"({"BlockID":4294967295,"Name":"n","FileName":"f","Type":1073741824,"Flags":3,)"
      LR"("Time":-5,"Size":9000000000000,"DeltaTimeMin":1,"DeltaTimeMax":2,"RealBlockSize":3,)"
      LR"("DateTime":-1,"Behaviour":4294967295,"CurId":7,"LastOperId":"op","PListType":0,)"
      LR"("RetrChanNum":4,"RetrFlags":5,"ScheduleID":6,"BlockVersion":8,"BlockTimestamp":9,)"
      LR"("JnglBtn":10,"LastSendTime":11,"DDB_FileID":12,"DDB_ID":7,"DDB_Owner":"own",)"
      LR"("CasseteStartFPS":13,"CasseteLengthFPS":14,"Media":"m","Template":"t",)"
      LR"("Comment":"c","Description":"d","RepeatScheduleName":"r",)"
      LR"("RepeatIntervalBegin":4294967295,"ValStorage":[1,"x"],)"
      LR"("CmdArr":{"BlkCmd":{"Chan":1,"Cmd":"go","Type":2}},)"
      LR"("RMT":{"ELEM":{"AtStart":0,"Cmd":"01ff","ExtStr":"","Name":"r","Preroll":0,"ShName":""}},)"
      LR"("ELEM":[{"PhonoType":4,"ID":2147483648,"FONO_INFO":{"dbID":4294967295}},)"
      LR"({"PhonoType":4,"FONO_INFO":{}}]})");
  MediaElemsBlock block;
  ASSERT_TRUE(block.SetFromJson(in));
  EXPECT_EQ(block.GetBlockBehaviour(), MediaElemBlockBehaviourUnknown);
  EXPECT_EQ(block.FindMediaElemByInBlockId(2147483648u).index, 0u);
  JSON::Value out;
  block.GetToJson(out);
  EXPECT_EQ(static_cast<unsigned>(out[L"DDB_ID"]), 7u);
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"Template"]), L"t");
  MediaElemsBlock again;
  ASSERT_TRUE(again.SetFromJson(out));
  JSON::Value out2;
  again.GetToJson(out2);
  // Compares the second write with the first, not with the input, whose members stand in a
  // different order.
  EXPECT_EQ(out2.GetString(), out.GetString());

  // Older writers' names are still read when the current ones are missing.
  ASSERT_TRUE(again.SetFromJson(
      Parse(LR"({"Type":1,"DdbID":7,"DdbFileID":3,"DdbOwner":"o","TemplateName":"tn"})")));
  // Values read under the old names are written under the current ones. The file id is 3 and not
  // the earlier 12, because each read starts from a cleared block.
  again.GetToJson(out);
  EXPECT_EQ(static_cast<unsigned>(out[L"DDB_ID"]), 7u);
  EXPECT_EQ(static_cast<unsigned>(out[L"DDB_FileID"]), 3u);
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"DDB_Owner"]), L"o");
  EXPECT_EQ(static_cast<const std::wstring&>(out[L"Template"]), L"tn");
}

TEST(MediaElemsBlockTest, ValStorageIsShared) {
  MediaElemsBlock block;
  auto store = std::make_shared<JSON::Value>(Parse(LR"({"a":1})"));
  block.SetValStorage(store);
  // Compares pointers: the getter returns the same object, not an equal copy.
  EXPECT_EQ(block.GetValStorage(), store);
  block.Clear();
  EXPECT_FALSE(block.GetValStorage());
}

// What the database service takes from the stored text, read as its event reader reads it:
// a value's path is "/" + each open container's name + "/" + the current key.
class ServiceBlockHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ServiceBlockHandler> {
 public:
  // -1 means the value was not met in the text, which keeps it apart from a real count or id of 0.
  int elems = -1;
  int64_t ddbId = -1;
  std::string ddbOwner;

  // Receives the events that have no handler of their own here, such as booleans and doubles.
  // Returning false would stop the parse.
  bool Default() { return true; }
  bool Int(int v) { return _Number(v); }
  // Narrowing to 32 signed bits turns 4000000000 into -294967296; the test casts it back before
  // comparing.
  bool Uint(unsigned v) { return _Number(static_cast<int32_t>(v)); }
  bool Int64(int64_t v) { return _Number(v); }
  bool Uint64(uint64_t v) { return _Number(static_cast<int64_t>(v)); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (_Path(true) == "/root/DDB_Owner") ddbOwner.assign(s, n);
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    _key.assign(s, n);
    return true;
  }
  bool StartObject() { return _Push(); }
  bool StartArray() { return _Push(); }
  bool EndObject(rapidjson::SizeType) {
    // The first object inside an "ELEM" array has an empty name, yet its path is also
    // "/root/ELEM". Testing the name keeps it from passing for the single-object form. The path
    // has to be taken before the pop, while the closing container is still on the stack.
    if (!_stack.back().empty() && _Path(false) == "/root/ELEM") elems = 1;
    _stack.pop_back();
    return true;
  }
  bool EndArray(rapidjson::SizeType n) {
    // For an array the parser itself supplies the number of items.
    if (_Path(false) == "/root/ELEM") elems = static_cast<int>(n);
    _stack.pop_back();
    return true;
  }

 private:
  bool _Push() {
    _stack.push_back(_key);
    // Without this, the first item of an array would be pushed under the array's own name and the
    // path would repeat it.
    _key.clear();
    return true;
  }
  bool _Number(int64_t v) {
    if (_Path(true) == "/root/DDB_ID") ddbId = v;
    return true;
  }
  // Containers without a name are skipped. The outermost object has none, so an id directly in the
  // block gives "/root/DDB_ID".
  std::string _Path(bool withKey) const {
    std::string path;
    for (const auto& name : _stack)
      if (!name.empty()) path += "/" + name;
    return withKey ? path + "/" + _key : path;
  }
  std::string _key;
  std::deque<std::string> _stack;
};

TEST(MediaElemsBlockTest, TheServiceReadsCountOwnerAndIdFromTheStoredText) {
  MediaElemsBlock block;
  // The id does not fit a signed 32-bit integer, and the owner has a letter outside ASCII to
  // exercise the UTF-8 conversion.
  ASSERT_TRUE(block.SetFromJson(Parse(LR"({"Type":1,"DDB_ID":4000000000,"DDB_Owner":"Stüdio"})")));
  // One element is stored as an object and three as an array, and the handler must report the
  // right count for both.
  for (int n : {1, 3}) {
    // Removes only the elements; the owner and id read above serve both rounds.
    block.ClearMediaElems();
    for (int i = 0; i < n; ++i) block.AddMediaElem(Elem(i));
    JSON::Value doc;
    block.GetToJson(doc[L"root"]);
    const std::string text = text::UTF16_UTF8(doc.GetString());
    ServiceBlockHandler handler;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.c_str());
    ASSERT_TRUE(reader.Parse(stream, handler));
    EXPECT_EQ(handler.elems, n);
    EXPECT_EQ(static_cast<uint32_t>(handler.ddbId), 4000000000u);
    // The literal is split because the "d" of "dio" is a hex digit and would otherwise join the
    // escape before it.
    EXPECT_EQ(handler.ddbOwner, "St\xc3\xbc" "dio");
  }
}

TEST(MediaElemsBlockTest, UsageCountersReturnToZero) {
  {
    MediaElemsBlock block;
    block.AddMediaElem(Elem(1));
    // At least one, not exactly one, because the counter is shared by the whole process.
    EXPECT_GE(cmn::UsageCounter<MediaElemsBlock>::Count(), 1);
    EXPECT_GE(cmn::UsageCounter<MediaElem>::Count(), 1);
  }
  // The inner scope has destroyed the block, and with it the last reference to the element. Zero
  // also requires that no other block or element in the process is still alive.
  EXPECT_EQ(cmn::UsageCounter<MediaElemsBlock>::Count(), 0);
  EXPECT_EQ(cmn::UsageCounter<MediaElem>::Count(), 0);
}

}  // namespace
}  // namespace media
