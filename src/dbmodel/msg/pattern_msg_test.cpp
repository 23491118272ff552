/*
 * Parses pattern messages from JSON text and checks the members they fill, then writes one back.
 * The cases mark where reading forgives bad input: an unfit id becomes 0, and an empty list is
 * accepted.
 */
#include "dbmodel/msg/pattern_msg.h"

#include <gtest/gtest.h>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

TEST(PatternMsgTest, ReadsLeniently) {
  struct Case {
    const wchar_t* text;
    uint32_t pattern_id;
  };
  // The second id is 2 to the power of 32, one more than uint32_t holds; it becomes 0 just like
  // the string "3", with no error.
  const Case cases[] = {
      {LR"({"msg":"delete_schedule_pattern","msg_id":1,"pattern_id":3})", 3},
      {LR"({"msg":"delete_schedule_pattern","msg_id":1,"pattern_id":4294967296})", 0},
      {LR"({"msg":"delete_schedule_pattern","msg_id":1,"pattern_id":"3"})", 0},
  };
  for (const auto& c : cases) {
    auto msg = testing_msg::Read(c.text);
    ASSERT_NE(msg, nullptr) << c.text;
    EXPECT_EQ(dynamic_cast<JsonMsgSchedulePatternDelete&>(*msg).pattern_id, c.pattern_id) << c.text;
  }
  auto empty = testing_msg::Read(LR"({"msg":"select_schedule_patterns_result","msg_id":1,"patterns":[]})");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(dynamic_cast<JsonMsgSchedulePatternSelectResult&>(*empty).patterns.empty());
  // The input had no "client_id", yet the output has an empty one, because this message's
  // Description is marked true.
  EXPECT_EQ(testing_msg::Text(*empty), LR"({"client_id":"","msg":"select_schedule_patterns_result","msg_id":1,"patterns":[]})");
  auto create = testing_msg::Read(LR"({"msg":"create_schedule_pattern","msg_id":1,"name":"n","start_date":5})");
  ASSERT_NE(create, nullptr);
  const auto& pattern = dynamic_cast<JsonMsgSchedulePatternCreate&>(*create).pattern;
  EXPECT_EQ(pattern.name, L"n");
  EXPECT_EQ(pattern.start_date, 5u);
  EXPECT_FALSE(pattern.end_date.has_value());
}

}  // namespace
