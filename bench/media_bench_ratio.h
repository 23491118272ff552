// Side-by-side timing for the media benchmarks: best of interleaved rounds of our operation and
// its anchor in the same process, so one run shows the ratio on a busy machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace media_bench {

inline double NsPerCall(const std::function<void()>& call) {
  using Clock = std::chrono::steady_clock;
  size_t calls = 0;
  const auto start = Clock::now();
  double seconds = 0;
  do {
    for (int i = 0; i < 16; ++i) call();
    calls += 16;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.02);
  return seconds * 1e9 / static_cast<double>(calls);
}

// How many times longer ours takes than the anchor.
inline double Ratio(const std::function<void()>& ours, const std::function<void()>& anchor) {
  double bestOurs = 1e30, bestAnchor = 1e30;
  for (int round = 0; round < 5; ++round) {
    bestOurs = std::min(bestOurs, NsPerCall(ours));
    bestAnchor = std::min(bestAnchor, NsPerCall(anchor));
  }
  return bestOurs / bestAnchor;
}

}  // namespace media_bench
