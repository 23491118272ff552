// The engine behind a relay that goes silent: a call on a connection that brings nothing ends
// within the statement time-out plus the grace and its session is closed, a long run of short
// statements is left alone, and a stop or the engine's end never waits on the silent path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/finishes_within.h"
#include "base/testing/wait_until.h"
#include "dbengine/internal/db_call.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/tcp_relay.h"

namespace DbEngine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SilentHostTest : public testing_db::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    relay = std::make_shared<testing_db::TcpRelay>(pg.Port());
    settings.connection_string = relay->Via(settings.connection_string);
  }
  // A clock that stands still: the engine keeps counting the database as available, so the
  // calls reach the silent connection instead of failing before it.
  std::shared_ptr<DbEngineBase> MakeStillEngine() {
    return MakeEngine([] { return int64_t{1000}; });
  }
  // Runs the statement in a call on a leased session; `before` runs once the session is leased.
  static bool Call(const DbEngineBase& engine, const char* sql, const std::function<void()>& before = {}) {
    internal::DbCall call(engine, "test", nullptr);
    call.SetStatement(sql);
    return call.Run(nullptr, [&](soci::session& s) {
      if (before) before();
      call.Once(s);
    });
  }

  std::shared_ptr<testing_db::TcpRelay> relay;
};

TEST_F(SilentHostTest, CallOnASilentConnectionFailsAndItsSessionIsClosed) {
  struct Case {
    const char* what;
    void (testing_db::TcpRelay::*fail)();
  };
  const Case cases[] = {
      {"the path stops passing bytes", &testing_db::TcpRelay::Freeze},
      {"the database's replies are lost", &testing_db::TcpRelay::DropReplies},
  };
  settings.statement_timeout_ms = 300;
  for (const auto& c : cases) {
    auto engine = MakeStillEngine();
    ASSERT_TRUE(Call(*engine, "select 1")) << c.what;
    ASSERT_EQ(engine->Sessions().IdleCount(), 1u);

    // Without a bound the call would wait as long as the silence: here, for ever.
    auto failed = std::make_shared<std::atomic<int>>(-1);
    auto took = std::make_shared<std::atomic<double>>(0);
    auto relayHeld = relay;
    const auto fail = c.fail;
    ASSERT_TRUE(testing_wait::FinishesWithin(60s,
                                             [engine, relayHeld, fail, failed, took] {
                                               const auto start = Clock::now();
                                               failed->store(
                                                   Call(*engine, "select 1", [&] { ((*relayHeld).*fail)(); }) ? 0 : 1);
                                               took->store(std::chrono::duration<double>(Clock::now() - start).count());
                                             }))
        << c.what << ": the call waits for the silent host";
    EXPECT_EQ(failed->load(), 1) << c.what;
    std::cout << c.what << ": the call failed after " << took->load() << " s\n";
    EXPECT_EQ(engine->Sessions().OpenCount(), 0u) << c.what << ": the silent session was kept";
    // The watcher logs the cut after it let go of the socket, so the call may end first.
    EXPECT_TRUE(testing_wait::WaitUntil([&] { return LoggedFor(L"no reply from the database") >= 1; })) << c.what;

    relay->Pass();
    relay->Reset();  // the dropped replies left the server's side of the old connection open
    EXPECT_TRUE(Call(*engine, "select 1")) << c.what << ": no new session after the silence";
    log->Clear();
  }
}

TEST_F(SilentHostTest, ShortStatementsOfOneCallLongerThanTheLimitAreLeftAlone) {
  settings.statement_timeout_ms = 200;  // a connection silent for 1.2 s is cut
  auto engine = MakeStillEngine();
  internal::DbCall call(*engine, "test", nullptr);
  call.SetStatement("select pg_sleep(0.05)");
  const auto start = Clock::now();
  EXPECT_TRUE(call.Run(nullptr, [&](soci::session& s) {
    while (Clock::now() - start < 1500ms) call.Once(s);
  })) << "a call whose statements all answer was cut for its length";
  EXPECT_EQ(engine->Sessions().IdleCount(), 1u);
  EXPECT_EQ(LoggedFor(L"no reply from the database"), 0u);
}

TEST_F(SilentHostTest, StopDuringAFreezeEndsTheCallsAtOnce) {
  // A statement time-out far beyond the test's deadline: only the stop can end these calls.
  settings.statement_timeout_ms = 600000;
  settings.pool_size = 4;
  auto engine = MakeStillEngine();
  constexpr int kCalls = 4;
  auto leased = std::make_shared<std::latch>(kCalls);
  auto frozen = std::make_shared<std::latch>(1);
  auto failures = std::make_shared<std::atomic<int>>(0);
  auto threads = std::make_shared<std::vector<std::thread>>();
  for (int i = 0; i < kCalls; ++i) {
    threads->emplace_back([engine, leased, frozen, failures] {
      const bool ok = Call(*engine, "select 1", [&] {
        leased->arrive_and_wait();  // every call holds a session of its own
        frozen->wait();
      });
      failures->fetch_add(ok ? 0 : 1);
    });
  }
  leased->wait();
  relay->Freeze();
  frozen->count_down();

  ASSERT_TRUE(testing_wait::FinishesWithin(60s, [engine, threads] {
    engine->CancelCalls();
    for (auto& t : *threads) t.join();
  })) << "a stop during a freeze waits on the silent path";
  EXPECT_EQ(failures->load(), kCalls);
  EXPECT_EQ(engine->Sessions().OpenCount(), 0u);
}

TEST_F(SilentHostTest, EngineEndsAtOnceWhileItsCheckWaitsOnAFrozenPath) {
  settings.connection_timeout = 600;  // the check's attempt would outlast the test
  // Frozen before the engine starts its check: frozen later, an attempt already under way when
  // the path froze would hang unseen and no attempt after it would ever come.
  const int acceptedBefore = relay->Accepted();
  relay->Freeze();
  auto engine = MakeEngine();
  ASSERT_TRUE(
      testing_wait::WaitUntil([&] { return relay->Accepted() > acceptedBefore; }, testing_wait::kPatience, 10ms))
      << "the check never tried to connect";
  auto holder = std::make_shared<std::shared_ptr<DbEngineBase>>(std::move(engine));
  EXPECT_TRUE(testing_wait::FinishesWithin(60s, [holder] { holder->reset(); }))
      << "the engine's end waits for the check's connection attempt";
}

}  // namespace
}  // namespace DbEngine
