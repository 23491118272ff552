/*
 * Checks the two-way table with one shared constant instance, KIND_CONV, and with an empty table.
 * Values are looked up as names and names as values, including a name shared by two values and
 * inputs the table does not hold.
 */
#include "base/enum_convert.h"

#include <gtest/gtest.h>

namespace {

// Missing has no entry in the table, so it serves as the unknown value and as the default that
// shows a failed name lookup.
enum class Kind { Undefined = 0, Block = 1, Item = 2, Alias = 3, Missing = 7 };

const cmn::EnumConvert<Kind> KIND_CONV({
    {Kind::Undefined, L"Undefined"},
    {Kind::Block, L"block"},
    {Kind::Item, L"item"},
    {Kind::Alias, L"block"},  // shares its name: the name maps back to the smaller value
});

TEST(EnumConvertTest, ValueToName) {
  EXPECT_EQ(KIND_CONV.ToStr(Kind::Undefined), L"Undefined");
  EXPECT_EQ(KIND_CONV.ToStr(Kind::Item), L"item");
  EXPECT_EQ(KIND_CONV.ToStr(Kind::Alias), L"block");
  EXPECT_EQ(KIND_CONV.ToStr(Kind::Missing), L"");
  EXPECT_EQ(&KIND_CONV.ToStr(Kind::Item), &KIND_CONV.ToStr(Kind::Item));  // a stable reference
}

TEST(EnumConvertTest, NameToValue) {
  struct Case {
    const wchar_t* name;
    Kind value;
  };
  const Case cases[] = {
      {L"item", Kind::Item},       {L"block", Kind::Block},     {L"Undefined", Kind::Undefined},
      {L"Item", Kind::Missing},    // names are case-sensitive
      {L"ite", Kind::Missing},     {L"items", Kind::Missing},   {L"", Kind::Missing},
  };
  for (const auto& c : cases) EXPECT_EQ(KIND_CONV.FromStr(c.name, Kind::Missing), c.value) << c.name;
  // Four values but 3 names, as "block" is stored once.
  EXPECT_EQ(KIND_CONV.Values().size(), 3u);
}

TEST(EnumConvertTest, EmptyTable) {
  const cmn::EnumConvert<Kind> empty({});
  EXPECT_EQ(empty.ToStr(Kind::Block), L"");
  EXPECT_EQ(empty.FromStr(L"block", Kind::Undefined), Kind::Undefined);
  EXPECT_EQ(empty.FromStr(L"", Kind::Item), Kind::Item);
}

}  // namespace
