/*
 * Exercises a worker pool that queues jobs per workflow number: order within a workflow,
 * parallelism between workflows, waiting, dropping pending jobs, stopping, logging and statistics.
 * Jobs run on pool threads and report through shared variables, which the test thread reads after
 * Wait or StopThreads. Gates hold a job at a known point, so that a race becomes a fixed sequence
 * of steps. The log is checked in memory, so a test that counts thread endings has to stop or
 * destroy the pool first.
 */
#include "os/background_worker.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/testing/finishes_within.h"
#include "base/testing/recording_debug_log.h"
#include "base/testing/wait_until.h"
#include "diag/environment.h"

namespace {

using namespace std::chrono_literals;

// A gate that a job waits at until the test opens it. The deadline only keeps a broken pool
// from hanging the test run.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _cv.notify_all();
  }
  // Returns true as soon as the gate is open and false after 30 seconds. Nothing closes the gate
  // again, so a later wait returns at once.
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, 30s, [this] { return _open; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _open = false;
};

// The pool logs to the process environment's log, which is in memory in these tests.
class BackgroundWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, _log);
    // Exact counts would otherwise include records that earlier tests left in the log.
    _log->Clear();
  }
  std::vector<std::wstring> Records() const { return _log->Records(); }
  size_t Count(const std::wstring& text) const {
    size_t n = 0;
    for (const auto& record : _log->Records()) n += record.find(text) != std::wstring::npos;
    return n;
  }

 private:
  std::shared_ptr<testing_log::RecordingDebugLog> _log =
      std::dynamic_pointer_cast<testing_log::RecordingDebugLog>(Environment()->DebugLog());
};

template <typename T>
bool Ready(std::future<T>& f) {
  return f.wait_for(30s) == std::future_status::ready;
}

// Plain ints on purpose: two jobs of one workflow on two threads at once would be a data race
// that ThreadSanitizer reports.
struct FlowState {
  int next = 0;
  int disorder = 0;
};

TEST_F(BackgroundWorkerTest, WorkflowsRunInOrderAndNeverOverlap) {
  constexpr int kFlows = 1000, kJobs = 100, kProducers = 4;
  std::vector<FlowState> flows(kFlows);
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(10);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int k = 0; k < kJobs; ++k) {
        // Producer p serves workflows p, p+4, p+8 and so on, so a workflow gets its jobs from one
        // thread in the order k = 0 to 99. With two producers for one workflow there would be no
        // defined order to check.
        for (int w = p; w < kFlows; w += kProducers) {
          pool.AddJob(w, [&, w, k] {
            FlowState& flow = flows[w];
            // If job 5 ran before job 4, it would find next at 4 and raise disorder to 1; job 4
            // would then find 6 and raise it to 2.
            if (flow.next != k) ++flow.disorder;
            flow.next = k + 1;
          });
        }
      }
    });
  }
  // Joined first, so that no job is added after the Wait for its workflow.
  for (auto& t : producers) t.join();
  for (int w = 0; w < kFlows; ++w) pool.Wait(w, false);

  for (int w = 0; w < kFlows; ++w) {
    ASSERT_EQ(kJobs, flows[w].next) << "workflow " << w;
    ASSERT_EQ(0, flows[w].disorder) << "workflow " << w;
  }
  pool.StopThreads();
  EXPECT_EQ(10u, Count(L": Started"));
  EXPECT_EQ(10u, Count(L": Ended"));
}

TEST_F(BackgroundWorkerTest, DifferentWorkflowsRunInParallel) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(2);
  Gate aStarted, bStarted;
  std::atomic<bool> aSawB{false}, bSawA{false};
  // Each of the two jobs opens its own gate and waits for the other's, so both flags become true
  // only if the jobs are in progress together. Run one after the other, the first would time out
  // and store false.
  pool.AddJob(1, [&] { aStarted.Open(); aSawB = bStarted.WaitOpen(); });
  pool.AddJob(2, [&] { bStarted.Open(); bSawA = aStarted.WaitOpen(); });
  pool.Wait(1, false);
  pool.Wait(2, false);
  EXPECT_TRUE(aSawB);
  EXPECT_TRUE(bSawA);
}

