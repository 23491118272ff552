// Sessions register brain handlers for events that may not fire for days; closing them must
// give the records back.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "dbmodel/msg/login_msg.h"
#include "dbservice/requests/service_tcp_client.h"
#include "dbservice/testing/recording_connect.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

class SessionHandlersTest : public dbservice_testing::ServiceFixture {};

// Shows that the destructor alone removes what Create registered, as no session is closed here.
// One handler left behind per session would put the final count 100,000 above the baseline.
TEST_F(SessionHandlersTest, HandlerCountReturnsToBaselineAfterManySessions) {
  StartService();
  size_t baseline = 0, after = 0;
  // On the brain thread the brain's calls run inline: 100,000 sessions in 1,000 at a time.
  brain->DoVoidFuncSync([&] {
    baseline = brain->GetEventHandlerCount();
    for (int batch = 0; batch < 100; ++batch) {
      // Declared inside the loop, so each batch of 1,000 sessions is destroyed before the next one
      // is built.
      std::vector<std::shared_ptr<ServiceTcpClient>> sessions;
      for (int i = 0; i < 1000; ++i)
        sessions.push_back(ServiceTcpClient::Create(*brain, L"s" + std::to_wstring(batch * 1000 + i),
                                                    VelmarDbServiceCommon::ClientType::None));
    }
    // Read within the same brain job as the baseline, so no other work of the brain thread can add
    // or remove handlers in between.
    after = brain->GetEventHandlerCount();
  });
  EXPECT_EQ(after, baseline);
}

// The table holds every request, a handler or not, and times each call; a message of another
// class under a request's name is timed and left unanswered.
TEST_F(SessionHandlersTest, TheRequestTableHoldsEveryRequestAndTimesEachCall) {
  StartService();
  auto session = ServiceTcpClient::Create(*brain, L"c1", VelmarDbServiceCommon::ClientType::None);
  // Takes a fresh snapshot on each call: request name to the number of timed calls so far. A
  // request never called is still present, with 0.
  const auto steps = [&] {
    std::map<std::wstring, int32_t> out;
    session->CollectStatistics([&](const std::wstring& name, const DurStatData& data) { out[name] = data.steps; });
    return out;
  };
  std::vector<std::wstring> names;
  for (const auto& [name, count] : steps()) names.push_back(name);
  // The names come out of a std::map, so this list must stay in sorted order; a new request goes
  // in at its sorted place, not at the end.
  const std::vector<std::wstring> expected{L"append_settings_msg",
                                           L"can_edit_schedule_block_request",
                                           L"cancel_edit_schedule_block_request",
                                           L"change_redundancy_mode_request",
                                           L"create_schedule_block",
                                           L"create_schedule_blocks",
                                           L"create_schedule_pattern",
                                           L"delete_schedule_block",
                                           L"delete_schedule_pattern",
                                           L"delete_settings",
                                           L"download_file_range",
                                           L"elem_play_log_msg",
                                           L"end_edit_schedule_block_request",
                                           L"get_redundancy_mode_request",
                                           L"get_settings_time_modify",
                                           L"insert_or_update_settings_msg",
                                           L"is_mync_master_request",
                                           L"select_networks",
                                           L"select_schedule_blocks",
                                           L"select_schedule_blocks_by_ids",
                                           L"select_schedule_blocks_info",
                                           L"select_schedule_ddb_block",
                                           L"select_schedule_patterns",
                                           L"select_schedules",
                                           L"select_settings_by_key",
                                           L"select_unique_schedule_elems",
                                           L"service_settings_msg",
                                           L"subscribe_elem_play_info_request",
                                           L"subscribe_request",
                                           L"subscribe_settings_changes_request",
                                           L"unsubscribe_elem_play_info_request",
                                           L"unsubscribe_request",
                                           L"unsubscribe_settings_changes_request",
                                           L"update_schedule_pattern"};
  EXPECT_EQ(names, expected);

  auto conn = std::make_shared<dbservice_testing::RecordingConnect>();
  // The session has neither a worker share nor a runner here, so the request runs inline and its
  // reply is already recorded when HandleMessage returns.
  session->HandleMessage(std::make_shared<Network::JsonMsgGetRedundancyMode>(), conn);
  EXPECT_EQ(conn->Count(), 1u);
  auto misnamed = std::make_shared<Network::JsonMsgGetRedundancyMode>();
  // The table is searched by Name, but the registered wrapper checks the class with dynamic_cast.
  // The call therefore reaches the select_schedules entry and is timed, while the handler itself
  // is skipped and the reply count stays at 1.
  misnamed->Name = L"select_schedules";
  session->HandleMessage(misnamed, conn);
  EXPECT_EQ(conn->Count(), 1u);
  auto counts = steps();
  EXPECT_EQ(counts[L"get_redundancy_mode_request"], 1);
  EXPECT_EQ(counts[L"select_schedules"], 1);
  // operator[] would also give 0 for a missing name; the comparison of the whole list above has
  // already shown that this one is in the table.
  EXPECT_EQ(counts[L"select_networks"], 0);
  session->Close();
}

}  // namespace
}  // namespace VelmarDbService
