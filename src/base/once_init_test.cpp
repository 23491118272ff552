#include "base/once_init.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace {

// Runs fn(i) on n threads released together.
template <typename Fn>
void RunTogether(int n, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < n) std::this_thread::yield();
      fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(SingletonMutexAllocatorTest, ConcurrentFirstUseMakesOneMutex) {
  static SingletonMutexAllocator alloc;  // static and constant-initialised, as in use
  constexpr int kThreads = 8;
  std::mutex* seen[kThreads] = {};
  RunTogether(kThreads, [&](int i) {
    alloc.EnsureAllocatedMutex(false);
    seen[i] = alloc.GetMutex();
  });
  EXPECT_EQ(kThreads, alloc.GetRefCount());
  ASSERT_NE(nullptr, seen[0]);
  for (auto* m : seen) EXPECT_EQ(seen[0], m);

  int lastCount = 0;
  RunTogether(kThreads, [&](int) {
    if (alloc.ReleaseMutex()) ++lastCount;  // only one thread sees true, no race on the int
  });
  EXPECT_EQ(1, lastCount);
  EXPECT_EQ(nullptr, alloc.GetMutex());
  EXPECT_EQ(0, alloc.GetRefCount());
}

TEST(SingletonMutexAllocatorTest, ExtraReference) {
  SingletonMutexAllocator alloc;
  alloc.EnsureAllocatedMutex(true);
  EXPECT_EQ(2, alloc.GetRefCount());
  EXPECT_FALSE(alloc.ReleaseMutex());
  ASSERT_NE(nullptr, alloc.GetMutex());
  EXPECT_TRUE(alloc.ReleaseMutex());
  EXPECT_EQ(nullptr, alloc.GetMutex());

  // The next user makes a new mutex; without the flag no extra reference is kept.
  alloc.EnsureAllocatedMutex(false);
  EXPECT_EQ(1, alloc.GetRefCount());
  ASSERT_NE(nullptr, alloc.GetMutex());
  alloc.GetMutex()->lock();
  alloc.GetMutex()->unlock();

  // A second user of an existing mutex never takes the extra reference.
  alloc.EnsureAllocatedMutex(true);
  EXPECT_EQ(2, alloc.GetRefCount());
  EXPECT_FALSE(alloc.ReleaseMutex());
  EXPECT_TRUE(alloc.ReleaseMutex());
}

TEST(SingletonMutexAllocatorTest, ReleaseRacingNewUserKeepsMutex) {
  SingletonMutexAllocator alloc;
  for (int round = 0; round < 200; ++round) {
    alloc.EnsureAllocatedMutex(false);
    RunTogether(2, [&](int i) {
      if (i == 0) {
        alloc.ReleaseMutex();
      } else {
        alloc.EnsureAllocatedMutex(false);
        // The new user must hold a live mutex whatever the other thread did.
        std::lock_guard<std::mutex> lock(*alloc.GetMutex());
      }
    });
    ASSERT_EQ(1, alloc.GetRefCount());
    ASSERT_NE(nullptr, alloc.GetMutex());
    ASSERT_TRUE(alloc.ReleaseMutex());
  }
}

TEST(SingleInitAndSingleTermTest, FirstUserInitsLastUserTerms) {
  static cmn::sync::SingleInitAndSingleTerm once;
  constexpr int kThreads = 10;
  std::atomic<int> inits{0}, terms{0}, lastCalls{0};
  std::atomic<bool> initDone{false};
  std::atomic<int> returnedEarly{0};

  RunTogether(kThreads, [&](int) {
    once.CallOnceFirstTime([&] {
      ++inits;
      os::MyThread::Sleep(5);  // a slow set-up: nobody may return before it ends
      initDone = true;
    });
    if (!initDone) ++returnedEarly;
  });
  EXPECT_EQ(1, inits.load());
  EXPECT_EQ(0, returnedEarly.load());
  EXPECT_TRUE(once.IsInitialized());

  RunTogether(kThreads, [&](int) {
    if (once.CallOnceLastTime([&] { ++terms; })) ++lastCalls;
  });
  EXPECT_EQ(1, terms.load());
  EXPECT_EQ(1, lastCalls.load());
  EXPECT_FALSE(once.IsInitialized());
  EXPECT_TRUE(once.IsTerminated());

  // A new round sets up again.
  once.CallOnceFirstTime([&] { ++inits; });
  EXPECT_EQ(2, inits.load());
  EXPECT_TRUE(once.CallOnceLastTime([&] { ++terms; }));
  EXPECT_EQ(2, terms.load());
}

TEST(SingleInitAndSingleTermTest, LastTimeWithoutSetUp) {
  cmn::sync::SingleInitAndSingleTerm once;
  int terms = 0;
  EXPECT_FALSE(once.CallOnceLastTime([&] { ++terms; }));
  EXPECT_EQ(0, terms);
  // The unbalanced call must not leave a count that blocks the next first user.
  int inits = 0;
  once.CallOnceFirstTime([&] { ++inits; });
  EXPECT_EQ(1, inits);
  EXPECT_TRUE(once.CallOnceLastTime([&] { ++terms; }));
  EXPECT_EQ(1, terms);
}

TEST(SingleInitAndSingleTermTest, LastAndNewFirstUserRace) {
  // Whatever the interleaving, a user that returned from CallOnceFirstTime sees a set-up
  // that no tear-down undoes while it holds it.
  cmn::sync::SingleInitAndSingleTerm once;
  std::atomic<bool> up{false};
  for (int round = 0; round < 100; ++round) {
    once.CallOnceFirstTime([&] { up = true; });
    RunTogether(2, [&](int i) {
      if (i == 0) {
        once.CallOnceLastTime([&] { up = false; });
      } else {
        once.CallOnceFirstTime([&] { up = true; });
        EXPECT_TRUE(up.load());
      }
    });
    EXPECT_TRUE(up.load()) << round;
    EXPECT_TRUE(once.CallOnceLastTime([&] { up = false; }));
    EXPECT_FALSE(up.load());
  }
}

TEST(SpinnerTest, ExcludesAndReports) {
  std::atomic<long> word{0};
  EXPECT_FALSE(cmn::sync::spinner::IsLocked(word));
  cmn::sync::spinner::Lock(word);
  EXPECT_TRUE(cmn::sync::spinner::IsLocked(word));
  cmn::sync::spinner::Release(word);
  EXPECT_FALSE(cmn::sync::spinner::IsLocked(word));

  long counter = 0;  // plain: only the spin lock orders the writes
  RunTogether(4, [&](int) {
    for (int i = 0; i < 50; ++i) {
      cmn::sync::spinner::Lock(word);
      ++counter;
      cmn::sync::spinner::Release(word);
    }
  });
  EXPECT_EQ(200, counter);
}

}  // namespace
