// The media file base over an in-memory reader beside the reader pulled directly, timed
// alternately in one run: 4096-frame 16-bit stereo blocks copied out of memory (as a WAVE
// reader reads them), one and two streams, 20 s each. Both sides read the same blocks the same
// way; the file adds only its channels, chains and merge. Wall time (steady clock) of each side
// over 400 passes, the two taking turns at going first so that neither always meets the caches
// the other left. The counter speed_vs_anchor is the median over the passes of anchor time / our
// time: a pass is well under a millisecond, so one preemption would swing a ratio of sums.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/testing/percentile.h"
#include "media/file/media_file.h"
#include "media/testing/memory_file.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kBlock = 4096;
constexpr int64_t kFrames = 44100 * 20;

const std::vector<short>& Samples() {
  static const std::vector<short> pcm(size_t(kFrames) * 2, 1000);
  return pcm;
}

// Copies the next block of each stream out of memory.
struct BlockReader {
  std::shared_ptr<const media::AudioFormat> format =
      std::make_shared<const media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr);
  std::vector<int64_t> next;

  explicit BlockReader(size_t streams) : next(streams, 0) {}
  media::AudioBufferPtr Read(size_t stream) {
    int64_t& at = next[stream];
    if (at >= kFrames) return {};
    const int64_t n = std::min(kBlock, kFrames - at);
    auto b = media::AudioBuffer::Allocate(format, media::SampleCounter(n));
    std::memcpy(b->GetMemoryPtr(), &Samples()[size_t(at) * 2], size_t(n) * 4);
    b->SetAudioPositionCounter(media::SampleCounter(at));
    at += n;
    return b;
  }
};

class BenchFile : public media::MediaFile {
 public:
  BenchFile(size_t streams)
      : MediaFile(new media_testing::MemoryFile(std::vector<unsigned char>(64)), L"bench", 64),
        _reader(streams) {
    _OpenMediaFile();
  }

 protected:
  bool _SetupStreams() override {
    for (size_t i = 0; i < _reader.next.size(); ++i) _AddAudioStream(_reader.format->Clone());
    return true;
  }
  void _SetupMetadata() override {}
  void _FinalSetupAtOpenFile() override {}
  bool _SetupAudioStreamingStart(uint64_t) override { return true; }
  bool _SetupVideoStreamingStart(uint64_t) override { return true; }
  media::AudioBufferPtr _TryReadFileAudioData(uint64_t i) override {
    return _fileRead ? _reader.Read(i) : media::AudioBufferPtr();  // one block per stream and pass
  }
  media::VideoBufferPtr _TryReadFileVideoData(uint64_t) override { return {}; }
  bool _IsStreamAtEnd(uint64_t i) override { return _reader.next[i] >= kFrames; }
  bool _SetMediaPositionInternal(double) override { return true; }

 private:
  BlockReader _reader;
};

// Opened and set up outside the timing: the comparison is of the pulling.
std::unique_ptr<BenchFile> OpenFile(size_t streams) {
  auto file = std::make_unique<BenchFile>(streams);
  for (size_t i = 0; i < streams; ++i)
    file->SetupAudioStreaming(
        i, std::make_shared<const media::AudioFormat>(media::AudioCodecPCM16Fixed, 44100, 2, nullptr),
        i == 0 ? L"a" : L"b");
  return file;
}

size_t PullFile(BenchFile& file) {
  size_t units = 0;
  while (!file.GetMediaData().IsEmpty()) ++units;
  return units;
}

size_t PullReader(size_t streams) {
  BlockReader reader(streams);
  size_t units = 0;
  for (bool any = true; any;) {
    any = false;
    for (size_t i = 0; i < streams; ++i)
      if (reader.Read(i)) any = true, ++units;
  }
  return units;
}

void BM_MediaFile(benchmark::State& state) {
  const size_t streams = size_t(state.range(0));
  std::vector<double> ratios;
  size_t a = 0, b = 0;
  // One untimed pass of each: the samples, the block pools and the heap are warm before timing.
  Samples();
  PullFile(*OpenFile(streams));
  PullReader(streams);
  bool oursFirst = true;
  for (auto _ : state) {
    auto file = OpenFile(streams);
    double o = 0, r = 0;
    auto ours = [&] {
      const auto t0 = Clock::now();
      a = PullFile(*file);
      o = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    auto anchor = [&] {
      const auto t0 = Clock::now();
      b = PullReader(streams);
      r = std::chrono::duration<double>(Clock::now() - t0).count();
    };
    if (oursFirst) ours(), anchor();
    else anchor(), ours();
    oursFirst = !oursFirst;
    ratios.push_back(r / o);
    state.SetIterationTime(o);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * streams * kFrames * 4));
  state.counters["speed_vs_anchor"] = testing_stats::Percentile(ratios, 50);
  state.counters["units_ours"] = double(a);
  state.counters["units_anchor"] = double(b);
}

BENCHMARK(BM_MediaFile)->Arg(1)->Arg(2)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
