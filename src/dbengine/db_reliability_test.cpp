// The engine against a database that goes away, blocks, or never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/finishes_within.h"
#include "base/testing/wait_until.h"
#include "dbengine/internal/session_pool.h"
#include "dbengine/testing/engine_fixture.h"
#include "dbengine/testing/lock_holder.h"
#include "dbengine/write_outcome.h"

namespace DbEngine {
namespace {

using namespace VelmarDbServiceCommon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_wait::WaitUntil;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class DbReliabilityTest : public testing_db::EngineFixture {};

// Eight threads keep calling through a server stop, odd ones inserting and even ones selecting.
// The test then checks what they were told, that none hung, and that the same engine works once
// the server is back.
TEST_F(DbReliabilityTest, StoppedServerFailsCallsThenIsUsedAgain) {
  auto schedule = MakeSchedule();
  auto engine = schedule->Engine();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0}, failures{0};
  std::mutex toldMutex;
  std::set<std::wstring> told[2];  // what callers, and so clients, were told: of selects, of inserts
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is copied because the loop changes it; the rest is shared by reference and
    // must outlive the join.
    threads.emplace_back([&, t] {
      while (!stop) {
        ScheduleBlock b;
        b.schedule_id = static_cast<uint32_t>(t);
        ErrInfo err(__func__, __FILE__, __LINE__);
        if (t % 2) schedule->InsertBlock(b, &err);
        else schedule->SelectBlocks(1, PlistBlockType::Block, 0, 1, 0, &err);
        if (!err.IsOk()) {
          std::lock_guard<std::mutex> lock(toldMutex);
          told[t % 2].insert(err.GetErrorStr());
          ++failures;
        }
        // Failed calls count too, so this shows only that the threads are making progress.
        ++calls;
      }
    });
  }
  // More than 16 calls is over two per thread on average, so the stop hits threads that are
  // already at work.
  ASSERT_TRUE(WaitUntil([&] { return calls > 16; })) << "no calls ran";

  testing_pg::Outage outage(pg);
  const auto stopped = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !engine->IsConnectionAvailable(); }, testing_wait::kPatience, 20ms))
      << "still available a minute after the stop";
  std::cout << "unavailable " << SecondsSince(stopped) << " s after the stop\n";
  EXPECT_GT(failures.load(), 0);

  stop = true;
  const auto joinStart = Clock::now();
  // After the join no thread writes to the sets any more, so they are read below without the
  // mutex.
  for (auto& th : threads) th.join();
  EXPECT_LT(Clock::now() - joinStart, 60s) << "a call hung while the server was down";
  // However the loss met a call (refused connect, dead pooled session, unavailable): one text,
  // but for an insert already sent, which may be stored.
  EXPECT_EQ(told[0], std::set<std::wstring>{L"Database unavailable"});
  // Erasing does nothing if no insert was caught in flight, so the test passes either way, but any
  // third text still fails it.
  told[1].erase(kOutcomeUnknown);
  EXPECT_EQ(told[1], std::set<std::wstring>{L"Database unavailable"});

  outage.End();
  const auto started = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return engine->IsConnectionAvailable(); }, testing_wait::kPatience, 20ms))
      << "not available a minute after the start";
  std::cout << "available " << SecondsSince(started) << " s after the start\n";
  ScheduleBlock b;
  b.schedule_id = 1;
  EXPECT_TRUE(schedule->InsertBlock(b)) << "the same engine is not used again";
  // Reading the block back shows that the insert reached the table and was not merely reported as
  // done.
  EXPECT_EQ(schedule->GetBlocksContent({b.block_id}).size(), 1u);
}

