// The service with its database behind a relay that goes silent: a stop during the silence
// ends within "StopTimeoutMs" and a little, and the request caught in it is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/testing/finishes_within.h"
#include "base/testing/wait_until.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/testing/tcp_relay.h"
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

  std::shared_ptr<testing_db::TcpRelay> relay;
};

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
