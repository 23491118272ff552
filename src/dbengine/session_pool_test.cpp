// The engine's calls on pooled sessions: reuse, the bound, failed sessions replaced, and the
// error text a client sees when no session opens.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "dbengine/internal/db_call.h"
#include "dbengine/testing/engine_fixture.h"

namespace DbEngine {
namespace {

using namespace VelmarDbServiceCommon;

class SessionPoolTest : public testing_db::EngineFixture {
 protected:
  // The server process of the session the call ran on; 0 when the call failed.
  static int BackendPid(const DbEngineBase& engine, ErrInfo* err = nullptr) {
    internal::DbCall call(engine, "test", err);
    call.SetStatement("select pg_backend_pid()");
    int pid = 0;
    return call.Run(nullptr, [&](soci::session& s) { call.Once(s, soci::into(pid)); }) ? pid : 0;
  }
};

TEST_F(SessionPoolTest, CallsReuseOneSession) {
  auto engine = MakeEngine();
  std::set<int> pids;
  for (int i = 0; i < 20; ++i) pids.insert(BackendPid(*engine));
  EXPECT_EQ(pids.size(), 1u) << "a session was opened per call";
  EXPECT_EQ(engine->Sessions().OpenCount(), 1u);
  EXPECT_EQ(engine->Sessions().IdleCount(), 1u);
}

TEST_F(SessionPoolTest, ParallelCallsStayWithinThePoolSize) {
  settings.pool_size = 3;
  auto engine = MakeEngine();
  std::mutex mutex;
  std::set<int> pids;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        const int pid = BackendPid(*engine);
        failed += pid == 0;
        std::lock_guard<std::mutex> lock(mutex);
        pids.insert(pid);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(pids.size(), 3u);
  EXPECT_LE(engine->Sessions().OpenCount(), 3u);
}

TEST_F(SessionPoolTest, FailedSessionIsClosedAndReplaced) {
  auto engine = MakeEngine();
  const int first = BackendPid(*engine);
  ASSERT_NE(first, 0);

  // A statement error outside a transaction leaves the session usable: it is kept.
  internal::DbCall bad(*engine, "test", nullptr);
  bad.SetStatement("select no_such_column from blocks");
  EXPECT_FALSE(bad.Run(nullptr, [&](soci::session& s) { bad.Once(s); }));
  EXPECT_EQ(BackendPid(*engine), first);

  // A call that leaves its session inside a transaction gets it closed, not pooled.
  internal::DbCall open(*engine, "test", nullptr);
  open.SetStatement("begin");
  EXPECT_FALSE(open.Run(nullptr, [&](soci::session& s) {
    open.Once(s);
    throw std::runtime_error("failed inside a transaction");
  }));
  const int second = BackendPid(*engine);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(pg.QueryValue(db, "select count(*) from pg_stat_activity where pid = " + std::to_string(first)), "0")
      << "the failed session was not closed";

  // A session the server ended fails its call once, is closed, and the next call opens anew.
  pg.Exec(db, "select pg_terminate_backend(" + std::to_string(second) + ")");
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_EQ(BackendPid(*engine, &err), 0);
  EXPECT_FALSE(err.IsOk());
  const int third = BackendPid(*engine);
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
  EXPECT_EQ(engine->Sessions().OpenCount(), 1u);
}

TEST_F(SessionPoolTest, NoSessionGivesDatabaseUnavailableAndLogsTheDetail) {
  // Nothing listens there; the engine still counts as available right after start.
  settings.connection_string = testing_db::DeadConnectionString();
  const std::string port = settings.connection_string.substr(settings.connection_string.find("port=") + 5,
                                                             settings.connection_string.find(" dbname") -
                                                                 settings.connection_string.find("port=") - 5);
  std::atomic<int64_t> now{1000};
  auto engine = MakeEngine([&now] { return now.load(); });
  ErrInfo err(__func__, __FILE__, __LINE__);
  EXPECT_FALSE(engine->DeleteSettings(L"k", &err));
  EXPECT_EQ(err.GetErrorStr(), L"Database unavailable");
  EXPECT_EQ(LoggedFor(L"DbEngineBase::DeleteSettings"), 1u);
  EXPECT_GE(LoggedFor(text::UTF8_UTF16(port)), 1u) << "the detail must stay in the log";
  EXPECT_EQ(engine->Sessions().OpenCount(), 0u);
}

}  // namespace
}  // namespace DbEngine
