#include "base/simple_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "base/thread.h"

namespace {

using cmn::SimpleTimer;
using cmn::SimpleTimerCb;
using cmn::SimpleTimerManager;
using testing_wait::WaitUntil;

// The test clock: moved by the tests, read by the timer thread.
std::atomic<uint64_t> g_now{1'000'000'000};
uint64_t FakeClock() { return g_now.load(); }
void AdvanceMs(uint64_t ms) { g_now += ms * 1'000'000; }

// A manager on the test clock that looks at it every few real milliseconds.
class FakeClockTimerTest : public ::testing::Test {
 protected:
  // Lets the timer thread finish every pass due at the current test time. A pass takes every
  // timer due by then and fires them in order; a probe due now fires in such a pass, and a second
  // probe started after that fires in a later one, so every timer that was due has fired.
  void Settle() {
    for (int i = 0; i < 2; ++i) {
      std::atomic<bool> fired{false};
      SimpleTimerCb probe(manager);
      probe.SetCallback([&] { fired = true; });
      ASSERT_TRUE(probe.StartTimer(0));
      ASSERT_TRUE(WaitUntil([&] { return fired.load(); })) << "the timer thread does not run";
    }
  }

  SimpleTimerManager manager{&FakeClock, 1, 2};
};

// Records the order in which timers fire.
struct FireLog {
  std::mutex mutex;
  std::vector<std::string> names;
  std::atomic<int> count{0};
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    names.push_back(name);
    ++count;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
};

TEST(SimpleTimerTest, StartZeroFiresSoonOnTimerThread) {
  // The clock stands still and the thread sleeps up to an hour between looks: only the wake-up
  // by the new first timer can make it fire within the test's deadline.
  SimpleTimerManager manager(&FakeClock, 1, 3600 * 1000);
  SimpleTimerCb later(manager);
  later.SetCallback([] {});
  ASSERT_TRUE(later.StartTimer(3600 * 1000));
  EXPECT_TRUE(manager.IsThreadStarted());
  std::atomic<long> firedOn{0};
  SimpleTimerCb timer(manager);
  timer.SetCallback([&] { firedOn = os::MyThread::GetCurId(); });
  ASSERT_TRUE(timer.StartTimer(0));
  ASSERT_TRUE(WaitUntil([&] { return firedOn != 0; })) << "a timer due now waits for the thread's next look";
  EXPECT_NE(os::MyThread::GetCurId(), firedOn.load());
  EXPECT_TRUE(WaitUntil([&] { return timer.TimerState() == SimpleTimer::Idle; }));
  EXPECT_EQ(SimpleTimer::Pending, later.TimerState());
}

TEST(SimpleTimerTest, ProcessManagerFiresOnItsOwnThread) {
  std::atomic<long> firedOn{0};
  SimpleTimerCb timer;
  timer.SetCallback([&] { firedOn = os::MyThread::GetCurId(); });
  ASSERT_TRUE(timer.StartTimer(0));
  ASSERT_TRUE(WaitUntil([&] { return firedOn != 0; }));
  EXPECT_NE(os::MyThread::GetCurId(), firedOn.load());
  EXPECT_TRUE(cmn::TimerManager.IsThreadStarted());
}

TEST(SimpleTimerTest, PeriodicOnRealClock) {
  std::atomic<int> fires{0};
  SimpleTimerCb timer;
  timer.SetCallback([&] {
    if (++fires < 5) timer.StartTimer(5);
  });
  ASSERT_TRUE(timer.StartTimer(5));
  EXPECT_TRUE(WaitUntil([&] { return fires == 5; }));
}

TEST_F(FakeClockTimerTest, ThreadStartsWithFirstTimer) {
  EXPECT_FALSE(manager.IsThreadStarted());
  SimpleTimerCb timer(manager);
  EXPECT_FALSE(manager.IsThreadStarted());
  timer.StartTimer(10);
  EXPECT_TRUE(manager.IsThreadStarted());
}

TEST_F(FakeClockTimerTest, EqualDueTimesFireInStartOrder) {
  FireLog log;
  SimpleTimerCb a(manager), b(manager), c(manager), early(manager);
  a.SetCallback([&] { log.Add("a"); });
  b.SetCallback([&] { log.Add("b"); });
  c.SetCallback([&] { log.Add("c"); });
  early.SetCallback([&] { log.Add("early"); });
  // The clock stands still, so a, b and c share one due time.
  a.StartTimer(100);
  b.StartTimer(100);
  c.StartTimer(100);
  early.StartTimer(50);
  AdvanceMs(100);
  ASSERT_TRUE(WaitUntil([&] { return log.count == 4; }));
  EXPECT_EQ((std::vector<std::string>{"early", "a", "b", "c"}), log.Names());
}

TEST_F(FakeClockTimerTest, PeriodicTimerFiresOncePerPeriod) {
  std::atomic<int> fires{0};
  std::atomic<int> stateInside{-1};
  SimpleTimerCb timer(manager);
  timer.SetCallback([&] {
    stateInside = timer.TimerState();
    timer.StartTimer(1000);
    ++fires;
  });
  timer.StartTimer(1000);
  for (int second = 1; second <= 3; ++second) {
    AdvanceMs(999);
    Settle();
    EXPECT_EQ(second - 1, fires.load()) << "early in second " << second;
    AdvanceMs(1);
    ASSERT_TRUE(WaitUntil([&] { return fires == second; }));
  }
  EXPECT_EQ(SimpleTimer::Firing, stateInside.load());
  EXPECT_TRUE(WaitUntil([&] { return timer.TimerState() == SimpleTimer::Pending; }));
}

TEST_F(FakeClockTimerTest, RestartMovesPendingTimer) {
  FireLog log;
  SimpleTimerCb moved(manager), other(manager);
  moved.SetCallback([&] { log.Add("moved"); });
  other.SetCallback([&] { log.Add("other"); });
  moved.StartTimer(10);
  other.StartTimer(20);
  EXPECT_TRUE(moved.StartTimer(30));  // now after other
  AdvanceMs(20);
  ASSERT_TRUE(WaitUntil([&] { return log.count == 1; }));
  EXPECT_EQ(SimpleTimer::Pending, moved.TimerState());
  AdvanceMs(10);
  ASSERT_TRUE(WaitUntil([&] { return log.count == 2; }));
  EXPECT_EQ((std::vector<std::string>{"other", "moved"}), log.Names());
}

TEST_F(FakeClockTimerTest, CancelByState) {
  std::atomic<int> fires{0};
  SimpleTimerCb timer(manager);
  timer.SetCallback([&] { ++fires; });
  EXPECT_FALSE(timer.CancelTimer());  // idle
  timer.StartTimer(10);
  EXPECT_EQ(SimpleTimer::Pending, timer.TimerState());
  EXPECT_TRUE(timer.CancelTimer());
  EXPECT_EQ(SimpleTimer::Idle, timer.TimerState());
  EXPECT_FALSE(timer.CancelTimer());
  AdvanceMs(50);
  Settle();
  EXPECT_EQ(0, fires.load());

  timer.SyncDestroy();
  EXPECT_EQ(SimpleTimer::Destroyed, timer.TimerState());
  EXPECT_FALSE(timer.CancelTimer());
  EXPECT_FALSE(timer.StartTimer(0));
}

TEST_F(FakeClockTimerTest, DestroyPendingTimer) {
  std::atomic<int> fires{0};
  {
    SimpleTimerCb timer(manager);
    timer.SetCallback([&] { ++fires; });
    timer.StartTimer(10);
  }  // the destructor takes it out of the list
  AdvanceMs(50);
  Settle();
  EXPECT_EQ(0, fires.load());
}

TEST(SimpleTimerTest, DestroyWaitsForRunningExpiry) {
  std::atomic<bool> inside{false}, release{false}, returned{false};
  SimpleTimerCb timer;
  timer.SetCallback([&] {
    inside = true;
    WaitUntil([&] { return release.load(); }, testing_wait::kPatience, std::chrono::microseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    returned = true;
  });
  timer.StartTimer(0);
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  EXPECT_EQ(SimpleTimer::Firing, timer.TimerState());
  EXPECT_FALSE(timer.CancelTimer());  // an expiry under way is not recalled

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
  });
  timer.SyncDestroy();
  EXPECT_TRUE(returned.load());
  releaser.join();
  EXPECT_EQ(SimpleTimer::Destroyed, timer.TimerState());
  EXPECT_FALSE(timer.StartTimer(10));
}

// Deletes itself from its own expiry after destroying another timer of the same pass.
class SelfDeletingTimer : public SimpleTimer {
 public:
  SelfDeletingTimer(SimpleTimerManager& manager, FireLog& log, SimpleTimer& victim)
      : SimpleTimer(manager), _log(log), _victim(victim) {}
  ~SelfDeletingTimer() override { SyncDestroy(); }

