/*
 * Checks when the brain refuses to start and what it tells its clients once it runs. The tests of
 * a refused start read the error text, and some also what Init had already stored or built. The
 * others bring up the service from the fixture and mostly talk to it over client connections.
 * Where a push or reply is read with a plain Receive, it has to be the very next message, which is
 * how an unwanted extra push is noticed.
 */
#include "dbservice/db_service_brain.h"

#include <gtest/gtest.h>

#include <set>

#include "dbservice/testing/service_fixture.h"
#include "redundancy/redundancy_events.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::ServiceFixture;
using dbservice_testing::WireClient;

class BrainTest : public ServiceFixture {};

TEST_F(BrainTest, EmptyStorageGetsDefaultsAndAMissingDatabaseStopsInit) {
  // No "ServiceConfig": the default names no database, so the version reads 0.
  brain = std::make_unique<Brain>(Info(nullptr));
  std::vector<std::wstring> operations;
  // Subscribed before Init, because the defaults are written during it. Each change is kept as key
  // and operation name, which shows that Init itself stored the value.
  brain->GetStorage()->SubscribeAnyValueChanged([&](const std::vector<Storage::NotifyStruct>& changes) {
    for (const auto& n : changes) {
      if (n.operation) operations.push_back(n.key + L":" + n.operation->operationName);
    }
  });
  ErrInfo err = brain->Init();
  ASSERT_FALSE(err.IsOk());
  // The first number is the version the service needs, the second the one it read.
  EXPECT_NE(err.GetErrorStr().find(L"Component version v:1 is not equals of db version v:0"), std::wstring::npos);
  err.Silent();
  EXPECT_NE(std::find(operations.begin(), operations.end(), L"ServiceConfig:CreateDefaultServiceConfig"),
            operations.end());
  EXPECT_NE(std::find(operations.begin(), operations.end(), L"CacheConfig:CreateDefaultCacheConfig"),
            operations.end());
  // The defaults are stored before the version is compared, so they remain although Init failed.
  auto cfg = brain->GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->SrvLogin, L"pelur");
  EXPECT_EQ(cfg->TcpServerPort, 9345u);
  EXPECT_EQ(brain->GetControllerCount(), 0u);  // nothing of the client side was made
  EXPECT_EQ(brain->GetConnectionString(), "dbname='' user='' host='' port=5432");
}

TEST_F(BrainTest, StoredConfigIsNeverOverwritten) {
  auto cfg = Config();
  // Differs from the default name, so an overwrite by the default would show.
  cfg->SrvLogin = L"operator";
  ErrInfo err = InitService(cfg);
  ASSERT_TRUE(err.IsOk()) << err.Silent().GetErrorText();
  EXPECT_EQ(brain->GetStorage()->GetValue<ServiceConfigValue>(ServiceConfigTypeId)->SrvLogin, L"operator");
  EXPECT_EQ(brain->GetControllerCount(), 2u);  // redundancy and clients
}

TEST_F(BrainTest, DefaultRedundancyIsStandaloneAndClientsAreServedAsActive) {
  StartService();
  auto config = brain->GetStorageProxy()->GetValue<Redundancy::ServerRedundancyConfigValue>(
      Redundancy::GetRedundancyConfigStorageKey());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->OperationMode, Redundancy::ServerRunningMode::Standalone);
  EXPECT_EQ(brain->GetServicesControlState(), Redundancy::ServicesControl::Active);
  WireClient c(port);
  c.Send(c.Login("c1", 1));
  JSON::Value reply = c.Receive();
  // The login reply carries the state as a nested object; the test stops here if it is absent,
  // since the pointer is used below.
  const JSON::Value* state = reply.Find(L"server_state");
  ASSERT_NE(state, nullptr) << reply.GetString();
  EXPECT_EQ(WireClient::Text(*state, L"redundancy_mode"), L"Active");
  c.Send(R"({"msg":"select_networks","msg_id":2})");
  EXPECT_EQ(WireClient::Text(c.Receive(), L"msg"), L"select_networks_result");
}

TEST_F(BrainTest, OtherComponentVersionStopsInit) {
  // Changed before Init, which reads the version just once. A higher number than the needed 1 is
  // refused too.
  pg.Exec(db, "update components set veri = 2");
  ErrInfo err = InitService(Config());
  ASSERT_FALSE(err.IsOk());
  EXPECT_NE(err.GetErrorStr().find(L"Component version v:1 is not equals of db version v:2"), std::wstring::npos);
  err.Silent();
}

