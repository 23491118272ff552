/*
 * Checks the name tables of the block enums and the JSON forms of a block command: which names and
 * bit patterns convert, what a read leaves behind when members are mistyped or doubled, and that a
 * written command reads back unchanged. One command object serves all the form checks, so old
 * values would show if a read failed to clear them.
 */
#include "media/element/block_cmd.h"

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

namespace media {
namespace {

using media_testing::Parse;

TEST(BlockEnumsTest, NamesAndValues) {
  EXPECT_EQ(MediaElemBlockTypeToName(static_cast<MediaElemBlockType>(8)), L"");
  EXPECT_EQ(MediaElemBlockTypeToName(MediaElemBlockTypeRegular), L"Regular");
  EXPECT_EQ(MediaElemBlockTypeToName(static_cast<MediaElemBlockType>(3)), L"");  // two bits
  EXPECT_EQ(MediaElemBlockTypeNameToEnum(L"music"), MediaElemBlockTypeInvalid);
  EXPECT_EQ(MediaElemBlockTypeNameToEnum(L"Music"), MediaElemBlockTypeMusic);
  EXPECT_EQ(MediaElemBlockBehaviourNameToEnum(L"Unknown"), MediaElemBlockBehaviourUnknown);
  EXPECT_EQ(MediaElemBlockBehaviourNameToEnum(L"Later"), MediaElemBlockBehaviourBroadCast);
  EXPECT_EQ(MediaElemBlockBehaviourToName(MediaElemBlockBehaviourRepeat), L"Repeat");
  EXPECT_EQ(MediaElemBlockBehaviourToName(static_cast<MediaElemBlockBehaviour>(7)), L"");
}

TEST(BlockCmdTest, JsonForms) {
  BlockCmd cmd;
  cmd.SetChannel(9);
  cmd.SetCmd(L"x");
  // Channel and text were set beforehand, so 0 and the empty text prove that mistyped members
  // overwrite old values with defaults.
  EXPECT_TRUE(cmd.SetFromJson(Parse(LR"({"Chan":-1,"Cmd":5})")));
  EXPECT_EQ(cmd.GetChannel(), 0u);
  EXPECT_EQ(cmd.GetType(), 0u);
  EXPECT_EQ(cmd.GetCmd(), L"");
  EXPECT_TRUE(cmd.SetFromJson(Parse(L"[1]")));

  EXPECT_TRUE(cmd.SetFromJsonVAskBlock(Parse(LR"({"i_Chan":3,"Chan":4,"s_Cmd":"go","i_Type":2})")));
  EXPECT_EQ(cmd.GetChannel(), 4u);  // the plain key wins
  EXPECT_EQ(cmd.GetType(), 2u);
  EXPECT_EQ(cmd.GetCmd(), L"go");
  EXPECT_FALSE(cmd.SetFromJsonVAskBlock(Parse(L"[1]")));
  EXPECT_EQ(cmd.GetCmd(), L"");

  cmd.SetChannel(4294967295u);
  cmd.SetType(7);
  cmd.SetCmd(L"run \"it\"");
  // Starting from an array shows that GetToJson can write into a value that is not yet an object.
  JSON::Value json = Parse(L"[1]");
  cmd.GetToJson(json);
  auto back = CreateBlockCmdObject(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetChannel(), 4294967295u);
  EXPECT_EQ(back->GetType(), 7u);
  EXPECT_EQ(back->GetCmd(), L"run \"it\"");
}

}  // namespace
}  // namespace media
