/*
 * Covers the two parts of the service messages that need care: how redundancy values fall back
 * when they are missing or unknown, and how the settings answer treats the password in each
 * direction. Messages are read from text or filled in code, then written and inspected.
 */
#include "dbmodel/msg/service_msg.h"

#include <gtest/gtest.h>

#include "base/utfconv.h"
#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;
using Redundancy::ServerRunningState;
using Redundancy::ServicesControl;

TEST(ServiceMsgTest, RedundancyStateReadsLeniently) {
  auto empty = testing_msg::Read(LR"({"msg":"redundancy_state_changed_event","msg_id":1,"redundancy_state":{}})");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(dynamic_cast<JsonMsgRedundancyStateChangedEvent&>(*empty).redundancy_state == Redundancy::RedundancyStateInfo{});

  // Unknown names do not fail the read, and the fallback depends on the enum: Failure for the
  // running state, Inactive for the control.
  auto odd = testing_msg::Read(
      LR"({"msg":"redundancy_state_changed_event","msg_id":1,"redundancy_state":{"peer_running_state":"x","peer_state":"x"}})");
  ASSERT_NE(odd, nullptr);
  const auto& state = dynamic_cast<JsonMsgRedundancyStateChangedEvent&>(*odd).redundancy_state;
  EXPECT_EQ(state.peerRunningState, ServerRunningState::Failure);
  EXPECT_EQ(state.peerState, ServicesControl::Inactive);

  JsonMsgGetRedundancyModeResult mode;
  // A value forced in by a cast is written as "Invalid", a name that reads back as Inactive, so
  // such a value does not survive the round trip.
  mode.services_control = static_cast<ServicesControl>(3);
  auto back = testing_msg::Read(testing_msg::Text(mode));
  ASSERT_NE(back, nullptr);
  // GetString gives the JSON form of the value here, so the expected text includes the quotes.
  EXPECT_EQ(testing_msg::Json(testing_msg::Text(mode))[L"services_control"].GetString(), L"\"Invalid\"");
  EXPECT_EQ(dynamic_cast<JsonMsgGetRedundancyModeResult&>(*back).services_control, ServicesControl::Inactive);

  // One value has the wrong type and the other is a string that names no control.
  for (const wchar_t* value : {L"5", L"\"Nope\""}) {
    auto change = testing_msg::Read(std::wstring(LR"({"msg":"change_redundancy_mode_request","msg_id":1,"services_control":)") + value + L"}");
    ASSERT_NE(change, nullptr) << value;
    EXPECT_EQ(dynamic_cast<JsonMsgRedundancyMode&>(*change).services_control, ServicesControl::Inactive) << value;
  }
}

// Any logged-in client may ask for the settings: the password is never sent, the key stays.
TEST(ServiceMsgTest, SettingsResultNeverCarriesThePassword) {
  JsonMsgServiceSettingsResult result;
  result.settings.root_path = L"/srv";
  result.settings.service_db_config.DbPassword = L"pw-Ö1";
  const std::wstring text = testing_msg::Text(result);
  EXPECT_EQ(text.find(L"pw-"), std::wstring::npos);
  EXPECT_EQ(testing_msg::Json(text)[L"service_db_config"][L"DbPassword"].GetString(), L"\"\"");
  // The packet is checked as well as the text, since it is what gets sent. Its bytes are searched
  // for the UTF-8 form because Ö takes two bytes there.
  Network::Packet packet(0);
  ASSERT_TRUE(result.ToPacket(packet, false).IsOk());
  EXPECT_EQ(std::string(packet.GetDataPtr(), packet.GetDataSize()).find(text::UTF16_UTF8(L"pw-Ö1")), std::string::npos);
  EXPECT_EQ(result.settings.service_db_config.DbPassword, L"pw-Ö1");  // the held record is untouched

  // Reading is not filtered: a password in the input reaches the record.
  auto read = testing_msg::Read(LR"({"msg":"service_settings_result_msg","msg_id":1,"service_db_config":{"DbPassword":"x"}})");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(dynamic_cast<JsonMsgServiceSettingsResult&>(*read).settings.service_db_config.DbPassword, L"x");
}

}  // namespace
