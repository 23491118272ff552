// Side-by-side timing for the media benchmarks: best of interleaved rounds of our operation and
// its anchor in the same process, so one run shows the ratio on a busy machine.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace media_bench {

// CPU time of this thread: waiting for a core on a busy machine does not count.
inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A folder of the benchmark's own for the files it makes, removed with the object.
struct BenchFolder {
  BenchFolder() : dir((std::filesystem::temp_directory_path() / "velmar_bench_XXXXXX").string()) {
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  }
  ~BenchFolder() { std::filesystem::remove_all(dir); }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  std::string dir;
};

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
