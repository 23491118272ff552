// The MPEG stream parser beside plain reading, timed alternately in one run: Setup plus the walk
// over every frame of a 600 s 128 kbit/s stereo MP3 made by lame at start, read through the file
// layer from the page cache, against read(2) of the same file in 16 KiB blocks. The counter
// speed_vs_anchor is anchor time / our time, both in thread CPU time (user and system), so that
// a busy machine's scheduling does not weigh on one side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fsapi.h"
#include "media/mpeg/mpeg_stream_parser.h"
#include "media/testing/file_reader.h"

#include "media_bench_ratio.h"

namespace {

using media_bench::ThreadSeconds;

// The 600 s MP3, made once in a folder removed at exit.
struct Mp3File {
  Mp3File() {
    const std::string wav = dir + "/a.wav";
    path = dir + "/a.mp3";
    const std::string make = "sox -n -r 44100 -c 2 -b 16 " + wav +
                             " synth 600 sine 220-3520 sine 330 gain -6 >/dev/null 2>&1 && lame --quiet -b 128 " +
                             wav + " " + path + " && rm " + wav;
    if (std::system(make.c_str()) != 0) throw std::runtime_error("sox/lame failed: " + make);
  }
  media_bench::BenchFolder folder;
  const std::string& dir = folder.dir;
  std::string path;
};

const std::string& Mp3Path() {
  static const Mp3File file;
  return file.path;
}

uint64_t WalkOurs(const std::string& path, uint64_t& frames) {
  std::unique_ptr<fs::IFile> file(fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0));
  unsigned long size = 0;
  if (!file || !file->GetSize(size)) throw std::runtime_error("cannot open " + path);
  media_testing::FileReader reader(file.get());
  media::Mpeg1AudioStreamParser parser(reader, 0, size);
  if (!parser.Setup(media::IndexIfNeeded)) throw std::runtime_error("parser set-up failed");
  uint64_t bytes = 0;
  frames = 0;
  while (auto frame = parser.GetMpegAudioFrame()) bytes += frame->GetDataSize(), ++frames;
  return bytes;
}

uint64_t ReadAnchor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> block(16384);
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) total += uint64_t(n);
  ::close(fd);
  return total;
}

void BM_MpegParserWalk(benchmark::State& state) {
  const std::string& path = Mp3Path();
  ReadAnchor(path);  // into the page cache
  double oursTime = 0, anchorTime = 0;
  uint64_t frames = 0, size = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    benchmark::DoNotOptimize(WalkOurs(path, frames));
    const double t1 = ThreadSeconds();
    benchmark::DoNotOptimize(size = ReadAnchor(path));
    const double t2 = ThreadSeconds();
    const double o = t1 - t0;
    oursTime += o;
    anchorTime += t2 - t1;
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(size));
  state.counters["frames"] = double(frames);
  state.counters["speed_vs_anchor"] = anchorTime / oursTime;
}
BENCHMARK(BM_MpegParserWalk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
