/*
 * Holds the catalogue to a second, hand-written list of names and classes, then to two fixture
 * files of message texts. The first tests ask the factory directly: every listed name, names it
 * must refuse, and many lookups at once. The fixture tests send each text through parsing,
 * creation, reading and writing and expect the same bytes back, and finally compare untouched new
 * messages with the default texts.
 */
#include "dbmodel/msg/json_msg_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <typeindex>
#include <vector>

#include "base/testing/zone_fixture.h"
#include "base/utfconv.h"
#include "dbmodel/msg/messages.h"
#include "dbmodel/msg/testing/msg_text.h"

namespace {

using namespace Network;

// std::type_index wraps typeid's result in a copyable value, which a vector element needs and
// std::type_info itself is not.
struct Row {
  const wchar_t* name;
  std::type_index type;
};

// The catalogue as the protocol lists it, group by group.
const std::vector<Row>& Catalogue() {
  // A function-local static is initialised once even when several threads arrive together, as they
  // may in the lookup test, where each thread calls this function itself.
  static const std::vector<Row> rows = {
      {L"login", typeid(JsonMsgLogin)},
      {L"success_login_result", typeid(JsonMsgSuccessLoginResult)},
      {L"connected_db_msg", typeid(JsonMsgDbConnected)},
      {L"disconnected_db_msg", typeid(JsonMsgDbDisconnected)},
      {L"get_redundancy_mode_request", typeid(JsonMsgGetRedundancyMode)},
      {L"create_schedule_block", typeid(JsonMsgScheduleBlockCreate)},
      {L"create_schedule_block_result", typeid(JsonMsgScheduleBlockCreateResult)},
      {L"create_schedule_blocks", typeid(JsonMsgScheduleBlocksCreate)},
      {L"can_edit_schedule_block_request", typeid(JsonMsgScheduleBlockBeginEditRequest)},
      {L"can_edit_schedule_block_result", typeid(JsonMsgScheduleBlockBeginEditResult)},
      {L"end_edit_schedule_block_request", typeid(JsonMsgScheduleBlockEndEditRequest)},
      {L"end_edit_schedule_block_result", typeid(JsonMsgScheduleBlockEndEditResult)},
      {L"cancel_edit_schedule_block_request", typeid(JsonMsgScheduleBlockCancelEditRequest)},
      {L"select_schedule_blocks", typeid(JsonMsgSelectScheduleBlocks)},
      {L"select_schedule_blocks_by_ids", typeid(JsonMsgSelectScheduleBlockByIds)},
      {L"select_schedule_block_result", typeid(JsonMsgScheduleBlockSelectResult)},
      {L"select_schedule_blocks_info", typeid(JsonMsgSelectScheduleBlocksInfo)},
      {L"select_schedule_blocks_info_result", typeid(JsonMsgSelectScheduleBlocksInfoResult)},
      {L"delete_schedule_block", typeid(JsonMsgScheduleBlockDelete)},
      {L"subscribe_request", typeid(JsonMsgSubscribe)},
      {L"subscribe_result", typeid(JsonMsgSubscribeResult)},
      {L"unsubscribe_request", typeid(JsonMsgUnSubscribe)},
      {L"block_change_event", typeid(JsonMsgBlockChange)},
      {L"select_unique_schedule_elems", typeid(JsonMsgSelectUniqueScheduleElems)},
      {L"select_unique_schedule_elems_result", typeid(JsonMsgSelectUniqueScheduleElemsResult)},
      {L"select_schedule_ddb_block", typeid(JsonMsgSelectScheduleDdbBlock)},
      {L"select_schedule_ddb_result", typeid(JsonMsgSelectScheduleDdbBlockResult)},
      {L"create_schedule_pattern", typeid(JsonMsgSchedulePatternCreate)},
      {L"create_schedule_pattern_result", typeid(JsonMsgSchedulePatternCreateResult)},
      {L"update_schedule_pattern", typeid(JsonMsgSchedulePatternUpdate)},
      {L"update_schedule_pattern_result", typeid(JsonMsgSchedulePatternUpdateResult)},
      {L"delete_schedule_pattern", typeid(JsonMsgSchedulePatternDelete)},
      {L"select_schedule_patterns", typeid(JsonMsgSelectSchedulePatterns)},
      {L"select_schedule_patterns_result", typeid(JsonMsgSchedulePatternSelectResult)},
      {L"elem_play_log_msg", typeid(JsonMsgElemPlayInfoMsg)},
      {L"subscribe_elem_play_info_request", typeid(JsonMsgSubscribeElemPlayInfo)},
      {L"subscribe_elem_play_info_result", typeid(JsonMsgSubscribeElemPlayInfoResult)},
      {L"unsubscribe_elem_play_info_request", typeid(JsonMsgUnSubscribeElemPlayInfo)},
      {L"elem_play_info_event", typeid(JsonMsgElemPlayInfoEvent)},
      {L"select_networks", typeid(JsonMsgSelectNetworks)},
      {L"select_networks_result", typeid(JsonMsgNetworksSelectResult)},
      {L"select_schedules", typeid(JsonMsgSelectSchedules)},
      {L"select_schedules_result", typeid(JsonMsgSchedulesSelectResult)},
      {L"download_file_range", typeid(JsonMsgDownloadFileRange)},
      {L"download_file_range_result", typeid(JsonMsgDownloadFileRangeResult)},
      {L"insert_or_update_settings_msg", typeid(JsonMsgUpdateSettings)},
      {L"insert_or_update_settings_result", typeid(JsonMsgUpdateSettingsResult)},
      {L"append_settings_msg", typeid(JsonMsgAppendSettings)},
      {L"append_settings_result", typeid(JsonMsgAppendSettingsResult)},
      {L"select_settings_by_key", typeid(JsonMsgSelectSettingsByKey)},
      {L"select_settings_by_key_result", typeid(JsonMsgSelectSettingsByKeyResult)},
      {L"delete_settings", typeid(JsonMsgSettingsDelete)},
      {L"get_settings_time_modify", typeid(JsonMsgGetTimeModify)},
      {L"get_settings_time_modify_result", typeid(JsonMsgGetTimeModifyResult)},
      {L"is_mync_master_request", typeid(JsonMsgIsSyncMaster)},
      {L"is_mync_master_result", typeid(JsonMsgIsSyncMasterResult)},
      {L"subscribe_settings_changes_request", typeid(JsonMsgSettingsSubscribe)},
      {L"subscribe_settings_changes_result", typeid(JsonMsgSettingsSubscribeResult)},
      {L"unsubscribe_settings_changes_request", typeid(JsonMsgSettingsUnSubscribe)},
      {L"settings_changed_event", typeid(JsonMsgSettingsChangedEvent)},
      {L"service_settings_msg", typeid(JsonMsgServiceSettings)},
      {L"service_settings_result_msg", typeid(JsonMsgServiceSettingsResult)},
      {L"change_redundancy_mode_request", typeid(JsonMsgRedundancyMode)},
      {L"get_redundancy_mode_result", typeid(JsonMsgGetRedundancyModeResult)},
      {L"subscribe_redundancy_state_request", typeid(JsonMsgRedundancyStateSubscribe)},
      {L"unsubscribe_redundancy_state_request", typeid(JsonMsgRedundancyStateUnSubscribe)},
      {L"redundancy_state_changed_event", typeid(JsonMsgRedundancyStateChangedEvent)},
  };
  return rows;
}

TEST(JsonMsgFactoryTest, EveryCatalogueNameGivesItsClass) {
  // The same count is asserted at compile time beside the factory's table. With 67 distinct names
  // on both sides and each one found, the factory can hold no name that this list lacks.
  ASSERT_EQ(Catalogue().size(), 67u);
  EXPECT_EQ(GetJsonBlockMsgFactory(), &_globalJsonMsgFactory);
  for (const auto& row : Catalogue()) {
    // Read just before the creation, so the comparison of MsgId below shows that the new message
    // took the next id and that making it used up no other. The test must not create messages on
    // other threads meanwhile.
    const uint32_t next = JsonMsg::NextMsgId.load();
    // The factory returns a raw owning pointer, so it is wrapped at once and freed even when an
    // assertion leaves the test early.
    std::unique_ptr<JsonMsg> msg(_globalJsonMsgFactory.CreateJsonMsg(row.name));
    ASSERT_NE(msg, nullptr) << row.name;
    // typeid on the dereferenced pointer gives the class of the object itself, not the static type
    // JsonMsg.
    EXPECT_EQ(std::type_index(typeid(*msg)), row.type) << row.name;
    EXPECT_EQ(msg->Name, row.name);
    EXPECT_EQ(msg->MsgId, next) << row.name;
    auto* base = dynamic_cast<JsonMsgBase*>(msg.get());
    ASSERT_NE(base, nullptr) << row.name;
    EXPECT_EQ(base->ClientId, L"") << row.name;
  }
}

TEST(JsonMsgFactoryTest, OtherNamesGiveNull) {
  // The match is exact: another case, a trailing blank or empty text is a miss. The last name
  // belongs to a real message class that is left out of the catalogue on purpose.
  for (const wchar_t* name : {L"Login", L"login ", L"", L"idle", L"ping", L"ack", L"attach", L"error", L"ok",
                              L"subscribe_redundancy_state_result"}) {
    EXPECT_EQ(GetJsonBlockMsgFactory()->CreateJsonMsg(name), nullptr) << name;
  }
}

TEST(JsonMsgFactoryTest, LookupsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kLookups = 100'000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto& rows = Catalogue();
      for (int i = 0; i < kLookups; ++i) {
        // The offset starts each thread at a different row, so different names are looked up at
        // the same time. Thread 3 begins at row 3, "disconnected_db_msg", and at i = 66 reaches 69
        // % 67 = 2, having wrapped round.
        const auto& row = rows[(i + t) % rows.size()];
        std::unique_ptr<JsonMsg> msg(GetJsonBlockMsgFactory()->CreateJsonMsg(row.name));
        // Null is tested first, so the name is read only from a real message. Failures are counted
        // atomically and reported once after the joins.
        if (!msg || msg->Name != row.name) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

class MsgFixtureTest : public testing_time::ZoneFixture {
 protected:
  void SetUp() override {
    ZoneFixture::SetUp();
    UseZone("UTC");
  }

  // Each line read through the messaging layer's own entry point, written back byte for byte.
  static void RoundTrip(const char* file) {
    const auto lines = testing_msg::Lines(file);
    // The 67 messages of the catalogue plus "subscribe_redundancy_state_result". A failed ASSERT
    // returns from this function only, not from the test that called it, so code after the call
    // still runs.
    ASSERT_EQ(lines.size(), 68u) << file;
    for (const auto& line : lines) {
      JSON::Value in;
      ASSERT_TRUE(JSON::Value::Parse(line, in)) << line;
      const std::wstring name = in[L"msg"];
      std::unique_ptr<JsonMsg> msg;
      // The factory does not know this name, so creation through it cannot work; the message is
      // built by the test helper and read directly.
      if (name == JsonMsgRedundancyStateSubscribeResult::NameString) {
        msg = testing_msg::Build(name);
        ASSERT_TRUE(msg->Deserialize(in).IsOk()) << line;
      } else {
        msg.reset(JsonMsg::Create(in, GetJsonBlockMsgFactory(), nullptr));
      }
      ASSERT_NE(msg, nullptr) << line;
      // Messages write wide text while the fixture lines are UTF-8, hence the conversion.
      // Comparing bytes also fixes the order of the keys and the spelling of numbers, so a fixture
      // line must be written exactly as the writer would.
      EXPECT_EQ(text::UTF16_UTF8(testing_msg::Text(*msg)), line) << file;
    }
  }
};

TEST_F(MsgFixtureTest, FullTextsRoundTrip) { RoundTrip("full.jsonl"); }

TEST_F(MsgFixtureTest, DefaultTextsRoundTripAndAreWhatFreshObjectsWrite) {
  RoundTrip("defaults.jsonl");
  // The second pass reads nothing into the messages: each line supplies only the name and the
  // expected text. A match therefore shows that the members' initial values are the documented
  // defaults, which the round trip alone cannot show.
  for (const auto& line : testing_msg::Lines("defaults.jsonl")) {
    JSON::Value in;
    ASSERT_TRUE(JSON::Value::Parse(line, in));
    auto msg = testing_msg::Build(in[L"msg"]);
    ASSERT_NE(msg, nullptr) << line;
    // A new message takes its id from the running counter, so it depends on what was created
    // before; the fixture's id is 1.
    msg->MsgId = 1;
    // The two settings messages start without a record and cannot be written as they are. Each is
    // first checked for that error, then given a new BinarySettings record so that the comparison
    // at the end of the loop can succeed. The casts give null for every other message, which skips
    // both blocks.
    if (auto* write = dynamic_cast<JsonMsgUpdateSettings*>(msg.get())) {
      // A write without its record is refused; the fixture holds the lowest kind.
      EXPECT_EQ(testing_msg::WriteError(*msg), L"Settings record not set");
      write->settings = VelmarDbServiceCommon::CreateSettingsByType(VelmarDbServiceCommon::SettingTypes::BinarySettings);
    }
    if (auto* append = dynamic_cast<JsonMsgAppendSettings*>(msg.get())) {
      EXPECT_EQ(testing_msg::WriteError(*msg), L"Settings record not set");
      append->settings = VelmarDbServiceCommon::CreateSettingsByType(VelmarDbServiceCommon::SettingTypes::BinarySettings);
    }
    EXPECT_EQ(text::UTF16_UTF8(testing_msg::Text(*msg)), line);
  }
}

}  // namespace
