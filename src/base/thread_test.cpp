/*
 * Drives real threads through os::MyThreadCb and checks what each run leaves behind: result,
 * failure text, run count, scheduling. Most tests build the thread around a lambda, call
 * StartThread, then StopThread, and read the outcome afterwards, relying on StopThread to return
 * only once the body has ended. The lambdas capture the test's locals by reference, so values
 * shared with a body are atomics and must outlive it. GatedBody and WaitUntil hold a body in
 * mid-run for the tests that need one.
 */
#include "base/thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/testing/wait_until.h"

namespace {

using os::MyThread;
using os::MyThreadCb;

// A body that runs until released or asked to stop, counting its runs.
struct GatedBody {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // The run is counted before the first check, so it shows in runs even if a stop is already
  // requested. Nothing here resets release: once set, later runs return at once.
  int operator()(const MyThread& self) {
    ++runs;
    while (!release && !self.IsStopRequested()) MyThread::Sleep(1);
    return 7;
  }
};

// Fails the test after a minute rather than hang it.
void WaitUntil(const std::function<bool()>& done) {
  ASSERT_TRUE(testing_wait::WaitUntil(done)) << "the thread never got there";
}

TEST(MyThreadTest, RunsBodyAndKeepsResult) {
  std::atomic<long> bodyTid{0};
  MyThreadCb t([&] {
    bodyTid = MyThread::GetCurId();
    return 42;
  });
  ASSERT_TRUE(t.StartThread(1));
  // The body ignores stop requests, so a stop that follows the start this closely must still let
  // it run and return 42.
  t.StopThread(1);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.IsStartPending());
  EXPECT_FALSE(t.IsStopRequested());
  EXPECT_FALSE(t.IsBodyFailed());
  EXPECT_EQ(42, t.GetBodyResult());
  EXPECT_NE(0, bodyTid.load());
  EXPECT_NE(MyThread::GetCurId(), bodyTid.load());
}

TEST(MyThreadTest, StopRequestEndsBody) {
  GatedBody body;
  // The lambda names t inside t's own initializer; this works because the body is called only
  // after StartThread, when t is fully built.
  MyThreadCb t([&] { return body(t); });
  ASSERT_TRUE(t.StartThread(1));
  WaitUntil([&] { return t.IsRunning(); });
  t.StopThread(1);
  EXPECT_EQ(1, body.runs.load());
  EXPECT_EQ(7, t.GetBodyResult());
  EXPECT_FALSE(t.IsStopRequested());  // cleared once the body has ended
}

TEST(MyThreadTest, StartWhileRunning) {
  GatedBody body;
  MyThreadCb t([&] { return body(t); });
  ASSERT_TRUE(t.StartThread(1));
  WaitUntil([&] { return body.runs == 1; });

  // Step 0: reports success and leaves the running body alone.
  EXPECT_TRUE(t.StartThread(0));
  EXPECT_EQ(1, body.runs.load());

  // A step: waits for the run to end, then starts a second one.
  std::thread releaser([&] {
    MyThread::Sleep(5);
    body.release = true;
  });
  // Blocks until releaser opens the gate. release then stays true, so the second run leaves its
  // loop at once and runs ends at 2.
  EXPECT_TRUE(t.StartThread(1));
  releaser.join();
  t.StopThread(1);
  EXPECT_EQ(2, body.runs.load());
}

TEST(MyThreadTest, RunCanBeRepeated) {
  std::atomic<int> runs{0};
  MyThreadCb t([&] { return ++runs; });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(t.StartThread(1));
    // The count alone is reached while the body is still returning; a start at that point would
    // test waiting for a run, not restarting an idle thread.
    WaitUntil([&] { return runs == i && !t.IsRunning() && !t.IsStartPending(); });
  }
  t.StopThread(1);
  EXPECT_EQ(3, t.GetBodyResult());
}

TEST(MyThreadTest, RejectModeStartsNothing) {
  std::atomic<int> runs{0};
  MyThreadCb t([&] { return ++runs; });
  t.SetStartRejectMode();
  EXPECT_FALSE(t.StartThread(0));
  EXPECT_FALSE(t.StartThread(1));
  t.StopThread(1);
  EXPECT_EQ(0, runs.load());
}

TEST(MyThreadTest, EscapingExceptionsAreKept) {
  struct Case {
    std::function<int()> body;
    const char* text;
  };
  // Three ways to fail: a std::exception keeps its own text, another type gets a fixed one, and
  // calling an empty std::function throws std::bad_function_call.
  const Case cases[] = {
      {[]() -> int { throw std::runtime_error("disk gone"); }, "disk gone"},
      {[]() -> int { throw 5; }, "Unrecognized exception"},
      {nullptr, "bad_function_call"},  // a thread without a function
  };
  for (const auto& c : cases) {
    MyThreadCb t(c.body);
    ASSERT_TRUE(t.StartThread(1));
    t.StopThread(1);
    EXPECT_TRUE(t.IsBodyFailed()) << c.text;
    EXPECT_FALSE(t.IsRunning()) << c.text;
    EXPECT_EQ(c.text, t.GetExceptionText());
  }
}