// Of two registrations under one name a client only ever reaches one: the service does not start.
TEST_F(BrainTest, ARequestRegisteredTwiceStopsInit) {
  std::vector<RequestFile> files = ServiceRequestFiles();
  // Running the first file a second time registers each of its names again, while the
  // configuration and database stay good, so only the table check can fail.
  files.push_back(files.front());
  brain = std::make_unique<Brain>(Info(Config()), files);
  ErrInfo err = brain->Init();
  ASSERT_FALSE(err.IsOk());
  // The capital R stands only before the first name of the message, so "select_networks" has to
  // lead the list.
  EXPECT_NE(err.GetErrorStr().find(L"Request \"select_networks\" is registered twice"), std::wstring::npos)
      << err.GetErrorStr();
  err.Silent();
  EXPECT_EQ(brain->GetControllerCount(), 0u);  // nothing of the client side was made
}

TEST_F(BrainTest, DatabaseLossAndReturnArePushedOnce) {
  StartService();
  auto a = LoggedIn("a");
  auto b = LoggedIn("b");
  // Used for the printed duration only; no limit is asserted on it.
  const auto stopAt = std::chrono::steady_clock::now();
  pg.Stop();
  // Time-out 2 s plus the one-second check.
  for (auto* c : {a.get(), b.get()}) {
    JSON::Value push = c->ReceiveNamed(L"disconnected_db_msg");
    EXPECT_EQ(WireClient::Text(push, L"msg"), L"disconnected_db_msg");
    // A push answers no request, so its acknowledged id is -1.
    EXPECT_EQ(WireClient::Number(push, L"ack_msg_id"), -1);
  }
  std::printf("disconnected_db_msg after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - stopAt)
                                         .count()));
  a->Send(R"({"msg":"select_networks","msg_id":7})");
  // The session outlives the database: its request is answered with an error under its own id 7. A
  // second loss push would arrive here instead and fail the test.
  JSON::Value error = a->Receive();
  EXPECT_EQ(WireClient::Text(error, L"msg"), L"error");
  EXPECT_EQ(WireClient::Number(error, L"ack_msg_id"), 7);
  EXPECT_EQ(WireClient::Number(error, L"code"), 0);
  EXPECT_FALSE(WireClient::Text(error, L"txt").empty());
  pg.Start();
  // Only the first client is followed from here; the return is awaited by name because the check
  // has to notice it first.
  JSON::Value back = a->ReceiveNamed(L"connected_db_msg");
  EXPECT_EQ(WireClient::Text(back, L"msg"), L"connected_db_msg");
  // Once: the next message is the reply to a new request.
  a->Send(R"({"msg":"select_networks","msg_id":8})");
  EXPECT_EQ(WireClient::Text(a->Receive(), L"msg"), L"select_networks_result");
}

TEST_F(BrainTest, ServerStateChangeIsPushedToEverySession) {
  StartService();
  auto a = LoggedIn("a");
  auto b = LoggedIn("b");
  Redundancy::RedundancyStateInfo now;
  // The service starts as Active, so Standby is a real change and also takes the brain's own
  // handler past its comparison. Own and peer states differ, so swapped fields in the push would
  // show.
  now.selfState = Redundancy::ServicesControl::Standby;
  now.peerState = Redundancy::ServicesControl::Active;
  now.selfRunningState = Redundancy::ServerRunningState::Standby;
  now.peerRunningState = Redundancy::ServerRunningState::Active;
  now.synchronizedFlag = true;
  // Fired by hand, so the test needs no second server.
  brain->FireAsyncEvent(std::make_shared<Redundancy::ServerOperationStateChangedEvent>(now, Redundancy::RedundancyStateInfo{}));
  for (auto* c : {a.get(), b.get()}) {
    JSON::Value push = c->Receive();
    EXPECT_EQ(WireClient::Text(push, L"msg"), L"redundancy_state_changed_event");
    const JSON::Value* state = push.Find(L"redundancy_state");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(WireClient::Text(*state, L"self_state"), L"Standby");
    EXPECT_EQ(WireClient::Text(*state, L"peer_state"), L"Active");
    EXPECT_EQ(WireClient::Text(*state, L"self_running_state"), L"Standby");
  }
}

}  // namespace
}  // namespace VelmarDbService