 protected:
  void Expired() override {
    _log.Add("self");
    _victim.SyncDestroy();
    delete this;
  }

 private:
  FireLog& _log;
  SimpleTimer& _victim;
};

TEST_F(FakeClockTimerTest, DestroyFromExpiryOnTimerThread) {
  // Neither destruction may wait for ever on the timer thread.
  FireLog log;
  SimpleTimerCb victim(manager), after(manager);
  auto* self = new SelfDeletingTimer(manager, log, victim);
  victim.SetCallback([&] { log.Add("victim"); });
  after.SetCallback([&] { log.Add("after"); });
  self->StartTimer(10);
  victim.StartTimer(10);
  after.StartTimer(10);
  AdvanceMs(10);
  ASSERT_TRUE(WaitUntil([&] { return log.count == 2; }));
  EXPECT_EQ((std::vector<std::string>{"self", "after"}), log.Names());
  EXPECT_EQ(SimpleTimer::Destroyed, victim.TimerState());
}

// Collects what a brain would be given.
class RecordingSender : public Sync::IEventSender {
 public:
  void FireSyncEvent(const std::shared_ptr<Sync::Event>& event) override { FireAsyncEvent(event); }
  void FireAsyncEvent(const std::shared_ptr<Sync::Event>& event) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _events.push_back(event);
    ++count;
  }
  std::vector<std::shared_ptr<Sync::Event>> Events() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _events;
  }
  std::atomic<int> count{0};

 private:
  std::mutex _mutex;
  std::vector<std::shared_ptr<Sync::Event>> _events;
};