// The engine's text names the statement and its bound values: it stays in the log.
TEST_F(DbReliabilityTest, PooledSessionWhoseConnectionDiedTellsDatabaseUnavailable) {
  auto engine = MakeEngine();
  ErrInfo first(__func__, __FILE__, __LINE__);
  // The key does not exist, so the result is 0 whether or not the call worked; only the ErrInfo
  // tells the two apart.
  engine->GetSettingsLastTimeModify(L"dd/k", &first);
  ASSERT_TRUE(first.IsOk()) << first.GetErrorStr();
  // The first call's session went back to the pool, so the next call is sure to lease the one
  // killed below.
  ASSERT_EQ(engine->Sessions().IdleCount(), 1u);
  // The second argument makes the server wait up to 10 s for each backend to end, so the next call
  // meets a dead connection, not a dying one. The filter spares other databases and the connection
  // running this statement.
  pg.Exec(db,
          "select pg_terminate_backend(pid, 10000) from pg_stat_activity"
          " where datname = current_database() and pid <> pg_backend_pid()");
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_EQ(engine->GetSettingsLastTimeModify(L"dd/k", &err), 0u);
  EXPECT_EQ(err.GetErrorStr(), L"Database unavailable");
  EXPECT_EQ(LoggedFor(L"DbEngineBase::GetSettingsLastTimeModify: "), 1u);
  ErrInfo again(__func__, __FILE__, __LINE__);
  engine->GetSettingsLastTimeModify(L"dd/k", &again);
  EXPECT_TRUE(again.IsOk()) << "the dead session was used again: " << again.GetErrorStr();
}

TEST_F(DbReliabilityTest, LockWaitEndsWithTheStatementTimeout) {
  // Must be set before the engine is made, since the time-out is part of the options its sessions
  // are opened with.
  settings.statement_timeout_ms = 300;
  auto schedule = MakeSchedule();
  testing_pg::LockHolder holder(pg, db);
  // This lock mode conflicts even with a plain select, and the open transaction holds it until the
  // commit at the end.
  ASSERT_NO_FATAL_FAILURE(holder.Exec("begin; lock table blocks in access exclusive mode"));
  ErrInfo err(__func__, __FILE__, __LINE__);
  const auto start = Clock::now();
  EXPECT_TRUE(schedule->SelectBlocks(1, PlistBlockType::Block, 0, 1, 0, &err).empty());
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "the blocked select failed after " << took << " s\n";
  // The server itself answered with the cancellation, so the database is not reported as
  // unavailable. That answer is due after 300 ms, ahead of the engine's own limit of 300 + 1000 =
  // 1300 ms for a silent connection.
  EXPECT_EQ(err.GetErrorStr(), L"Database query failed");
  EXPECT_EQ(LoggedFor(L"canceling statement due to statement timeout"), 1u);
  EXPECT_LT(took, 5.0) << "the lock was waited out rather than the statement cancelled";
  holder.Exec("commit");
}

TEST_F(DbReliabilityTest, SilentListenerCostsBoundedTime) {
  // Accepts connections in the kernel and never answers.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel pick a free one; getsockname below reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes handshakes for queued connections without an accept, so connecting
  // succeeds and only the reply never comes.
  ASSERT_EQ(listen(fd, 64), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  settings.connection_string =
      "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) + " dbname=x user=postgres";
  auto engine = MakeEngine();

  // Shared and captured by value, so the values stay valid even if the call outlives the wait. The
  // -1 remains if the call never returned, which differs from both outcomes.
  auto failed = std::make_shared<std::atomic<int>>(-1);
  auto callTime = std::make_shared<std::atomic<double>>(0);
  EXPECT_TRUE(testing_wait::FinishesWithin(60s, [engine, failed, callTime] {
    const auto start = Clock::now();
    failed->store(engine->DeleteSettings(L"k") ? 0 : 1);
    callTime->store(std::chrono::duration<double>(Clock::now() - start).count());
  })) << "a call to a silent host hangs";
  EXPECT_EQ(failed->load(), 1);
  std::cout << "a call to a silent host failed after " << callTime->load() << " s\n";

  // A fresh engine's check thread is inside its first connection attempt.
  engine = MakeEngine();
  auto destroyTime = std::make_shared<std::atomic<double>>(0);
  // The engine is moved in so that the test keeps no reference of its own and reset() runs the
  // destructor inside the timed function.
  auto holder = std::make_shared<std::shared_ptr<DbEngineBase>>(std::move(engine));
  EXPECT_TRUE(testing_wait::FinishesWithin(60s, [holder, destroyTime] {
    const auto start = Clock::now();
    holder->reset();
    destroyTime->store(std::chrono::duration<double>(Clock::now() - start).count());
  })) << "destroying the engine hangs on a silent host";
  std::cout << "destroying the engine took " << destroyTime->load() << " s\n";
  // The destructor joins the check thread, which looks for a stop between polls of at most 100 ms.
  // Five seconds leaves ample room for a slow machine.
  EXPECT_LT(destroyTime->load(), 5.0);
  close(fd);
}

}  // namespace
}  // namespace DbEngine
