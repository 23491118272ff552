// The worker pool against a plain mutex + condition-variable queue with the same number of
// threads: jobs per second and the mean time from post to start, for 1, 10 and 1000
// workflows. The plain queue keeps no order per workflow, so it is the ceiling.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "os/background_worker.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreads = 10;
constexpr int kJobsPerBurst = 10000;

// Every thread takes from one deque under one mutex, so jobs start in post order but may overlap;
// the first argument of Post is ignored.
class PlainQueue {
 public:
  explicit PlainQueue(int threads) {
    for (int i = 0; i < threads; ++i) _threads.emplace_back([this] { _Run(); });
  }
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Set under the mutex, so a worker cannot test the wait condition, miss the change and then
      // sleep through the notify.
      _stop = true;
    }
    _cv.notify_all();
    for (auto& t : _threads) t.join();
  }
  void Post(uint64_t, std::function<void()>&& job) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _jobs.push_back(std::move(job));
    }
    _cv.notify_one();
  }

 private:
  void _Run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _cv.wait(lock, [this] { return _stop || !_jobs.empty(); });
      // Empty after the wait can only mean _stop is set. Because the queue is tested and not the
      // flag, jobs still queued at shutdown are run before the threads exit and the join returns.
      if (_jobs.empty()) return;
      auto job = std::move(_jobs.front());
      _jobs.pop_front();
      // The job runs unlocked, otherwise only one thread at a time could work. It was moved out
      // and popped first, so no other thread can take it.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<std::function<void()>> _jobs;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

class Pool {
 public:
  explicit Pool(int threads) : _pool(L"Bench") { _pool.StartThreads(threads); }
  void Post(uint64_t flow, std::function<void()>&& job) { _pool.AddJob(flow, std::move(job)); }

 private:
  os::BackgroundWorker _pool;
};

struct BurstResult {
  double seconds = 0;
  double meanLatencyUs = 0;
};

// Posts one burst of jobs spread round-robin over the workflows and waits for the last one.
template <typename Queue>
BurstResult RunBurst(Queue& queue, int flows) {
  // The jobs hold references to these locals, so RunBurst must not return before the last job has
  // set done.
  std::atomic<int> remaining{kJobsPerBurst};
  std::atomic<int64_t> latencyNs{0};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  const auto start = Clock::now();
  for (int i = 0; i < kJobsPerBurst; ++i) {
    const auto posted = Clock::now();
    // posted is captured by value because each job needs its own post time and the variable ends
    // with the loop pass.
    queue.Post(static_cast<uint64_t>(i % flows), [&, posted] {
      latencyNs.fetch_add((Clock::now() - posted).count(), std::memory_order_relaxed);
      // fetch_sub returns the value before the subtraction, so exactly one job sees 1. Its default
      // ordering also makes the relaxed latency sums of the earlier jobs visible to that last one.
      if (remaining.fetch_sub(1) == 1) {
        std::lock_guard<std::mutex> lock(m);
        done = true;
        // Notifying while m is held keeps the waiter from returning and destroying cv during this
        // call.
        cv.notify_one();
      }
    });
  }
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done; });
  BurstResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The sum is taken as nanoseconds: 500,000,000 over 10,000 jobs is 50,000 ns each, so 50 us.
  r.meanLatencyUs = static_cast<double>(latencyNs.load()) / kJobsPerBurst / 1000.0;
  return r;
}

void BM_WorkerVsPlainQueue(benchmark::State& state) {
  const int flows = static_cast<int>(state.range(0));
  // Both sets of threads start once, outside the bursts, and live through all iterations.
  Pool pool(kThreads);
  PlainQueue plain(kThreads);
  double poolSeconds = 0, plainSeconds = 0, poolLatency = 0, plainLatency = 0;
  int64_t bursts = 0;
  for (auto _ : state) {
    const BurstResult p = RunBurst(pool, flows);
    const BurstResult q = RunBurst(plain, flows);
    // Only the pool's burst counts as benchmark time; the plain queue's time goes into the
    // counters alone.
    state.SetIterationTime(p.seconds);
    poolSeconds += p.seconds;
    plainSeconds += q.seconds;
    poolLatency += p.meanLatencyUs;
    plainLatency += q.meanLatencyUs;
    ++bursts;
  }
  const double jobs = static_cast<double>(bursts) * kJobsPerBurst;
  state.SetItemsProcessed(static_cast<int64_t>(jobs));
  state.counters["pool_jobs_per_s"] = jobs / poolSeconds;
  state.counters["plain_jobs_per_s"] = jobs / plainSeconds;
  state.counters["ratio"] = plainSeconds / poolSeconds;  // above 1: the pool is faster
  state.counters["pool_post_to_start_us"] = poolLatency / static_cast<double>(bursts);
  state.counters["plain_post_to_start_us"] = plainLatency / static_cast<double>(bursts);
}
BENCHMARK(BM_WorkerVsPlainQueue)->Arg(1)->Arg(10)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
