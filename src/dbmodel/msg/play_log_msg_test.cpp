/*
 * Reads play-log messages from text to show which odd input is tolerated and what the members then
 * hold.
 */
#include "dbmodel/msg/play_log_msg.h"

#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

TEST(PlayLogMsgTest, ReadsLeniently) {
  // A handle sent as a string and a missing handle both end as 0.
  for (const wchar_t* text : {LR"({"msg":"unsubscribe_elem_play_info_request","msg_id":1,"handle_id":"12"})",
                              LR"({"msg":"unsubscribe_elem_play_info_request","msg_id":1})"}) {
    auto msg = testing_msg::Read(text);
    ASSERT_NE(msg, nullptr) << text;
    EXPECT_EQ(dynamic_cast<JsonMsgUnSubscribeElemPlayInfo&>(*msg).handle_id, 0u) << text;
  }
  // The unknown "extra" key is ignored on reading and does not reappear in the written text.
  auto subscribe = testing_msg::Read(LR"({"msg":"subscribe_elem_play_info_request","msg_id":1,"extra":[1]})");
  ASSERT_NE(subscribe, nullptr);
  EXPECT_EQ(testing_msg::Text(*subscribe), LR"({"client_id":"","msg":"subscribe_elem_play_info_request","msg_id":1})");
  // "block_id" is text and takes "7"; the numeric "player_id" would fail on it.
  auto report = testing_msg::Read(LR"({"msg":"elem_play_log_msg","msg_id":1,"block_id":"7","id":3})");
  ASSERT_NE(report, nullptr);
  const auto& info = dynamic_cast<JsonMsgElemPlayInfoMsg&>(*report).info;
  EXPECT_EQ(info.id, 3u);
  EXPECT_EQ(info.block_id, L"7");
  EXPECT_FALSE(info.player_id.has_value());
}

}  // namespace
