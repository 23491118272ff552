// Every reading failure of the client protocol, one row per message and cause.
#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

// Each text goes through testing_msg::ReadError and the whole error string is compared, so
// rewording an error in a field table, such as "Networks not found" in schedule_msg.cpp, breaks
// its row here. That text covers only an absent key: "networks":5 is present but no array, and
// yields the JSON value's own array access error instead.
TEST(MsgErrorsTest, ReadingFailsWithTheProtocolsText) {
  struct Case {
    const wchar_t* text;
    // The exact text expected, including the backquote in "Can`t" that some protocol texts use in
    // place of an apostrophe.
    const wchar_t* error;
  };
  // Numbers inside id arrays are read strictly: 4294967296 is one past the uint32_t maximum and -1
  // is below its minimum, so both rows overflow, and "2" as a string is a type error. A single
  // Member is lenient instead: "pattern_id":4294967296 reads as 0 in pattern_msg_test.cpp. One bad
  // element fails the whole message, even when those before it were readable.
  const Case cases[] = {
      // missing members
      {LR"({"msg":"can_edit_schedule_block_request","msg_id":1})", L"Blocks for edit not found"},
      {LR"({"msg":"can_edit_schedule_block_result","msg_id":1})", L"Blocks for edit not found"},
      {LR"({"msg":"end_edit_schedule_block_request","msg_id":1})", L"Blocks for edit not found"},
      {LR"({"msg":"end_edit_schedule_block_result","msg_id":1})", L"Blocks for edit not found"},
      {LR"({"msg":"delete_schedule_block","msg_id":1})", L"Deleted blocks not found"},
      {LR"({"msg":"select_schedule_blocks_by_ids","msg_id":1})", L"Selected blocks not found"},
      {LR"({"msg":"select_schedule_block_result","msg_id":1})", L"Selected blocks not found"},
      {LR"({"msg":"select_schedule_blocks_info_result","msg_id":1})", L"Selected blocks not found"},
      {LR"({"msg":"select_unique_schedule_elems_result","msg_id":1})", L"Elems not found"},
      {LR"({"msg":"select_schedule_ddb_block","msg_id":1})", L"filter not found"},
      {LR"({"msg":"select_schedule_ddb_result","msg_id":1})", L"Block not found"},
      // the protocol names no text here; the JSON value's own access error is used
      {LR"({"msg":"create_schedule_blocks","msg_id":1})", L"key not found in object{} for item access"},
      {LR"({"msg":"select_schedule_patterns_result","msg_id":1})", L"Selected patterns not found"},
      {LR"({"msg":"select_networks_result","msg_id":1})", L"Networks not found"},
      {LR"({"msg":"select_schedules_result","msg_id":1})", L"Schedules not found"},
      {LR"({"msg":"success_login_result","msg_id":1})", L"Can`t find server state node"},
      {LR"({"msg":"insert_or_update_settings_msg","msg_id":1,"key":"k"})", L"Can`t create settings by type"},
      {LR"({"msg":"insert_or_update_settings_msg","msg_id":1,"type":"Undefined"})", L"Can`t create settings by type"},
      {LR"({"msg":"append_settings_msg","msg_id":1,"type":"textsettings"})", L"Can`t create settings by type"},
      {LR"({"msg":"redundancy_state_changed_event","msg_id":1})", L"Can`t find redundancy_state"},
      {LR"({"msg":"block_change_event","msg_id":1,"subscriber_id":3})", L"Block not found"},
      // the common members fail first
      {LR"({"msg":"select_networks_result","networks":[]})", L"Wrong or missing \"msg_id\""},
      // present in the wrong form
      {LR"({"msg":"select_schedule_block_result","msg_id":1,"blocks":{}})", L"access array[] size for non-array object"},
      {LR"({"msg":"delete_schedule_block","msg_id":1,"block_ids":[1,"2"]})",
       L"access 'unsigned int' value for object with another type"},
      {LR"({"msg":"select_schedule_blocks_by_ids","msg_id":1,"block_ids":[4294967296]})", L"overflow 'uint32_t' value"},
      {LR"({"msg":"delete_schedule_block","msg_id":1,"block_ids":[-1]})", L"overflow 'uint32_t' value"},
      {LR"({"msg":"select_unique_schedule_elems_result","msg_id":1,"unique_elems":[1]})",
       L"access 'wstring' value for non-string object"},
      {LR"({"msg":"select_schedule_block_result","msg_id":1,"blocks":[{},{"total_elems":"x"}]})",
       L"access 'unsigned int' value for object with another type"},
      {LR"({"msg":"select_schedule_patterns_result","msg_id":1,"patterns":[{"start_date":"x"}]})",
       L"access 'uint64_t' value for object with another type"},
      {LR"({"msg":"can_edit_schedule_block_result","msg_id":1,"block_results":[{"result":"Success"}]})",
       L"Block not found"},
      {LR"({"msg":"select_networks_result","msg_id":1,"networks":5})", L"access array[] size for non-array object"},
      {LR"({"msg":"elem_play_log_msg","msg_id":1,"player_id":"7"})",
       L"access 'unsigned int' value for object with another type"},
      {LR"({"msg":"settings_changed_event","msg_id":1,"text_data":5})", L"access 'wstring' value for non-string object"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed JSON text
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(testing_msg::ReadError(c.text), c.error) << c.text;
}

// The message layer drops what fails; the elements read before the failure stay.
TEST(MsgErrorsTest, AFailedReadKeepsWhatCameBefore) {
  // The message is built directly and not through the factory, so that its half-filled state can
  // still be inspected after the failure.
  Network::JsonMsgScheduleBlockSelectResult msg;
  ErrInfo err = msg.Deserialize(testing_msg::Json(
      LR"({"msg":"select_schedule_block_result","msg_id":1,"blocks":[{"block_id":4},{"total_elems":"x"}]})"));
  err.Silent();
  EXPECT_FALSE(err.IsOk());
  // The first element was complete and stays in the list. The second failed on "total_elems":"x"
  // and left no entry behind, so the size is 1 and not 2.
  ASSERT_EQ(msg.blocks.size(), 1u);
  EXPECT_EQ(msg.blocks.front().block_id, 4u);
  // Through the factory the same kind of failure gives a null pointer, although the leading {} is
  // a readable block, so callers of Create have to check for null and get no partial message.
  EXPECT_EQ(Network::JsonMsg::Create(testing_msg::Json(
                LR"({"msg":"select_schedule_block_result","msg_id":1,"blocks":[{},{"total_elems":"x"}]})"),
                Network::GetJsonBlockMsgFactory(), nullptr),
            nullptr);
}

// Input that is not an object never throws out of a conversion.
TEST(MsgErrorsTest, NonObjectsFailQuietly) {
  for (const wchar_t* text : {L"5", L"[]", L"\"x\"", L"null"}) {
    // The names mix message shapes: select_networks has an empty field table, while
    // select_schedule_block_result requires an array. Four texts and six names make 24
    // combinations.
    for (const wchar_t* name : {L"login", L"select_networks", L"insert_or_update_settings_msg", L"block_change_event",
                                L"select_schedule_ddb_block", L"select_schedule_block_result"}) {
      // The class is chosen by name because these texts have no "msg" key to choose it from, and
      // each combination gets a fresh message so nothing carries over from an earlier read.
      auto msg = testing_msg::Build(name);
      ErrInfo err = msg->Deserialize(testing_msg::Json(text));
      err.Silent();
      // The common members are read before a message's own fields. That is why
      // select_schedule_block_result reports "msg_id" here and not "Selected blocks not found". An
      // exception escaping Deserialize would also fail the test.
      EXPECT_EQ(err.GetErrorStr(), L"Wrong or missing \"msg_id\"") << name << " " << text;
    }
  }
}

}  // namespace
