#include "dbservice/blocks/block_json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace VelmarDbService {
namespace {

using VelmarDbServiceCommon::ScheduleBlock;

struct Fields {
  std::optional<uint32_t> total_elems;
  std::optional<std::wstring> ddb_owner;
  std::optional<uint32_t> ddb_id;
  bool operator==(const Fields&) const = default;
};

Fields Read(const std::wstring& json, const Fields& before = {}) {
  ScheduleBlock block;
  block.block_json = json;
  block.total_elems = before.total_elems;
  block.ddb_owner = before.ddb_owner;
  block.ddb_id = before.ddb_id;
  FillBlockFromJsonData(block);
  return {block.total_elems, block.ddb_owner, block.ddb_id};
}

std::string Show(const Fields& f) {
  auto num = [](const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  std::string owner = "-";
  if (f.ddb_owner) owner.assign(f.ddb_owner->begin(), f.ddb_owner->end());  // ASCII in the cases
  return num(f.total_elems) + "/" + owner + "/" + num(f.ddb_id);
}

TEST(BlockJsonReaderTest, SetsTheThreeFieldsFromTheirPaths) {
  struct Case {
    const wchar_t* json;
    Fields expected;
  };
  const Case cases[] = {
      {LR"({"root": {"ELEM": [{}, {}, {}], "DDB_Owner": "abc", "DDB_ID": 42}})", {3, L"abc", 42}},
      {LR"({"root": {"ELEM": []}})", {0, {}, {}}},
      {LR"({"ELEM": [1, 2]})", {}},                                          // path /ELEM
      {LR"({"root": {"inner": {"DDB_ID": 5}}})", {}},                        // three parts
      {LR"({"root": {"DDB_ID": 7, "x": })", {{}, {}, 7}},                    // error after the member: kept
      {LR"({"root": {"DDB_ID": 7}} {"root": {"DDB_ID": 8}})", {{}, {}, 7}},  // only the first value
      {LR"(  )", {}},
      {LR"({"root": {"DDB_ID": 1, "DDB_ID": 2}})", {{}, {}, 2}},        // the last one wins
      {LR"({"root": {"DDB_ID": 4294967295}})", {{}, {}, 4294967295u}},  // fits 32 bits unsigned
      {LR"({"root": {"ELEM": [[1, 2], [3]]}})", {2, {}, {}}},           // the outer array closes last
      // Names inside regions no registered path reaches do not leak into later paths.
      {LR"({"x": {"DDB_ID": 1, "y": [{"DDB_ID": 9}]}, "root": {"ELEM": [{"DDB_ID": 2, "k": {"DDB_ID": 4}}], "DDB_ID": 3}})",
       {1, {}, 3}},
      // A member array inside an element is named: its end is not the element list's, so a text
      // that breaks off there leaves the count alone.
      {LR"({"root": {"ELEM": [{"f": [1, 2, 3]}, )", {}},
      // The last name seen outlives the containers that follow it: 7 stands at /root/DDB_ID.
      {LR"({"root": [{"zz": {"DDB_ID": 1}}, 7]})", {{}, {}, 7}},
      // Values of another type at a path are not read as the path's type.
      {LR"({"root": {"DDB_ID": "7"}})", {}},
      {LR"({"root": {"DDB_Owner": 5}})", {}},
      {LR"({"root": {"DDB_ID": 4294967296}})", {}},
      {LR"({"root": {"DDB_ID": -2147483649}})", {}},
      {LR"({"root": {"DDB_ID": 7.0}})", {}},
      {LR"({"root": {"DDB_ID": true, "DDB_Owner": null}})", {}},
      {LR"({"root": {"DDB_Owner": "a\u0000b"}})", {{}, L"a", {}}},  // a text ends at NUL
  };
  for (const auto& c : cases)
    EXPECT_EQ(Show(Read(c.json)), Show(c.expected)) << std::string(c.json, c.json + wcslen(c.json));
}

TEST(BlockJsonReaderTest, FieldsWithoutTheirPathKeepTheirValues) {
  const Fields before{9, L"old", 11};
  EXPECT_EQ(Read(L"", before), before);
  EXPECT_EQ(Read(LR"({"root": {"DDB_ID": "x", "DDB_Owner": 1, "ELEM": 2.5}})", before), before);
  EXPECT_EQ(Read(LR"({"root": {"DDB_ID": 3}})", before), (Fields{9, L"old", 3}));
}

TEST(BlockJsonReaderTest, OwnerTextKeepsEveryCharacter) {
  const std::wstring owner = L"Gr\u00fc\u00dfe \u0436\u00e9 \U0001F600";
  EXPECT_EQ(Read(L"{\"root\": {\"DDB_Owner\": \"" + owner + L"\"}}").ddb_owner, owner);
  // The same text written as escapes, the emoji as its surrogate pair.
  EXPECT_EQ(Read(LR"({"root": {"DDB_Owner": "Gr\u00fc\u00dfe \u0436\u00e9 \ud83d\ude00"}})").ddb_owner, owner);
}

// The suite's JSON builder keeps a character above U+FFFF as its surrogate pair, two wide units.
TEST(BlockJsonReaderTest, OwnerCharactersAboveTheBasicPlaneAreDecodedFromTheirPairs) {
  const wchar_t hi = static_cast<wchar_t>(0xD83D), lo = static_cast<wchar_t>(0xDE00);
  const std::optional<std::wstring> kept = L"old";
  struct Case {
    const char* name;
    std::wstring owner;  // as it stands between the quotes
    std::optional<std::wstring> expected;
  };
  const Case cases[] = {
      {"BMP", L"Gr\u00fc\u00dfe \u0436", L"Gr\u00fc\u00dfe \u0436"},
      {"astral raw, pair", std::wstring(L"a") + hi + lo + L"b", L"a\U0001F600b"},
      {"astral raw, one unit", L"a\U0001F600b", L"a\U0001F600b"},
      {"astral escaped", L"a\\ud83d\\ude00b", L"a\U0001F600b"},
      {"two pairs in a row", std::wstring() + hi + lo + hi + lo, L"\U0001F600\U0001F600"},
      {"lone high raw", std::wstring(L"a") + hi + L"b", kept},
      {"lone high raw at the end", std::wstring(L"a") + hi, kept},
      {"lone low raw", std::wstring(L"a") + lo + L"b", kept},
      {"pair reversed", std::wstring(L"a") + lo + hi, kept},
      {"lone high escaped", L"a\\ud83db", kept},  // a parse error: the reading stops
      {"lone low escaped", L"a\\ude00b", kept},
  };
  for (const auto& c : cases) {
    const Fields got = Read(L"{\"root\": {\"DDB_Owner\": \"" + c.owner + L"\"}}", {{}, L"old", {}});
    EXPECT_TRUE(got.ddb_owner == c.expected) << c.name;
  }
}

TEST(BlockJsonReaderTest, TextThatIsNotUnicodeLeavesTheOwnerAndTheReadingGoesOn) {
  const Fields before{{}, L"old", {}};
  // A lone low surrogate escape decodes to bytes the UTF-8 conversion refuses.
  EXPECT_EQ(Read(LR"({"root": {"DDB_Owner": "a\udc00", "DDB_ID": 5}})", before), (Fields{{}, L"old", 5}));
  // A lone high surrogate escape is a parse error: the reading stops, nothing is thrown.
  EXPECT_EQ(Read(LR"({"root": {"DDB_ID": 5, "DDB_Owner": "\ud800x"}})", before), (Fields{{}, L"old", 5}));
  // A lone surrogate or an out-of-range character in the wide text itself.
  std::wstring lone = L"{\"root\": {\"DDB_Owner\": \"a#\", \"DDB_ID\": 6}}";
  lone[lone.find(L'#')] = static_cast<wchar_t>(0xD800);
  EXPECT_EQ(Read(lone, before), (Fields{{}, L"old", 6}));
  std::wstring huge = L"{\"root\": {\"DDB_ID\": 6, \"DDB_Owner\": \"a#\"}}";
  huge[huge.find(L'#')] = static_cast<wchar_t>(-1);
  EXPECT_EQ(Read(huge, before), (Fields{{}, L"old", 6}));
}

TEST(BlockJsonReaderTest, DeepNestingNeitherCrashesNorLosesLaterValues) {
  const size_t depth = 200000;
  std::wstring json =
      LR"({"root": {"x": )" + std::wstring(depth, L'[') + std::wstring(depth, L']') + LR"(, "DDB_ID": 3}})";
  EXPECT_EQ(Read(json).ddb_id, 3u);
  EXPECT_EQ(Read(std::wstring(depth, L'{')).ddb_id, std::nullopt);
}

TEST(JsonStreamHandlerTest, PathsInsideArraysUseTheLastNameSeen) {
  JsonStreamHandler handler;
  std::vector<std::string> seen;
  handler.Register("/a/k", std::function<void(int32_t)>([&](int32_t v) { seen.push_back("k=" + std::to_string(v)); }));
  handler.Register("/a/",
                   std::function<void(int32_t)>([&](int32_t v) { seen.push_back("empty=" + std::to_string(v)); }));
  handler.Register("/a", std::function<void(int32_t)>([&](int32_t v) { seen.push_back("a=" + std::to_string(v)); }));
  handler.Read(LR"({"a": [1, {"k": 2}, 3]})");
  // 1 before any name; 3 after "k" was seen inside the object; the array closes with its count.
  EXPECT_EQ(seen, (std::vector<std::string>{"empty=1", "k=2", "k=3", "a=3"}));
}

}  // namespace
}  // namespace VelmarDbService
