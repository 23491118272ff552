/*
 * Checks which messages carry "client_id" and how it is read. Each line of the defaults fixture is
 * parsed, given a client id, read into a message of its name and written again, so both directions
 * are tested against one list of exceptions.
 */
#include "dbmodel/msg/json_msg_base.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dbmodel/msg/testing/msg_text.h"

namespace {

// The ten messages that carry no client identity.
const std::set<std::wstring> kWithoutClientId = {
    L"create_schedule_block_result", L"create_schedule_blocks", L"create_schedule_pattern_result",
    L"update_schedule_pattern_result", L"select_networks", L"select_networks_result", L"select_schedules",
    L"select_schedules_result", L"download_file_range", L"download_file_range_result"};

TEST(JsonMsgBaseTest, ClientIdTravelsInAllButTen) {
  int with = 0;
  for (const auto& line : testing_msg::Lines("defaults.jsonl")) {
    JSON::Value in;
    ASSERT_TRUE(JSON::Value::Parse(line, in));
    const std::wstring name = in[L"msg"];
    const bool carries = !kWithoutClientId.contains(name);
    with += carries;
    // Set on every input, also for the ten, so an empty ClientId there proves the member is
    // ignored rather than absent.
    in[L"client_id"] = L"from-client";
    auto msg = testing_msg::Build(name);
    ASSERT_TRUE(msg->Deserialize(in).IsOk()) << line;
    auto& base = dynamic_cast<Network::JsonMsgBase&>(*msg);
    EXPECT_EQ(base.ClientId, carries ? L"from-client" : L"") << name;

    base.ClientId = L"set";
    JSON::Value out;
    ASSERT_TRUE(msg->Serialize(out).IsOk());
    const JSON::Value* id = out.Find(L"client_id");
    EXPECT_EQ(id != nullptr, carries) << name;
    if (id) {
      EXPECT_EQ(static_cast<const std::wstring&>(*id), L"set") << name;
    }
  }
  // 58 that carry it and the ten that do not make up the 68 fixture lines.
  EXPECT_EQ(with, 58);
}

TEST(JsonMsgBaseTest, ClientIdReadsLeniently) {
  // One text lacks the member and the other holds the number 5; both must read without an error.
  for (const wchar_t* text : {LR"({"msg":"get_redundancy_mode_request","msg_id":2})",
                              LR"({"msg":"get_redundancy_mode_request","msg_id":2,"client_id":5})"}) {
    auto msg = testing_msg::Read(text);
    ASSERT_NE(msg, nullptr) << text;
    EXPECT_EQ(dynamic_cast<Network::JsonMsgBase&>(*msg).ClientId, L"") << text;
  }
}

}  // namespace
