/*
 * Feeds unusual values to the schedule and download messages and checks what arrives. Most of the
 * checks concern conversions that succeed with a default or changed value and report no error.
 */
#include "dbmodel/msg/schedule_msg.h"

#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

TEST(ScheduleMsgTest, ReadsLeniently) {
  // The element 5 is no object, yet it still yields one schedule with default members.
  auto schedules = testing_msg::Read(LR"({"msg":"select_schedules_result","msg_id":1,"schedules":[5]})");
  ASSERT_NE(schedules, nullptr);
  const auto& list = dynamic_cast<JsonMsgSchedulesSelectResult&>(*schedules).schedules;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 0u);
  EXPECT_EQ(list[0].name, L"");

  auto range = testing_msg::Read(LR"({"msg":"download_file_range","msg_id":1,"file_path":5,"position_from":-1})");
  ASSERT_NE(range, nullptr);
  const auto& download = dynamic_cast<JsonMsgDownloadFileRange&>(*range);
  EXPECT_EQ(download.file_path, L"");
  // The signed -1 wraps to 2^64 - 1, so a handler adding a size to it could overflow.
  EXPECT_EQ(download.position_from, UINT64_MAX);  // as sent: the handler bounds it
  EXPECT_EQ(download.size, 0u);

  struct Case {
    const wchar_t* read_state;
    bool want;
  };
  // A number counts as true unless it is zero, and 0.5 is not cut to 0 first; strings, null and
  // arrays give false.
  const Case cases[] = {{L"1", true}, {L"0.5", true}, {L"true", true}, {L"\"yes\"", false},
                        {L"null", false}, {L"0", false}, {L"[]", false}};
  for (const auto& c : cases) {
    auto msg = testing_msg::Read(std::wstring(LR"({"msg":"download_file_range_result","msg_id":1,"read_state":)") +
                                 c.read_state + LR"(,"total_file_size":5000000000})");
    ASSERT_NE(msg, nullptr) << c.read_state;
    const auto& result = dynamic_cast<JsonMsgDownloadFileRangeResult&>(*msg);
    EXPECT_EQ(result.read_state, c.want) << c.read_state;
    // 5000000000 is above the 32-bit limit of 4294967295, so a narrower member would show up here.
    EXPECT_EQ(result.total_file_size, 5000000000u);
  }

  auto networks = testing_msg::Read(LR"({"msg":"select_networks_result","msg_id":1,"networks":[]})");
  ASSERT_NE(networks, nullptr);
  EXPECT_EQ(testing_msg::Text(*networks), LR"({"msg":"select_networks_result","msg_id":1,"networks":[]})");
}

}  // namespace
