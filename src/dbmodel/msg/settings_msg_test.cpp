/*
 * Checks the settings messages at their JSON edge: how a write request finds its record, how a
 * missing record is refused, and which bad or absent values are tolerated on reading. The helpers
 * in testing_msg build a message from its "msg" name and turn it back into text, so a test
 * compares whole strings and also notices keys that should not be there.
 */
#include "dbmodel/msg/settings_msg.h"

#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;
using VelmarDbServiceCommon::SettingStorageTypes;
using VelmarDbServiceCommon::SettingTypes;
using VelmarDbServiceCommon::TextSettings;

TEST(SettingsMsgTest, WriteRequestPicksItsRecordByType) {
  auto msg = testing_msg::Read(LR"({"msg":"insert_or_update_settings_msg","msg_id":1,"type":"TextSettings","key":"k","text_data":"t"})");
  ASSERT_NE(msg, nullptr);
  // The reference form of dynamic_cast throws on a wrong class, which fails the test without a
  // separate check.
  const auto& update = dynamic_cast<JsonMsgUpdateSettings&>(*msg);
  auto* text = dynamic_cast<TextSettings*>(update.settings.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->key, L"k");
  EXPECT_EQ(text->text, L"t");
  // The request gives only "key" and "text_data"; this and the next checks pin what the absent
  // keys read as.
  EXPECT_EQ(text->storage_type, SettingStorageTypes::DbStorage);
  EXPECT_FALSE(text->fail_if_exists);
  EXPECT_FALSE(update.with_data_notify);
  // Keys come out in alphabetical order, with the record's mixed among the message's. Values
  // absent from the input are written with their defaults.
  EXPECT_EQ(testing_msg::Text(update),
            LR"({"client_id":"","fail_if_exists":false,"key":"k","msg":"insert_or_update_settings_msg","msg_id":1,)"
            LR"("storage_type":"DbStorage","text_data":"t","time_stamp":0,"type":"TextSettings","with_data_notify":false})");
}

// Writing without a record used to follow a null pointer; now it is refused and nothing is sent.
TEST(SettingsMsgTest, WriteRequestWithoutRecordIsRefused) {
  JsonMsgAppendSettings append;
  EXPECT_EQ(testing_msg::WriteError(append), L"Settings record not set");
  Network::Packet packet(0);
  ErrInfo err = append.ToPacket(packet, false);
  err.Silent();
  EXPECT_FALSE(err.IsOk());
  // ToString has no error to return, so the failure text stands in place of the JSON.
  EXPECT_EQ(append.ToString(), L"ERROR:Settings record not set");
}

TEST(SettingsMsgTest, ReadsLeniently) {
  auto select = testing_msg::Read(LR"({"msg":"select_settings_by_key","msg_id":1,"storage_type":"Disk"})");
  ASSERT_NE(select, nullptr);
  EXPECT_TRUE(dynamic_cast<JsonMsgSelectSettingsByKey&>(*select).is_text_data);
  EXPECT_EQ(dynamic_cast<JsonMsgSelectSettingsByKey&>(*select).storage_type, SettingStorageTypes::DbStorage);

  // No "type", the name "Undefined" and an unknown name must all give a reply without a record.
  // The stray "key" is ignored and does not reappear in the text.
  for (const wchar_t* type : {L"", LR"(,"type":"Undefined")", LR"(,"type":"Nope")"}) {
    auto none = testing_msg::Read(std::wstring(LR"({"msg":"select_settings_by_key_result","msg_id":1,"key":"k")") + type + L"}");
    ASSERT_NE(none, nullptr) << type;
    EXPECT_EQ(dynamic_cast<JsonMsgSelectSettingsByKeyResult&>(*none).settings, nullptr) << type;
    EXPECT_EQ(testing_msg::Text(*none), LR"({"client_id":"","msg":"select_settings_by_key_result","msg_id":1})");
  }

  // "Force" and "IsResourceOwner" keep what they held when absent or mistyped.
  JsonMsgIsSyncMaster sync;
  // Set to true first, since with the initial false a kept value would look the same as a reset
  // one.
  sync.Force = true;
  ASSERT_TRUE(sync.Deserialize(testing_msg::Json(LR"({"msg":"is_mync_master_request","msg_id":1,"Key":"k"})")).IsOk());
  EXPECT_TRUE(sync.Force);
  ASSERT_TRUE(sync.Deserialize(testing_msg::Json(LR"({"msg":"is_mync_master_request","msg_id":1,"Force":"no"})")).IsOk());
  EXPECT_TRUE(sync.Force);
  ASSERT_TRUE(sync.Deserialize(testing_msg::Json(LR"({"msg":"is_mync_master_request","msg_id":1,"Force":false})")).IsOk());
  EXPECT_FALSE(sync.Force);

  JsonMsgGetTimeModifyResult stamp;
  // Starting from 5 and sending the string "5" shows that the value is neither kept nor converted:
  // it becomes 0.
  stamp.TimeStamp = 5;
  ASSERT_TRUE(stamp.Deserialize(testing_msg::Json(LR"({"msg":"get_settings_time_modify_result","msg_id":1,"TimeStamp":"5"})")).IsOk());
  EXPECT_EQ(stamp.TimeStamp, 0u);

  JsonMsgSettingsDelete del;
  // A value without a name is written as an empty string and does not fail the write.
  del.storage_type = static_cast<SettingStorageTypes>(7);
  EXPECT_EQ(testing_msg::Text(del), LR"({"client_id":"","key":"","msg":"delete_settings","msg_id":)" +
                                        std::to_wstring(del.MsgId) + LR"(,"storage_type":""})");
}

}  // namespace