TEST_F(FakeClockTimerTest, BrainTimerPostsEventAndTimerNumber) {
  RecordingSender sender;
  cmn::BrainTimer t13(sender, 110015, 13, manager), t137(sender, 110016, 137, manager);
  t13.StartTimer(5);
  t137.StartTimer(10);
  AdvanceMs(10);
  ASSERT_TRUE(WaitUntil([&] { return sender.count == 2; }));
  const auto events = sender.Events();
  const uint32_t expected[][2] = {{110015, 13}, {110016, 137}};
  for (size_t i = 0; i < 2; ++i) {
    const auto* event = dynamic_cast<const cmn::BrainTimerEvent*>(events[i].get());
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(expected[i][0], event->eventId);
    EXPECT_EQ(expected[i][1], event->timerId);
  }
}

// An expiry queued before a restart or cancel must not count: the owner drops it by serial.
TEST_F(FakeClockTimerTest, BrainTimerExpiryGoesStaleOnRestartOrCancel) {
  RecordingSender sender;
  cmn::BrainTimer t1(sender, 110015, 13, manager);
  for (const bool cancel : {false, true}) {
    const int before = sender.count;
    ASSERT_TRUE(t1.StartTimer(5));
    AdvanceMs(5);
    ASSERT_TRUE(WaitUntil([&] { return sender.count == before + 1; }));
    const auto* fired = dynamic_cast<const cmn::BrainTimerEvent*>(sender.Events().back().get());
    ASSERT_NE(nullptr, fired);
    ASSERT_TRUE(WaitUntil([&] { return t1.TimerState() == SimpleTimer::Idle; }));
    EXPECT_TRUE(t1.IsCurrent(*fired));
    if (cancel) {
      t1.CancelTimer();
    } else {
      t1.StartTimer(1000);
    }
    EXPECT_FALSE(t1.IsCurrent(*fired)) << (cancel ? "cancel" : "restart");
    t1.CancelTimer();
  }
}

TEST_F(FakeClockTimerTest, ManyTimersFireInDueOrder) {
  // Timers started out of order, several per due time.
  constexpr int kTimers = 200;
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> fires{0};
  std::vector<std::unique_ptr<SimpleTimerCb>> timers;
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<SimpleTimerCb>(manager));
    const int delay = (i * 37) % 50;
    timers.back()->SetCallback([&, delay] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(delay);
      ++fires;
    });
    timers.back()->StartTimer(delay);
  }
  AdvanceMs(50);
  ASSERT_TRUE(WaitUntil([&] { return fires == kTimers; }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST_F(FakeClockTimerTest, StartCancelFromManyThreads) {
  // Races start, cancel and firing; run under ThreadSanitizer this shows the locking.
  std::atomic<int> fires{0};
  std::vector<std::unique_ptr<SimpleTimerCb>> timers;
  for (int i = 0; i < 8; ++i) {
    timers.push_back(std::make_unique<SimpleTimerCb>(manager));
    timers.back()->SetCallback([&] { ++fires; });
  }
  std::atomic<bool> stop{false};
  std::thread clockMover([&] {
    while (!stop) {
      AdvanceMs(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto& timer = *timers[(t + i) % timers.size()];
        if (i % 3 == 0)
          timer.CancelTimer();
        else
          timer.StartTimer(i % 4);
        (void)timer.TimerState();
      }
    });
  }
  for (auto& u : users) u.join();
  stop = true;
  clockMover.join();
  timers.clear();  // destroys while expiries may run
  SUCCEED() << fires.load();
}

}  // namespace
