// Debug log: records per second from 1, 4 and 8 threads into the segmented log files,
// against plain write(2) of the same formatted lines to one file, and what a record call
// costs its caller.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/percentile.h"
#include "base/utfconv.h"
#include "diag/c_debug_log.h"

namespace {

// The total is split evenly over the threads: 400000 records for one thread, 100000 each for 4,
// 50000 each for 8. All three divide it exactly, so each run handles the same number of records.
constexpr int kRecordsPerRun = 400000;

using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmar_bench_XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, so it needs a mutable buffer, and
    // path is set only once the folder exists.
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::wstring Text(int thread, int i) {
  return L"worker " + std::to_wstring(thread) + L" finished job " + std::to_wstring(i) +
         L" of the schedule block cache";
}

IDebugLog::CreateParameters Parameters(const TempDir& dir) {
  IDebugLog::CreateParameters p;
  p.logFolder = std::wstring(dir.path.begin(), dir.path.end());
  p.logName = L"bench";
  p.entriesPerMinute = 0;
  p.totalBytesLimit = 0;
  p.daysToKeep = 0;
  return p;
}

// Runs body(0) to body(threads - 1) at once and returns the wall seconds, thread creation and
// joins included. Each thread gets its own copy of body, but what a lambda captured by reference
// stays shared; joining before the return keeps those references valid.
template <typename Body>
double RunThreads(int threads, Body body) {
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(body, t);
  for (auto& w : workers) w.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The log from the first call to the last record in the file, against write(2) per line.
void BM_LogThroughput(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int each = kRecordsPerRun / threads;
  double logSeconds = 0, writeSeconds = 0;
  for (auto _ : state) {
    TempDir dir;
    std::vector<std::string> lines;  // formatted like the log's own records
    {
      // Lives only in this inner block, so the log is destroyed before the anchor's writes are
      // timed and before its folder is removed.
      CDebugLog log(Parameters(dir));
      double s = RunThreads(threads, [&](int t) {
        for (int i = 0; i < each; ++i) log.LogRecord(Text(t, i));
      });
      auto flushStart = Clock::now();
      log.Flush();
      s += std::chrono::duration<double>(Clock::now() - flushStart).count();
      logSeconds += s;
      // Only the log's seconds become the benchmark's time; the anchor's show up just in the
      // counters.
      state.SetIterationTime(s);
    }
    TempDir anchorDir;
    // Built before the anchor's clock starts, so that side times the writes alone, while the log's
    // time also covers making each text.
    std::vector<std::vector<std::string>> perThread(threads);
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < each; ++i) {
        perThread[t].push_back("2024/06/21 14:07:13.045 @ 00001A2B @ " + text::UTF16_UTF8(Text(t, i)) + "\r\n");
      }
    }
    // The threads share this descriptor; O_APPEND puts each write at the current end, so lines
    // don't overwrite each other.
    int fd = ::open((anchorDir.path + "/anchor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    writeSeconds += RunThreads(threads, [&](int t) {
      for (const auto& line : perThread[t]) {
        if (::write(fd, line.data(), line.size()) < 0) break;
      }
    });
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{each} * threads);
  state.counters["write2_records_per_s"] = static_cast<double>(state.iterations()) * each * threads / writeSeconds;
  // Both sums cover the same records, so 2 s of writes against 1 s of logging gives 2.
  state.counters["ratio_log_vs_write2"] = writeSeconds / logSeconds;  // above 1: the log is faster
}
BENCHMARK(BM_LogThroughput)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// What one LogRecord call costs the calling thread while the writer works.
void BM_LogCallLatency(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int each = kRecordsPerRun / threads;
  std::vector<double> all;
  for (auto _ : state) {
    TempDir dir;
    CDebugLog log(Parameters(dir));
    // Sized up front with one vector per thread, so storing a sample needs neither a lock nor an
    // allocation.
    std::vector<std::vector<double>> ns(threads, std::vector<double>(each));
    double s = RunThreads(threads, [&](int t) {
      for (int i = 0; i < each; ++i) {
        // Made before the clock starts, to keep string building out of the sample.
        std::wstring text = Text(t, i);
        auto start = Clock::now();
        log.LogRecord(text);
        ns[t][i] = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      }
    });
    // Taken before the Flush, so items per second here reflects the calling threads' loops, not
    // the time until the records are written.
    state.SetIterationTime(s);
    log.Flush();
    // Pools the samples of all threads and iterations, 3 x 400000 = 1200000 per run, so the
    // percentiles are over single calls, not per-thread averages.
    for (auto& v : ns) all.insert(all.end(), v.begin(), v.end());
  }
  double sum = 0;
  for (double v : all) sum += v;
  state.counters["mean_ns"] = sum / all.size();
  state.counters["p50_ns"] = testing_stats::Percentile(all, 50);
  state.counters["p99_ns"] = testing_stats::Percentile(all, 99);
  state.counters["max_ns"] = testing_stats::Percentile(all, 100);
  state.SetItemsProcessed(state.iterations() * int64_t{each} * threads);
}
BENCHMARK(BM_LogCallLatency)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
