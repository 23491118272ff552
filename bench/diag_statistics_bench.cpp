// Recording one step in a DurStatistic and one value in a ValStatistic beside the anchor, a
// bare count/min/max/sum accumulator over the same input. "x_anchor" is our time per item
// divided by the anchor's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "diag/statistics.h"

namespace {

constexpr size_t kItems = 4096;

// Step boundaries 1..200 us apart on a nanosecond clock.
const std::vector<int64_t>& Ticks() {
  // Built once on the first call and shared by all three benchmarks; the fixed seed gives each run
  // the same steps.
  static const std::vector<int64_t> ticks = [] {
    std::mt19937_64 random(7);
    // One more boundary than items, so that ticks[i + 1] still exists for the last item, i = 4095.
    std::vector<int64_t> out(kItems + 1);
    int64_t t = 1'000'000'000;
    // The remainder is 0..198999, so a gap is 1000..199999 ns and the ticks strictly rise; no step
    // is zero or negative.
    for (auto& tick : out) tick = t += 1000 + static_cast<int64_t>(random() % 199'000);
    return out;
  }();
  return ticks;
}

struct Anchor {
  // A min of -1 means that no value has been added yet, which works because the durations here are
  // positive.
  int64_t count = 0, min = -1, max = 0, total = 0;
  void Add(int64_t d) {
    ++count;
    total += d;
    if (d > max) max = d;
    // With min at -1, a first d of 5000 fails d < min but passes min < 0, so min becomes 5000.
    if (d < min || min < 0) min = d;
  }
};

double AnchorSecondsPerItem() {
  // Measured on the first call only; later calls return the stored figure, so the benchmarks share
  // one divisor.
  static const double seconds = [] {
    const auto& ticks = Ticks();
    Anchor anchor;
    constexpr int kRounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < kItems; ++i) anchor.Add(ticks[i + 1] - ticks[i]);
      benchmark::DoNotOptimize(anchor);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return elapsed / (kRounds * static_cast<double>(kItems));
  }();
  return seconds;
}

void Report(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto items = static_cast<int64_t>(state.iterations() * kItems);
  state.SetItemsProcessed(items);
  // At 6 ns per item against 2 ns for the anchor the counter reads 3. The guard avoids dividing by
  // zero items.
  if (items > 0) state.counters["x_anchor"] = seconds / static_cast<double>(items) / AnchorSecondsPerItem();
}

void BM_DurStatistic_AddStep(benchmark::State& state) {
  const auto& ticks = Ticks();
  DurStatistic stat(L"STATISTICS: Bench (mks)");
  stat.Init(1, 1e6 / 1e9);
  // Takes the one-time anchor measurement before the clock starts; Report then finds it stored.
  AnchorSecondsPerItem();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < kItems; ++i) stat.AddStep(ticks[i], ticks[i + 1]);
    benchmark::DoNotOptimize(stat);
  }
  Report(state, start);
}

void BM_ValStatistic_AddVal(benchmark::State& state) {
  const auto& ticks = Ticks();
  ValStatistic<unsigned long> stat(L"STATISTICS: Bench", 1.0, 0);
  AnchorSecondsPerItem();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Clear runs inside the timed region, so its cost is spread over the 4096 values of the pass.
    stat.Clear();
    for (size_t i = 0; i < kItems; ++i) stat.AddVal(static_cast<unsigned long>(ticks[i + 1] - ticks[i]));
    benchmark::DoNotOptimize(stat);
  }
  Report(state, start);
}

void BM_Anchor_Accumulator(benchmark::State& state) {
  const auto& ticks = Ticks();
  Anchor anchor;
  AnchorSecondsPerItem();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t i = 0; i < kItems; ++i) anchor.Add(ticks[i + 1] - ticks[i]);
    benchmark::DoNotOptimize(anchor);
  }
  Report(state, start);
}

BENCHMARK(BM_DurStatistic_AddStep);
BENCHMARK(BM_ValStatistic_AddVal);
BENCHMARK(BM_Anchor_Accumulator);

}  // namespace
