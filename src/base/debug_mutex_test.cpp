/*
 * Checks the lock guard that times waiting for, holding and releasing a mutex and writes a record
 * to the process debug log once the total reaches a limit in milliseconds. Two tests feed it a
 * scripted clock through g_readings and g_next, so these globals must be set before the guard is
 * built. The others use the default clock, one with a real sleep and one with four competing
 * threads.
 */
#include "base/debug_mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/testing/recording_debug_log.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

// Hands out the four readings of one guard: before lock, after lock, before and after unlock.
uint64_t g_readings[4];
// Tests reset this to 0 before each scripted guard, so that its first reading is g_readings[0];
// the modulo below keeps the index inside the array.
int g_next = 0;
uint64_t ScriptedClock() { return g_readings[g_next++ % 4]; }

using Mutex = DebugMutex<std::mutex>;
using ScriptedGuard = LockGuard<Mutex, &ScriptedClock>;

TEST(LockGuardTest, RecordsSlowLocks) {
  struct Case {
    uint64_t wait, hold, release;  // nanoseconds
    const wchar_t* label;
    const char* method;
    const char* file;
    int line;
    const wchar_t* record;  // null: none written
  };
  // The guard below gets a limit of 5 ms. The third case adds 1,999,999 + 2,999,999 + 2 to exactly
  // 5,000,000 ns, so Total=5 although the printed parts add up to 3.
  const Case cases[] = {
      {2 * kMs, 4 * kMs, 0, L"CloseTCP", "Close", "net.cpp", 12,
       L"LOCK: Test::Mutex CloseTCP: Total=6 Waiting=2 Owning=4 Release=0 Method=Close "
       L"File=net.cpp Line=12"},
      {1 * kMs, 2 * kMs, 0, L"", "Close", "net.cpp", 12, nullptr},
      // At the threshold counts; the parts are truncated each on its own.
      {1 * kMs + 999999, 2 * kMs + 999999, 2, L"", "GetNumSockets", "/src/a.cpp", 599,
       L"LOCK: Test::Mutex : Total=5 Waiting=1 Owning=2 Release=0 Method=GetNumSockets "
       L"File=/src/a.cpp Line=599"},
      {2 * kMs, 3 * kMs - 1, 0, L"", nullptr, nullptr, 0, nullptr},  // 1 ns short
      // Without a whole source position there is no " Method=" text.
      {0, 7 * kMs, 1 * kMs, L"OnConnect", nullptr, nullptr, 0,
       L"LOCK: Test::Mutex OnConnect: Total=8 Waiting=0 Owning=7 Release=1"},
      {0, 7 * kMs, 0, L"x", "Method", "file.cpp", 0, L"LOCK: Test::Mutex x: Total=7 Waiting=0 Owning=7 Release=0"},
      {0, 7 * kMs, 0, L"x", "Method", nullptr, 3, L"LOCK: Test::Mutex x: Total=7 Waiting=0 Owning=7 Release=0"},
      {0, 7 * kMs, 0, nullptr, nullptr, nullptr, 0, L"LOCK: Test::Mutex : Total=7 Waiting=0 Owning=7 Release=0"},
  };
  Mutex mutex(L"Test::Mutex");
  for (const auto& c : cases) {
    testing_log::ScopedProcessLog log;
    const uint64_t start = 5'000 * kMs;
    g_readings[0] = start;
    g_readings[1] = start + c.wait;
    g_readings[2] = start + c.wait + c.hold;
    g_readings[3] = start + c.wait + c.hold + c.release;
    g_next = 0;
    { ScriptedGuard guard(mutex, c.label, 5, c.method, c.file, c.line); }
    // Read only after the guard's scope has closed, because the last two readings surround the
    // unlock.
    const auto records = log->Records();
    if (c.record == nullptr) {
      EXPECT_TRUE(records.empty()) << c.hold;
    } else {
      ASSERT_EQ(1u, records.size()) << c.hold;
      EXPECT_EQ(c.record, records[0]);
    }
  }
}

// A hold of 10 ms is above the limit of 5, so it is the switch that keeps the log empty. The
// switch is static, hence the reset to true for the tests that follow.
TEST(LockGuardTest, SwitchedOffWritesNothing) {
  testing_log::ScopedProcessLog log;
  Mutex mutex(L"Test::Mutex");
  g_readings[0] = 0;
  g_readings[1] = 0;
  g_readings[2] = 10 * kMs;
  g_readings[3] = 10 * kMs;
  g_next = 0;
  DbgLockGuardImpl::LoggingIsOn = false;
  { ScriptedGuard guard(mutex, L"", 5); }
  DbgLockGuardImpl::LoggingIsOn = true;
  EXPECT_TRUE(log->Records().empty());
  EXPECT_TRUE(DbgLockGuardImpl::IsLoggingOn());
}

TEST(LockGuardTest, SlowHoldOnRealClockWritesOneRecord) {
  testing_log::ScopedProcessLog log;
  DebugMutex<std::recursive_mutex> mutex(L"JsonTcpManager::ConnectsMutex");
  {
    LockGuard<DebugMutex<std::recursive_mutex>> outer(mutex, L"", 5, "Hold", "f.cpp", 7);
    // The limit of 1000 ms keeps this guard quiet during the 6 ms sleep, so the one record comes
    // from the outer guard.
    LockGuard<DebugMutex<std::recursive_mutex>> inner(mutex, L"inner", 1000);  // re-entrant
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
  }
  const auto records = log->Records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(0u, records[0].find(L"LOCK: JsonTcpManager::ConnectsMutex : Total="));
  EXPECT_NE(std::wstring::npos, records[0].find(L" Method=Hold File=f.cpp Line=7"));
}

TEST(LockGuardTest, ExcludesAcrossThreads) {
  testing_log::ScopedProcessLog log;
  Mutex mutex(L"Test::Counter");
  long counter = 0;  // plain: only the guard orders the writes
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        LockGuard<Mutex> guard(mutex, L"", 10'000);
        ++counter;
      }
    });
  }
  // Joining first makes all 4 x 1000 increments visible to the read below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(4000, counter);
  EXPECT_TRUE(log->Records().empty());
}

}  // namespace
