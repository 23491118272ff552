/*
 * Checks the time-out service with a hand-moved clock and fake sockets, so no test sleeps. Each
 * test arms entries, moves the clock and compares the returned wait, the sockets' event counts and
 * the map's size.
 */
#include "net/tls_timer.h"

#include <gtest/gtest.h>

#include "net/net_manager.h"
#include "net/testing/fake_sock.h"

namespace Network {
namespace {

using namespace std::chrono_literals;
using net_testing::FakeSock;

// Time moves only when the test says so.
struct TestClock {
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  SteadyClock Fn() {
    // The function refers to this object, which must outlive it and stay in place; the fixture
    // therefore declares the clock before the timers.
    return [this] { return now; };
  }
};

class TlsTimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSock> NewSocket() {
    auto s = std::make_shared<FakeSock>(manager);
    s->OpenDescriptor();
    return s;
  }
  NetManager manager{L"T", false, false};
  TestClock clock;
  TlsTimerManagerImpl timers{clock.Fn()};
};

TEST_F(TlsTimerTest, NearestRemainingTimeDrivesTheWait) {
  EXPECT_EQ(-1, timers.CheckAndRunAll());
  auto s = NewSocket();
  ASSERT_TRUE(timers.SetTimerEvent(*s, 3000));
  clock.now += 2750ms;
  EXPECT_EQ(250, timers.CheckAndRunAll());
  EXPECT_EQ(0, s->timerEvents);
  clock.now += 250ms;
  // Exactly 3000 ms have passed: the entry fires, and nothing is left to wait for.
  EXPECT_EQ(-1, timers.CheckAndRunAll());
  EXPECT_EQ(1, s->timerEvents);
  EXPECT_EQ(0u, timers.Size());
}

TEST_F(TlsTimerTest, RearmingKeepsOneEntryWithAFreshStart) {
  auto s = NewSocket();
  timers.SetTimerEvent(*s, 3000);
  clock.now += 2000ms;
  timers.SetTimerEvent(*s, 500);
  EXPECT_EQ(1u, timers.Size());
  // The full 500 ms count from the second call, not from the first.
  EXPECT_EQ(500, timers.CheckAndRunAll());
}

TEST_F(TlsTimerTest, ClearedAndClosedEntriesGoWithoutFiring) {
  auto cleared = NewSocket();
  auto closed = NewSocket();
  timers.SetTimerEvent(*cleared, 100);
  timers.SetTimerEvent(*closed, 100);
  EXPECT_TRUE(timers.ClearTimerEvent(*cleared));
  closed->Close();
  clock.now += 200ms;
  // The cleared entry is erased unfired; the closed one is due, but Trigger finds no valid handle.
  EXPECT_EQ(-1, timers.CheckAndRunAll());
  EXPECT_EQ(0, cleared->timerEvents);
  EXPECT_EQ(0, closed->timerEvents);
  EXPECT_EQ(0u, timers.Size());
  EXPECT_FALSE(timers.SetTimerEvent(*closed, 100));  // no descriptor
  EXPECT_FALSE(timers.ClearTimerEvent(*closed));
}

TEST_F(TlsTimerTest, ZeroDurationIsDueAtOnce) {
  auto s = NewSocket();
  timers.SetTimerEvent(*s, 0);
  EXPECT_EQ(-1, timers.CheckAndRunAll());
  EXPECT_EQ(1, s->timerEvents);
}

}  // namespace
}  // namespace Network
