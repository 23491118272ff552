// Audio and video position operations beside the plain 64-bit work they stand for: `==` and `<`
// across rates and `==` between audio and video beside an int64 compare, `+` across rates and
// GetMillisecs beside an int64 multiply-divide. "x_int64" is how many times longer ours takes
// (best of interleaved rounds, so a busy machine slows both sides alike).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "media/format/audio_position.h"
#include "media/format/video_position.h"

namespace {

// Elements in one pass; NsPerOp divides by it, so each pass handed to NsPerOp has to walk exactly
// this many.
constexpr size_t kCount = 1024;
constexpr unsigned kRates[] = {44100, 48000, 32000, 96000};

// The arrays run in parallel: index i of each one is derived from the same random n, so an
// operation and its int64 anchor work on matching data.
struct Inputs {
  std::vector<media::AudioPosition> a, b;
  std::vector<media::VideoPosition> v;
  std::vector<int64_t> x, y;
};

const Inputs& Data() {
  // Built on the first call and shared afterwards. Run calls `ours` in the benchmark loop before
  // it measures its counters, so the construction never falls inside NsPerOp there.
  static const Inputs inputs = [] {
    Inputs in;
    // The fixed seed gives the same values on each run, which keeps results comparable.
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kCount; ++i) {
      // n lies in [-2^39, 2^39), about ±5.5e11, so the `* 1000` in IntMulDiv stays near 5.5e14 and
      // cannot overflow int64_t.
      const int64_t n = static_cast<int64_t>(random() % (1ull << 40)) - (1ll << 39);
      in.a.emplace_back(n, kRates[i % 4]);
      // The rate index is one ahead of the one used for `a`, so a pair never shares a rate: i = 3
      // pairs 96000 with 44100.
      in.b.emplace_back(n / 2, kRates[(i + 1) % 4]);
      in.v.emplace_back(n / 1920, ratio::NaturalRatio32(1001, 30000));
      in.x.push_back(n);
      in.y.push_back(n / 2);
    }
    return in;
  }();
  return inputs;
}

// Nanoseconds per element of one pass, repeated for at least 20 ms.
double NsPerOp(const std::function<int64_t()>& pass) {
  using Clock = std::chrono::steady_clock;
  // Adding up the results and handing the sum to DoNotOptimize keeps the compiler from dropping
  // the passes as unused work.
  int64_t sink = 0;
  size_t passes = 0;
  const auto start = Clock::now();
  double seconds = 0;
  do {
    sink += pass();
    ++passes;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.02);
  benchmark::DoNotOptimize(sink);
  return seconds * 1e9 / static_cast<double>(passes * kCount);
}

double Ratio(const std::function<int64_t()>& ours, const std::function<int64_t()>& anchor) {
  // Each side keeps its own minimum over five rounds, possibly from different rounds. With 6 ns
  // against 2 ns the result is 3. One call takes at least 5 * 2 * 20 ms = 200 ms.
  double bestOurs = 1e30, bestAnchor = 1e30;
  for (int round = 0; round < 5; ++round) {
    bestOurs = std::min(bestOurs, NsPerOp(ours));
    bestAnchor = std::min(bestAnchor, NsPerOp(anchor));
  }
  return bestOurs / bestAnchor;
}

int64_t IntCompare() {
  const Inputs& d = Data();
  int64_t n = 0;
  for (size_t i = 0; i < kCount; ++i) n += d.x[i] < d.y[i];
  return n;
}

int64_t IntMulDiv() {
  const Inputs& d = Data();
  int64_t n = 0;
  // The unsigned rate converts to int64_t, so negative counts divide as signed: -44100 at 44100
  // gives -1000.
  for (size_t i = 0; i < kCount; ++i) n += d.x[i] * 1000 / kRates[i % 4];
  return n;
}

template <class Op>
std::function<int64_t()> Pass(Op op) {
  // The closure holds its own copy of `op`. The std::function call happens once per pass for ours
  // and anchor alike, so its cost is spread over kCount elements.
  return [op] {
    const Inputs& d = Data();
    int64_t n = 0;
    for (size_t i = 0; i < kCount; ++i) n += op(d, i);
    return n;
  };
}

const auto kEqual = Pass([](const Inputs& d, size_t i) -> int64_t { return d.a[i] == d.b[i]; });
const auto kLess = Pass([](const Inputs& d, size_t i) -> int64_t { return d.a[i] < d.b[i]; });
const auto kPlus = Pass([](const Inputs& d, size_t i) -> int64_t { return (d.a[i] + d.b[i]).GetCount(); });
const auto kMillis = Pass([](const Inputs& d, size_t i) -> int64_t { return d.a[i].GetMillisecs(); });
const auto kAudioVideo = Pass([](const Inputs& d, size_t i) -> int64_t { return d.a[i] == d.v[i]; });

void Run(benchmark::State& state, const std::function<int64_t()>& ours,
         const std::function<int64_t()>& anchor) {
  for (auto _ : state) benchmark::DoNotOptimize(ours());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
  // Both counters are measured after the state loop has ended, outside the time the framework
  // reports.
  state.counters["ns_per_op"] = NsPerOp(ours);
  state.counters["x_int64"] = Ratio(ours, anchor);
}

void BM_IntCompare(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IntCompare());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
void BM_IntMulDiv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IntMulDiv());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
void BM_EqualAcrossRates(benchmark::State& state) { Run(state, kEqual, IntCompare); }
void BM_LessAcrossRates(benchmark::State& state) { Run(state, kLess, IntCompare); }
void BM_AudioVideoEqual(benchmark::State& state) { Run(state, kAudioVideo, IntCompare); }
void BM_PlusAcrossRates(benchmark::State& state) { Run(state, kPlus, IntMulDiv); }
void BM_GetMillisecs(benchmark::State& state) { Run(state, kMillis, IntMulDiv); }

BENCHMARK(BM_IntCompare);
BENCHMARK(BM_IntMulDiv);
BENCHMARK(BM_EqualAcrossRates);
BENCHMARK(BM_LessAcrossRates);
BENCHMARK(BM_AudioVideoEqual);
BENCHMARK(BM_PlusAcrossRates);
BENCHMARK(BM_GetMillisecs);

}  // namespace
