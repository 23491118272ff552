// The redundancy mode requests through the running service: read from the stored state,
// changed by name without a reply.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dbservice/testing/stored_data_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::WireClient;

class RedundancyModeRequestsTest : public dbservice_testing::StoredDataFixture {};

TEST_F(RedundancyModeRequestsTest, RedundancyModeIsReadAndChangedByName) {
  Start();
  auto c = LoggedIn("c1");
  EXPECT_EQ(Whole(Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":2})", 2)),
            LR"({"ack_msg_id":2,"client_id":"","msg":"get_redundancy_mode_result","services_control":"Active"})");

  std::mutex mutex;
  std::vector<Redundancy::RedundancyControlCmd> commands;
  Sync::EventHandlerId handler{};
  brain->DoVoidFuncSync([&] {
    handler = brain->AddEventHandler(Sync::EvRedundancyControl, [&](const Sync::Event& e) {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(dynamic_cast<const Redundancy::ServerControlOperationStateEvent&>(e).cmd);
    });
  });
  // Only "Standby" steps down; any other value, an unknown name or none at all asks to be active.
  const char* const members[] = {R"(,"services_control":"Standby")", R"(,"services_control":"Active")",
                                 R"(,"services_control":"Inactive")", R"(,"services_control":"Bogus")", ""};
  int id = 3;
  for (const char* member : members)
    c->Send(std::string(R"({"msg":"change_redundancy_mode_request","msg_id":)") + std::to_string(id++) + member + "}");
  // Requests of one client run in order: anything they answered comes before this reply.
  c->Send(R"({"msg":"select_networks","msg_id":9})");
  for (;;) {
    const JSON::Value v = c->Receive();
    ASSERT_EQ(v.Type(), JSON::Object) << "no reply to the select";
    const int64_t ack = WireClient::Number(v, L"ack_msg_id");
    EXPECT_FALSE(ack >= 3 && ack <= 7) << "a mode change was answered";
    if (ack == 9) break;
  }
  brain->DoVoidFuncSync([&] { brain->RemoveEventHandler(handler); });  // the commands were queued before
  using Redundancy::RedundancyControlCmd;
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(commands,
            (std::vector<RedundancyControlCmd>{RedundancyControlCmd::GoStandby, RedundancyControlCmd::GoActive,
                                               RedundancyControlCmd::GoActive, RedundancyControlCmd::GoActive,
                                               RedundancyControlCmd::GoActive}));
}

TEST_F(RedundancyModeRequestsTest, OfflineModeFollowsTheStoredRunningState) {
  Start();
  brain->DoVoidFuncSync([&] { brain->SetServerRunningMode(Redundancy::ServerRunningMode::Offline); });
  auto c = LoggedIn("c1");
  EXPECT_EQ(WireClient::Text(Ask(*c, R"({"msg":"get_redundancy_mode_request","msg_id":2})", 2), L"services_control"),
            L"Inactive");
}

}  // namespace
}  // namespace VelmarDbService
