// The brain's event queue and its key-store proxy against a hand-written loop (std::deque,
// mutex, condition variable, one consumer thread):
// - events per second from 1, 2, 4 and 8 producers to a trivial listener ("ratio" = queue rate /
//   loop rate, higher is better);
// - the round trip of a proxy GetSize from another thread against a std::packaged_task through
//   the loop ("median_ratio" = proxy median / loop median, lower is better; p99 of both in µs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/percentile.h"
#include "base/testing/recording_debug_log.h"
#include "core/base_brain.h"
#include "core/event_queue.h"
#include "diag/environment.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_stats::Percentile;
constexpr int kEventsPerProducer = 20000;

// The benchmark keeps its log in memory: nothing goes to /var/log.
[[maybe_unused]] const bool g_memoryLog = [] {
  // The initializer of this otherwise unused constant installs the factory during static
  // initialization, before any benchmark body creates a brain.
  Environment::SetDebugLogFactory([] { return std::make_shared<testing_log::RecordingDebugLog>(); });
  return true;
}();

// The anchor: one consumer over a deque under a mutex.
class HandLoop {
 public:
  explicit HandLoop(std::function<void(const std::shared_ptr<Sync::Event>&)> consume)
      : _consume(std::move(consume)), _thread([this] { _Run(); }) {}
  // Items still queued are consumed before the join returns, because _Run leaves only when the
  // deque is empty.
  ~HandLoop() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      // Set under the mutex so the change cannot fall between the consumer's test of the condition
      // and its sleep, where the notification would be lost.
      _stop = true;
    }
    _cv.notify_one();
    _thread.join();
  }
  void Push(std::shared_ptr<Sync::Event> e) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _items.push_back(std::move(e));
    }
    _cv.notify_one();
  }

 private:
  void _Run() {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
      _cv.wait(lock, [this] { return _stop || !_items.empty(); });
      // The wait has ended with nothing queued, so _stop must be set.
      if (_items.empty()) return;
      auto e = std::move(_items.front());
      _items.pop_front();
      // The callback runs unlocked, so producers can keep pushing while an event is consumed.
      lock.unlock();
      _consume(e);
      lock.lock();
    }
  }
  std::function<void(const std::shared_ptr<Sync::Event>&)> _consume;
  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<std::shared_ptr<Sync::Event>> _items;
  bool _stop = false;
  // Declared last so that the mutex, condition variable, deque and flag exist before the new
  // thread enters _Run.
  std::thread _thread;
};

class Counter : public Sync::IEventListener {
 public:
  // Relaxed order is enough: Produce waits for the number alone and reads no other data through
  // it.
  void OnEvent(const std::shared_ptr<Sync::Event>&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<int64_t> count{0};
};

// Times a batch from before the producer threads are created until the last event is consumed, not
// merely pushed. push is called from several threads at once.
template <class PushFn>
double Produce(int producers, PushFn push, const std::atomic<int64_t>& consumed) {
  // The counters are not reset between iterations, so the target is relative: with 2 producers the
  // second batch starts at 40000 and waits for 80000.
  const int64_t target = consumed.load() + int64_t{producers} * kEventsPerProducer;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  // One event is shared by all pushes, which keeps its allocation out of the per-event cost; both
  // sides pay for the reference counting.
  auto event = std::make_shared<Sync::Event>(1);
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEventsPerProducer; ++i) push(event);
    });
  }
  for (auto& t : threads) t.join();
  while (consumed.load() < target) std::this_thread::yield();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_EventsPerSecond(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Counter queueCounter;
  // Declared after the counter, so the queue is destroyed first and its listener outlives it.
  std::unique_ptr<Sync::IEventQueue> queue(Sync::EventQueueFactory::CreateEventQueue());
  queue->AddListener(&queueCounter);
  queue->Start();
  std::atomic<int64_t> loopCount{0};
  HandLoop loop([&](const std::shared_ptr<Sync::Event>&) { loopCount.fetch_add(1, std::memory_order_relaxed); });
  double queueSeconds = 0, loopSeconds = 0;
  for (auto _ : state) {
    // Queue and loop take turns within each iteration, so a slow spell of the machine tends to
    // affect both sums.
    queueSeconds += Produce(producers, [&](const auto& e) { queue->OnEvent(e); }, queueCounter.count);
    loopSeconds += Produce(producers, [&](const auto& e) { loop.Push(e); }, loopCount);
  }
  queue->Stop(true);
  const double events = static_cast<double>(state.iterations()) * producers * kEventsPerProducer;
  state.counters["queue_events_per_s"] = events / queueSeconds;
  state.counters["loop_events_per_s"] = events / loopSeconds;
  // Both sides handle the same number of events, so the rate ratio is the inverse ratio of times:
  // 2 s for the loop and 1 s for the queue give 2.
  state.counters["ratio"] = loopSeconds / queueSeconds;
}
// Real time is needed because the work happens in other threads, which the benchmark thread's CPU
// time would miss.
BENCHMARK(BM_EventsPerSecond)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProxyRoundTrip(benchmark::State& state) {
  char pattern[] = "/tmp/velmar_core_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  Core::BaseBrainInfo info;
  // Widening byte by byte is correct here because the path is pure ASCII.
  info.storageRootPath = std::wstring(pattern, pattern + std::strlen(pattern));
  auto brain = std::make_unique<Core::BaseBrain>(info);
  if (!brain->Init()) {
    state.SkipWithError("brain Init failed");
    return;
  }
  brain->Start();
  auto proxy = brain->GetStorageProxy();
  auto store = Storage::CreateKeyStorage();  // the anchor's own store: no thread check
  // The cast is unchecked, so this loop may be given DoVoidFuncEvent objects only.
  HandLoop loop([](const std::shared_ptr<Sync::Event>& e) {
    static_cast<Sync::DoVoidFuncEvent&>(*e).func();
  });
  std::vector<double> proxyUs, loopUs;
  for (auto _ : state) {
    std::thread client([&] {
      for (int i = 0; i < 1000; ++i) {
        auto t0 = Clock::now();
        benchmark::DoNotOptimize(proxy->GetSize());
        auto t1 = Clock::now();
        // A packaged_task can be moved but not copied, so the lambda below refers to it. Waiting
        // on the future makes this a blocking round trip like the proxy call, and building the
        // task, future and event is part of its time.
        std::packaged_task<uint64_t()> task([&] { return store->GetSize(); });
        auto result = task.get_future();
        loop.Push(std::make_shared<Sync::DoVoidFuncEvent>([&task] { task(); }));
        benchmark::DoNotOptimize(result.get());
        auto t2 = Clock::now();
        // Samples are stored after t2, so growth of the vectors falls outside both intervals.
        proxyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        loopUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      }
    });
    client.join();
  }
  // The folder is removed only after the brain has been stopped, deinitialized and destroyed,
  // since its storage root lies there.
  brain->Stop();
  brain->Deinit();
  brain.reset();
  std::filesystem::remove_all(pattern);
  state.counters["proxy_median_us"] = Percentile(proxyUs, 50);
  state.counters["loop_median_us"] = Percentile(loopUs, 50);
  state.counters["proxy_p99_us"] = Percentile(proxyUs, 99);
  state.counters["loop_p99_us"] = Percentile(loopUs, 99);
  state.counters["median_ratio"] = Percentile(proxyUs, 50) / Percentile(loopUs, 50);
}
// Five iterations of 1000 calls give 5000 samples per side, which leaves about 50 above the p99.
BENCHMARK(BM_ProxyRoundTrip)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
