// The WAVE reader beside plain reading, timed alternately in one run: a 100 MB 16-bit stereo
// WAVE file written at start, from the page cache, opened with OpenMediaFile and pulled through
// GetMediaData in 16-bit stereo (4096-frame and 16384-frame buffers), against read(2) of the
// same file in 64 KiB blocks. The counter speed_vs_anchor is anchor time / our time, both in
// thread CPU time (user and system), so that a busy machine's scheduling weighs on neither side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/file/media_file_factory.h"
#include "media/file/riff_wave_header.h"

#include "media_bench_ratio.h"

namespace {

constexpr unsigned kDataBytes = 100u * 1000 * 1000;

using media_bench::ThreadSeconds;

// The 100 MB file, written once in a folder removed at exit.
struct WaveFile {
  WaveFile() {
    path = dir + "/a.wav";
    std::ofstream out(path, std::ios::binary);
    const RIFF::SimpleWaveFileHeaderPcm header(kDataBytes + 44, 2, 44100, 2, 1);
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 31);
    for (unsigned left = kDataBytes; left > 0;) {
      const unsigned n = std::min<unsigned>(left, unsigned(block.size()));
      out.write(block.data(), n);
      left -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  media_bench::BenchFolder folder;
  const std::string& dir = folder.dir;
  std::string path;
};

const std::string& WavePath() {
  static const WaveFile file;
  return file.path;
}

uint64_t PullOurs(const std::string& path, int64_t frames) {
  auto file = media::OpenMediaFile(std::wstring(path.begin(), path.end()));
  auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
  if (!file || !file->SetupAudioStreaming(0, pcm, L"a")) throw std::runtime_error("cannot stream " + path);
  file->SuggestAudioBufferSampleSize(media::SampleCounter(frames), media::MediaStreamID(L"a"));
  uint64_t bytes = 0;
  for (media::MediaBuffer u = file->GetMediaData(); !u.IsEmpty(); u = file->GetMediaData())
    bytes += u.audio->GetDataSize();
  return bytes;
}

uint64_t ReadAnchor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<char> block(65536);
  uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;) total += uint64_t(n);
  ::close(fd);
  return total;
}

void BM_WaveFilePull(benchmark::State& state) {
  const std::string& path = WavePath();
  ReadAnchor(path);  // into the page cache
  double oursTime = 0, anchorTime = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    benchmark::DoNotOptimize(bytes = PullOurs(path, state.range(0)));
    const double t1 = ThreadSeconds();
    benchmark::DoNotOptimize(ReadAnchor(path));
    const double t2 = ThreadSeconds();
    oursTime += t1 - t0;
    anchorTime += t2 - t1;
    state.SetIterationTime(t1 - t0);
  }
  if (bytes != kDataBytes) state.SkipWithError("not every byte came out");
  state.SetBytesProcessed(state.iterations() * int64_t(bytes));
  state.counters["speed_vs_anchor"] = anchorTime / oursTime;
}
BENCHMARK(BM_WaveFilePull)->Arg(4096)->Arg(16384)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
