// The timer service beside a plain std::priority_queue + condition-variable timer loop under
// the same load. "x_anchor" is our figure divided by the anchor's: time per start+cancel
// pair, or mean firing lateness.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "base/clocks.h"
#include "base/simple_timer.h"

namespace {

constexpr uint64_t kMs = 1'000'000;

// The anchor: a heap of (due, sequence) entries served by one thread. Cancelling only
// bumps the timer's generation; stale entries are skipped when they reach the top and
// swept out when they outnumber the live ones.
class AnchorTimerLoop {
 public:
  explicit AnchorTimerLoop(size_t timers) : _slots(timers), _thread([this] { _Run(); }) {}
  ~AnchorTimerLoop() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _wake.notify_one();
    _thread.join();
  }

  void SetCallback(size_t id, std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(_mutex);
    _slots[id].callback = std::move(callback);
  }

  void Start(size_t id, unsigned ms) {
    const uint64_t due = hrt::GetClock() + ms * kMs;
    std::lock_guard<std::mutex> lock(_mutex);
    Slot& slot = _slots[id];
    if (slot.armed) ++_stale;
    slot.armed = true;
    _heap.push({due, ++_sequence, id, ++slot.generation});
    if (_heap.top().sequence == _sequence) _wake.notify_one();
    if (_stale > _heap.size() / 2 + 64) _Sweep();
  }

  void Cancel(size_t id) {
    std::lock_guard<std::mutex> lock(_mutex);
    Slot& slot = _slots[id];
    if (!slot.armed) return;
    slot.armed = false;
    ++slot.generation;
    ++_stale;
  }

 private:
  struct Entry {
    uint64_t due, sequence;
    size_t id;
    uint64_t generation;
    bool operator>(const Entry& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };
  struct Slot {
    uint64_t generation = 0;
    bool armed = false;
    std::function<void()> callback;
  };
  using Heap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;

  bool _IsStale(const Entry& e) const {
    return !_slots[e.id].armed || _slots[e.id].generation != e.generation;
  }

  void _Sweep() {
    std::vector<Entry> live;
    live.reserve(_heap.size() - _stale);
    while (!_heap.empty()) {
      if (!_IsStale(_heap.top())) live.push_back(_heap.top());
      _heap.pop();
    }
    _heap = Heap(std::greater<Entry>(), std::move(live));
    _stale = 0;
  }

  void _Run() {
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop) {
      if (_heap.empty()) {
        _wake.wait(lock);
        continue;
      }
      const Entry top = _heap.top();
      if (_IsStale(top)) {
        _heap.pop();
        --_stale;
        continue;
      }
      const uint64_t now = hrt::GetClock();
      if (top.due > now) {
        _wake.wait_for(lock, std::chrono::nanoseconds(top.due - now));
        continue;
      }
      _heap.pop();
      _slots[top.id].armed = false;
      auto callback = _slots[top.id].callback;
      lock.unlock();
      if (callback) callback();
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  Heap _heap;
  std::vector<Slot> _slots;
  uint64_t _sequence = 0;
  size_t _stale = 0;
  bool _stop = false;
  std::thread _thread;
};

// Far-future delays (100 to 200 s) so that the background timers never fire and a new
// due time lands anywhere among them.
std::vector<unsigned> FarDelays(size_t n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<unsigned> dist(100'000, 200'000);
  std::vector<unsigned> delays(n);
  for (auto& d : delays) d = dist(rng);
  return delays;
}

constexpr size_t kBackground = 10'000;

struct OurLoad {
  cmn::SimpleTimerManager manager;
  std::vector<std::unique_ptr<cmn::SimpleTimerCb>> timers;
  explicit OurLoad(size_t n) {
    const auto delays = FarDelays(n);
    for (size_t i = 0; i < n; ++i) {
      timers.push_back(std::make_unique<cmn::SimpleTimerCb>(manager));
      timers.back()->StartTimer(delays[i]);
    }
  }
  ~OurLoad() { timers.clear(); }  // before the manager
};

struct AnchorLoad {
  AnchorTimerLoop loop;
  explicit AnchorLoad(size_t n) : loop(n + 1) {
    const auto delays = FarDelays(n);
    for (size_t i = 0; i < n; ++i) loop.Start(i + 1, delays[i]);  // slot 0 is the probe
  }
};

// Seconds per start+cancel pair of the anchor with kBackground pending timers.
double AnchorStartCancelSeconds() {
  static const double seconds = [] {
    AnchorLoad load(kBackground);
    const auto delays = FarDelays(4096);
    constexpr int kRounds = 200'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      load.loop.Start(0, delays[i & 4095]);
      load.loop.Cancel(0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
  }();
  return seconds;
}

void BM_StartCancel_SimpleTimer(benchmark::State& state) {
  OurLoad load(kBackground);
  cmn::SimpleTimerCb probe(load.manager);
  const auto delays = FarDelays(4096);
  size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    probe.StartTimer(delays[i++ & 4095]);
    probe.CancelTimer();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.iterations() > 0)
    state.counters["x_anchor"] = seconds / static_cast<double>(state.iterations()) / AnchorStartCancelSeconds();
}

void BM_StartCancel_Anchor(benchmark::State& state) {
  AnchorLoad load(kBackground);
  const auto delays = FarDelays(4096);
  size_t i = 0;
  for (auto _ : state) {
    load.loop.Start(0, delays[i++ & 4095]);
    load.loop.Cancel(0);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

constexpr unsigned kProbeDelayMs = 25;

// Waits for one firing of a probe started now with kProbeDelayMs; returns its lateness.
template <typename StartFn>
uint64_t ProbeLateness(std::atomic<uint64_t>& firedAt, StartFn start) {
  firedAt = 0;
  const uint64_t due = hrt::GetClock() + kProbeDelayMs * kMs;
  start();
  while (firedAt.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return firedAt > due ? firedAt - due : 0;
}

// Mean lateness in microseconds of the anchor with the same load.
double AnchorLatenessUs(size_t pending, int64_t samples) {
  AnchorLoad load(pending);
  std::atomic<uint64_t> firedAt{0};
  load.loop.SetCallback(0, [&] { firedAt = hrt::GetClock(); });
  uint64_t total = 0;
  for (int64_t i = 0; i < samples; ++i)
    total += ProbeLateness(firedAt, [&] { load.loop.Start(0, kProbeDelayMs); });
  return samples > 0 ? static_cast<double>(total) / samples / 1000.0 : 0;
}

// Arg: the timers pending besides the probe (far in the future).
void BM_Lateness(benchmark::State& state) {
  const size_t pending = static_cast<size_t>(state.range(0)) - 1;
  double ours = 0;
  {
    OurLoad load(pending);
    std::atomic<uint64_t> firedAt{0};
    cmn::SimpleTimerCb probe(load.manager);
    probe.SetCallback([&] { firedAt = hrt::GetClock(); });
    uint64_t total = 0;
    for (auto _ : state) total += ProbeLateness(firedAt, [&] { probe.StartTimer(kProbeDelayMs); });
    ours = static_cast<double>(total) / static_cast<double>(state.iterations()) / 1000.0;
  }
  const double anchor = AnchorLatenessUs(pending, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["lateness_us"] = ours;
  state.counters["anchor_lateness_us"] = anchor;
  state.counters["x_anchor"] = anchor > 0 ? ours / anchor : 0;
}

BENCHMARK(BM_StartCancel_SimpleTimer);
BENCHMARK(BM_StartCancel_Anchor);
BENCHMARK(BM_Lateness)->Arg(1)->Arg(1000)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