TEST_F(BackgroundWorkerTest, JobAddedDuringBatchRunsAfterIt) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(4);
  Gate firstRunning, release;
  std::mutex m;
  std::vector<int> order;
  pool.AddJob(7, [&] {
    firstRunning.Open();
    release.WaitOpen();
    std::lock_guard<std::mutex> lock(m);
    order.push_back(1);
  });
  // Without this wait both jobs could be queued before a thread takes the first, and nothing would
  // be added during a running batch.
  ASSERT_TRUE(firstRunning.WaitOpen());
  pool.AddJob(7, [&] {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(2);
  });
  release.Open();
  pool.Wait(7, true);
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST_F(BackgroundWorkerTest, ClearPendingThenWaitDropsQueuedJobsAndWaitsForTheBatch) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(2);
  Gate running, release;
  std::atomic<bool> batchEnded{false}, droppedRan{false};
  pool.AddJob(3, [&] {
    running.Open();
    release.WaitOpen();
    batchEnded = true;
  });
  ASSERT_TRUE(running.WaitOpen());
  pool.AddJob(3, [&] { droppedRan = true; });
  pool.AddJob(3, [&] { droppedRan = true; });

  pool.ClearPending(3);
  auto waiter = std::async(std::launch::async, [&] {
    pool.Wait(3, false);
    return batchEnded.load();
  });
  release.Open();
  ASSERT_TRUE(Ready(waiter));
  EXPECT_TRUE(waiter.get());  // Wait returned only after the running batch ended
  pool.StopThreads();
  EXPECT_FALSE(droppedRan);
}

TEST_F(BackgroundWorkerTest, ClearPendingReleasesWaitOnIdleWorkflow) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(1);
  Gate blockerRunning, release;
  std::atomic<bool> queuedRan{false};
  pool.AddJob(1, [&] {
    blockerRunning.Open();
    release.WaitOpen();
  });
  ASSERT_TRUE(blockerRunning.WaitOpen());
  // The only thread is busy: workflow 2 stays idle with a pending job.
  pool.AddJob(2, [&] { queuedRan = true; });
  auto waiter = std::async(std::launch::async, [&] { pool.Wait(2, false); });
  // The waiter may not be blocked yet; either way it must return before the thread is free.
  pool.ClearPending(2);
  // EXPECT, not ASSERT: the test must go on to open the release gate, or the first job would hold
  // the only thread until the gate times out.
  EXPECT_TRUE(Ready(waiter));
  release.Open();
  pool.Wait(1, false);
  EXPECT_FALSE(queuedRan);
}

TEST_F(BackgroundWorkerTest, WaitOnUnknownWorkflowReturnsAtOnce) {
  // The time limit turns a Wait that hangs into a test failure.
  EXPECT_TRUE(testing_wait::FinishesWithin(testing_wait::kPatience, [] {
    os::BackgroundWorker pool(L"P");
    pool.Wait(42, false);  // not started
    pool.StartThreads(1);
    pool.Wait(42, true);
  })) << "Wait on a workflow that has no job does not return";
}

TEST_F(BackgroundWorkerTest, JobsAreIgnoredWhileNotStarted) {
  os::BackgroundWorker pool(L"P");
  std::atomic<int> ran{0};
  EXPECT_FALSE(pool.Started());
  // If this job were kept, it would run after the start and the final count would be 2 instead of
  // 1.
  pool.AddJob(1, [&] { ++ran; });

  pool.StartThreads(2);
  EXPECT_TRUE(pool.Started());
  pool.StartThreads(5);  // already started: the thread count stays
  pool.AddJob(1, [&] { ++ran; });
  pool.Wait(1, false);
  pool.StopThreads();
  EXPECT_FALSE(pool.Started());
  pool.AddJob(1, [&] { ++ran; });

  EXPECT_EQ(1, ran.load());
  EXPECT_EQ(2u, Count(L"BgWorker: P: Thread 00: Started") +
                    Count(L"BgWorker: P: Thread 01: Started"));
  // Threads are numbered from 00, so a record for 02 would show that the second StartThreads call
  // had added threads.
  EXPECT_EQ(0u, Count(L"Thread 02"));
}

TEST_F(BackgroundWorkerTest, ThreadsLogStartAndEnd) {
  {
    os::BackgroundWorker pool(L"P");
    pool.StartThreads(1);
  }
  const auto records = Records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(L"BgWorker: P: Thread 00: Started", records[0]);
  EXPECT_EQ(L"BgWorker: P: Thread 00: Ended", records[1]);
}

// Without the privilege the threads log the failure and work on at normal priority.
TEST_F(BackgroundWorkerTest, RealtimeThreadsSwitchOrLogTheFailure) {
  os::BackgroundWorker pool(L"RT");
  pool.StartRealtimeThreads(2, os::DispatchFifo, -10);
  std::atomic<int> policy{-1};
  std::atomic<int> ran{0};
  // An argument of 0 asks for the policy of the calling thread, so the call has to be made inside
  // a job.
  pool.AddJob(1, [&] { policy = sched_getscheduler(0); ++ran; });
  pool.AddJob(1, [&] { ++ran; });
  pool.Wait(1, false);
  pool.StopThreads();
  EXPECT_EQ(2, ran.load());
  if (policy.load() != SCHED_FIFO) {
    EXPECT_EQ(2u, Count(L"Can not set realtime priority"));
  }
  EXPECT_EQ(1u, Count(L"BgWorker: RT: Thread 01: Started"));
}