TEST(MyThreadTest, FailureClearedByNextRun) {
  std::atomic<bool> fail{true};
  MyThreadCb t([&]() -> int {
    if (fail) throw std::runtime_error("x");
    return 1;
  });
  ASSERT_TRUE(t.StartThread(1));
  t.StopThread(1);
  ASSERT_TRUE(t.IsBodyFailed());
  fail = false;
  ASSERT_TRUE(t.StartThread(1));
  t.StopThread(1);
  EXPECT_FALSE(t.IsBodyFailed());
  EXPECT_EQ("", t.GetExceptionText());
}

TEST(MyThreadTest, DestructorStopsRunningBody) {
  // Declared outside the inner block so that it outlives t, whose destructor waits for the body to
  // leave its loop.
  GatedBody body;
  {
    MyThreadCb t([&] { return body(t); });
    ASSERT_TRUE(t.StartThread(1));
    WaitUntil([&] { return t.IsRunning(); });
  }  // must request the stop, wait and join before the function goes
  EXPECT_EQ(1, body.runs.load());
}

TEST(MyThreadTest, DetachedThreadRuns) {
  std::atomic<bool> ran{false};
  MyThreadCb t(
      [&] {
        ran = true;
        return 0;
      },
      /*detached=*/true);
  ASSERT_TRUE(t.StartThread(1));
  // A detached thread cannot be joined, yet the wait must still cover the whole body, which writes
  // to a local of this test.
  t.StopThread(1);
  EXPECT_TRUE(ran.load());
}

TEST(MyThreadTest, DispatchClassMapsToPolicy) {
  EXPECT_EQ(SCHED_OTHER, os::SchedPolicyOf(os::DispatchNormal));
  EXPECT_EQ(SCHED_RR, os::SchedPolicyOf(os::DispatchRoundRobin));
  EXPECT_EQ(SCHED_FIFO, os::SchedPolicyOf(os::DispatchFifo));
  EXPECT_EQ(SCHED_OTHER, os::SchedPolicyOf(static_cast<os::DispatchClass>(9)));

  // A real-time class still starts a thread without privileges.
  std::atomic<bool> ran{false};
  MyThreadCb t([&] {
    ran = true;
    return 0;
  });
  t.SetDispatch(os::DispatchFifo);
  ASSERT_TRUE(t.StartThread(1));
  t.StopThread(1);
  EXPECT_TRUE(ran.load());
}

TEST(MyThreadTest, MakeCurrentThreadRealtime) {
  struct Case {
    os::DispatchClass cls;
    int delta;
    int policy;
    int priority;  // expected when the call is allowed
  };
  // The expected priority is the policy's maximum plus delta, held within its range. With Linux's
  // 1 to 99, -5 gives 94, +10 would be 109 and becomes 99, and -1000 becomes 1.
  const Case cases[] = {
      {os::DispatchRoundRobin, -5, SCHED_RR, sched_get_priority_max(SCHED_RR) - 5},
      {os::DispatchFifo, 10, SCHED_FIFO, sched_get_priority_max(SCHED_FIFO)},  // never above max
      {os::DispatchFifo, -1000, SCHED_FIFO, sched_get_priority_min(SCHED_FIFO)},
  };
  for (const auto& c : cases) {
    // On a thread of its own, so the test runner keeps its scheduling.
    std::thread([&] {
      const long rc = MyThread::MakeCurrentThreadRealtime(c.cls, c.delta);
      // A refused call returns the error code and must leave the policy untouched. The return
      // below ends only this lambda, so the next case still runs.
      if (rc != 0) {
        EXPECT_TRUE(rc == EPERM || rc == EINVAL) << rc;
        EXPECT_EQ(SCHED_OTHER, sched_getscheduler(0));
        return;
      }
      sched_param param{};
      EXPECT_EQ(c.policy, sched_getscheduler(0));
      ASSERT_EQ(0, sched_getparam(0, &param));
      EXPECT_EQ(c.priority, param.sched_priority);
    }).join();
  }
  EXPECT_EQ(0, MyThread::MakeCurrentProcessRealtime(os::DispatchFifo));
}

TEST(MyThreadTest, SleepAndIds) {
  EXPECT_TRUE(MyThread::Sleep(0));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(MyThread::Sleep(2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2));
  EXPECT_EQ(static_cast<long>(syscall(SYS_gettid)), MyThread::GetCurId());
}

}  // namespace
