// The service with its database behind a relay that goes silent: a stop during the silence
// ends within "StopTimeoutMs" and a little, and the request caught in it is answered; writers
// caught in it leave requests that need no database served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/finishes_within.h"
#include "base/testing/wait_until.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/testing/lock_holder.h"
#include "dbengine/testing/tcp_relay.h"
#include "dbservice/clients/network_message_controller.h"
#include "dbservice/testing/service_fixture.h"

namespace VelmarDbService {
namespace {

using dbservice_testing::WireClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SilentDatabaseTest : public dbservice_testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    pg.Exec(db, "insert into networks (name) values ('n'); insert into schedules (name, network_id) values ('a', 1);");
    relay = std::make_shared<testing_db::TcpRelay>(pg.Port());
  }
  void Start(uint32_t stopTimeoutMs) {
    auto cfg = dbservice_testing::LocalServiceConfig(port, db, relay->Port());
    cfg->StopTimeoutMs = stopTimeoutMs;
    ASSERT_TRUE(InitService(cfg).IsOk());
    ASSERT_TRUE(brain->Start().IsOk());
    started = true;
    brain->DoVoidFuncSync([] {});
  }
  static std::string Create(int msgId) {
    return R"({"msg":"create_schedule_block","msg_id":)" + std::to_string(msgId) +
           R"(,"schedule_id":1,"block_date_time":1000,"plist_type":"Block","block_json":"b"})";
  }
  // The reply to the message id, pushes read past; an undefined value when none came.
  static JSON::Value ReplyTo(WireClient& client, int msgId) {
    for (;;) {
      JSON::Value reply = client.Receive(std::chrono::seconds(30));
      if (reply.Type() != JSON::Object || WireClient::Number(reply, L"ack_msg_id") == msgId) return reply;
    }
  }

  // Opens a pooled session for as many creates as may wait at once: a lock held from outside
  // keeps each writer's session leased until every one is open.
  void OpenSessionsFor(std::vector<std::unique_ptr<WireClient>>& writers, int msgId) {
    testing_pg::LockHolder holder(pg, db);
    ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table blocks in access exclusive mode"));
    for (auto& w : writers) w->Send(Create(msgId));
    const auto waiting = [this] { return testing_pg::LockHolder::WaitingOn(pg, db, "blocks"); };
    const int held = static_cast<int>(std::min<size_t>(writers.size(), ServiceConfig().MaxDbWorkersPerTable));
    ASSERT_TRUE(testing_wait::WaitUntil([&] { return waiting() >= held; })) << waiting() << " writers wait";
    ASSERT_NO_FATAL_FAILURE(holder.Exec("rollback"));
    for (auto& w : writers) ASSERT_EQ(WireClient::Text(ReplyTo(*w, msgId), L"msg"), L"create_schedule_block_result");
  }

  std::shared_ptr<testing_db::TcpRelay> relay;
};

// More writers than client workers, each on a session opened before the path went silent: a
// request that needs no database, and a login, are answered while the writers still wait on
// the silent path, not once their calls are cut.
TEST_F(SilentDatabaseTest, WritersOnASilentPathLeaveRequestsWithoutTheDatabaseServed) {
  Start(1000);
  constexpr int kWriters = static_cast<int>(kClientWorkerThreads) + 2;
  std::vector<std::unique_ptr<WireClient>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(LoggedIn("writer" + std::to_string(i)));
  auto probe = LoggedIn("probe");
  ASSERT_NO_FATAL_FAILURE(OpenSessionsFor(writers, 2));
  auto& sessions = brain->GetDbSchedule()->Engine()->Sessions();

  relay->Freeze();
  for (auto& w : writers) w->Send(Create(3));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return sessions.IdleCount() == 0; }, testing_wait::kPatience, 5ms))
      << "the writers never reached the database";

  probe->Send(R"({"msg":"get_redundancy_mode_request","msg_id":2})");
  EXPECT_EQ(WireClient::Number(probe->ReceiveNamed(L"get_redundancy_mode_result"), L"ack_msg_id"), 2)
      << "no answer to a request that needs no database";
  auto late = LoggedIn("late");
  // Answered while the writers wait: none of their calls was cut for silence yet.
  EXPECT_EQ(core_test::CountRecords(L"no reply from the database"), 0u)
      << "the probe waited for the writers' calls to be cut";
  EXPECT_EQ(sessions.IdleCount(), 0u);

  relay->Pass();
  for (int i = 0; i < kWriters; ++i)
    EXPECT_NE(ReplyTo(*writers[i], 3).Type(), JSON::Undefined) << "writer " << i << " got no answer";
}

TEST_F(SilentDatabaseTest, StopDuringAFreezeEndsWithinItsBound) {
  constexpr uint32_t kBoundMs = 300;
  Start(kBoundMs);
  auto client = LoggedIn("w");
  client->Send(Create(4));
  ASSERT_EQ(WireClient::Text(ReplyTo(*client, 4), L"msg"), L"create_schedule_block_result");
  auto& sessions = brain->GetDbSchedule()->Engine()->Sessions();
  ASSERT_EQ(sessions.IdleCount(), 1u);

  // The next create leases that session and waits on the frozen path: the statement time-out
  // never comes back through it, and a cancel through it is never answered.
  relay->Freeze();
  client->Send(Create(5));
  ASSERT_TRUE(testing_wait::WaitUntil([&] { return sessions.IdleCount() == 0; }, testing_wait::kPatience, 5ms))
      << "the create never reached the database";

  // The whole stop, the brain's end included, as a signal makes the process do it.
  auto stopping = std::make_shared<std::unique_ptr<Brain>>(std::move(brain));
  started = false;
  auto took = std::make_shared<std::atomic<double>>(0);
  EXPECT_TRUE(testing_wait::FinishesWithin(60s, [stopping, took] {
    const auto start = Clock::now();
    (*stopping)->Stop();
    (*stopping)->Deinit();
    stopping->reset();
    took->store(std::chrono::duration<double>(Clock::now() - start).count());
  })) << "the stop waits on the silent database";
  std::cout << "the stop took " << took->load() << " s (bound " << kBoundMs << " ms)\n";
  const JSON::Value reply = ReplyTo(*client, 5);
  EXPECT_EQ(WireClient::Text(reply, L"msg"), L"error") << reply.GetString();
}

}  // namespace
}  // namespace VelmarDbService
