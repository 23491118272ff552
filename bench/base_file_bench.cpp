// Sequential read of a large file through fs::IFile beside plain read(2) with the same block
// size, page cache warm. "ratio_vs_read" is read(2) time / IFile time: 1 means no overhead.
// The file is 1 GiB when the temporary folder has room for it, else 256 MiB (see file_MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fsapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// A large file in the temporary folder, made once and removed at exit.
class BigFile {
 public:
  BigFile() {
    const std::string folder = std::filesystem::temp_directory_path().string();
    struct statvfs vfs;
    // f_bavail counts blocks of f_frsize bytes. The large size needs more than 4 GiB free, and a
    // failed statvfs falls back to 256 MiB.
    const bool roomy = statvfs(folder.c_str(), &vfs) == 0 &&
                       static_cast<double>(vfs.f_bavail) * vfs.f_frsize > 4.0 * (1ull << 30);
    size = roomy ? (1ull << 30) : (256ull << 20);
    path = folder + "/velmar_file_bench_XXXXXX";
    // mkstemp overwrites the six X characters in place, so from here path holds the real name that
    // the readers and the destructor use.
    const int fd = mkstemp(path.data());
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    ok = fd >= 0;
    // Both sizes are whole multiples of the 1 MiB chunk, so 1024 or 256 writes end exactly at
    // size. A short write counts as failure and stops the loop.
    for (unsigned long done = 0; ok && done < size; done += chunk.size())
      ok = write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    if (fd >= 0) close(fd);
  }
  ~BigFile() { std::remove(path.c_str()); }

  std::string path;
  unsigned long size = 0;
  bool ok = false;
};

// The file is written on the first call, so a run that filters this benchmark out creates nothing,
// and the three block sizes share one file.
const BigFile& File() {
  static BigFile file;
  return file;
}

double ReadThroughIFile(const std::string& path, std::vector<char>& block, unsigned long& total) {
  const auto start = Clock::now();
  std::unique_ptr<fs::IFile> file(fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0));
  unsigned got = 0;
  total = 0;
  // A null file, a failed Read and the end of the file all end the loop, so an error shows up only
  // as a total below the file size.
  while (file && file->Read(block.data(), static_cast<unsigned>(block.size()), got) && got > 0) {
    total += got;
    benchmark::DoNotOptimize(block.data());
  }
  // Destroying the file object before the clock is read puts its cost in the timing, as close(fd)
  // is in ReadThroughPosix.
  file.reset();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ReadThroughPosix(const std::string& path, std::vector<char>& block, unsigned long& total) {
  const auto start = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t got = 0;
  total = 0;
  while (fd >= 0 && (got = read(fd, block.data(), block.size())) > 0) {
    total += static_cast<unsigned long>(got);
    benchmark::DoNotOptimize(block.data());
  }
  if (fd >= 0) close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_SequentialReadIFileVsRead(benchmark::State& state) {
  const BigFile& big = File();
  if (!big.ok) {
    state.SkipWithError("cannot make the test file");
    return;
  }
  std::vector<char> block(static_cast<size_t>(state.range(0)));
  unsigned long total = 0;
  ReadThroughPosix(big.path, block, total);  // warms the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = ReadThroughIFile(big.path, block, total);
    // This check must come before the next call, which overwrites total with its own count.
    if (total != big.size) {
      state.SkipWithError("short read through IFile");
      return;
    }
    theirs += ReadThroughPosix(big.path, block, total);
    ours += o;
    state.SetIterationTime(o);
  }
  const double bytes = static_cast<double>(state.iterations()) * big.size;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["file_MiB"] = static_cast<double>(big.size >> 20);
  state.counters["read2_MBps"] = bytes / theirs / 1e6;
  // Both sums cover the same bytes, so 2 s for read(2) against 2.5 s for IFile gives 0.8.
  state.counters["ratio_vs_read"] = theirs / ours;
}
// With manual time the reported time is what SetIterationTime received: the IFile pass alone,
// without the read(2) pass in the same iteration.
BENCHMARK(BM_SequentialReadIFileVsRead)
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