TEST_F(BackgroundWorkerTest, ThrowingJobIsLoggedAndThePoolGoesOn) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(2);
  std::atomic<int> after{0};
  pool.AddJob(9, [] { throw std::runtime_error("boom"); });
  pool.AddJob(9, [&] { ++after; });
  pool.AddJob(9, [] { throw std::runtime_error("caf\xC3\xA9 \xFF"); });  // not UTF-8
  // An int has no what() text, so the log is expected to say "unknown exception".
  pool.AddJob(9, [] { throw 5; });
  pool.AddJob(9, [&] { ++after; });
  pool.Wait(9, false);
  pool.AddJob(10, [&] { ++after; });
  pool.Wait(10, false);
  EXPECT_EQ(3, after.load());
  EXPECT_EQ(1u, Count(L"BgWorker: P: Workflow 9: Job exception: boom"));
  EXPECT_EQ(1u, Count(L"BgWorker: P: Workflow 9: Job exception: unknown exception"));
  // The bytes 0xC3, 0xA9 and 0xFF are expected as three wide characters of the same values,
  // although the first two alone would be valid UTF-8.
  EXPECT_EQ(1u, Count(L"BgWorker: P: Workflow 9: Job exception: caf\xC3\xA9 \xFF"));
}

// A thread that is running a batch when the stop comes goes on with what is runnable.
TEST_F(BackgroundWorkerTest, StopLetsARunningThreadDrainReadyWorkflows) {
  os::BackgroundWorker pool(L"P");
  pool.StartThreads(1);
  Gate running, release;
  std::atomic<bool> queuedRan{false};
  pool.AddJob(1, [&] {
    running.Open();
    release.WaitOpen();
  });
  ASSERT_TRUE(running.WaitOpen());
  pool.AddJob(2, [&] { queuedRan = true; });
  // The stop gets its own thread, so that the test can open the gate even while StopThreads waits
  // for the running job. Which of the two comes first is not fixed; job 2 has to run in both
  // cases.
  std::thread stopper([&] { pool.StopThreads(); });
  release.Open();
  stopper.join();
  EXPECT_TRUE(queuedRan);
}

TEST_F(BackgroundWorkerTest, StatisticsRecordOncePerMinuteWithSortedErrorCounts) {
  // The pool's clock is moved by hand: 600, 660 and 720 seconds fall in minutes 10, 11 and 12.
  std::atomic<int64_t> wallSeconds{600};
  os::BackgroundWorker pool(L"S", [&] { return wallSeconds.load(); });
  pool.StartThreads(1);
  // Waiting after each job keeps two jobs from sharing a batch, which makes the step counts below
  // predictable.
  auto runBatch = [&](std::function<void()> job) {
    pool.AddJob(1, std::move(job));
    pool.Wait(1, false);
  };
  runBatch([] {});  // the first minute seen: no record yet
  pool.AddError(L"E2");
  pool.AddError(L"E1");
  pool.AddError(L"E2");
  runBatch([] { throw std::runtime_error("boom"); });
  EXPECT_EQ(0u, Count(L"STATISTICS:"));

  wallSeconds += 60;
  runBatch([] {});
  runBatch([] {});  // same minute: no second record
  std::vector<std::wstring> stats;
  for (const auto& r : Records()) {
    // The batch that crosses into the new minute is counted too: two in minute 10 and this one
    // make steps=3. Calling rfind with position 0 tests for a prefix.
    if (r.rfind(L"STATISTICS: BgWorker: S (mks): steps=3 ", 0) == 0) stats.push_back(r);
  }
  ASSERT_EQ(1u, stats.size());
  EXPECT_NE(std::wstring::npos,
            stats[0].find(L"\r\nError: E1=1\r\nError: E2=2\r\nError: Job exception: boom=1"))
      << stats[0];
  EXPECT_EQ(1u, Count(L"STATISTICS:"));

  wallSeconds += 60;
  runBatch([] {});
  // Read before StopThreads, whose thread-end record would otherwise be the last one. The second
  // batch of minute 11 and the one just run make steps=2.
  const auto last = Records().back();
  EXPECT_EQ(0u, last.rfind(L"STATISTICS: BgWorker: S (mks): steps=2 ", 0)) << last;
  EXPECT_EQ(std::wstring::npos, last.find(L"Error:")) << "counts start again from zero";
  pool.StopThreads();
}

}  // namespace
