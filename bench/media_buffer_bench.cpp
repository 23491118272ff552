// Audio buffer transfers and allocation beside the plain work they stand for, on one 20 ms
// block at 48 kHz stereo: put short->float and get float->short beside dsp::CopyConvertSamples
// into a plain block, float->float beside memcpy, and Allocate(format, 960 frames) + release
// beside os::aligned_malloc + aligned_free of the same bytes. "x_anchor" is how many times
// longer ours takes (best of interleaved rounds, so a busy machine slows both sides alike).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "base/aligned_memory.h"
#include "dsp/sample_convert_copy.h"
#include "media/buffer/audio_buffer.h"

#include "media_bench_ratio.h"

namespace {

constexpr unsigned kChannels = 2;
constexpr int64_t kFrames = 960;  // 20 ms at 48 kHz
constexpr size_t kSamples = kFrames * kChannels;

struct Blocks {
  std::vector<short> pcm16 = std::vector<short>(kSamples);
  std::vector<float> pcm32f = std::vector<float>(kSamples);
  std::vector<float> plainFloat = std::vector<float>(kSamples);
  std::vector<short> plainShort = std::vector<short>(kSamples);
  std::shared_ptr<const media::AudioFormat> floatFormat =
      std::make_shared<media::AudioFormat>(media::AudioCodecPCM32Float, 48000, kChannels, nullptr);
  media::AudioBufferPtr buffer = media::AudioBuffer::Allocate(floatFormat, media::SampleCounter(kFrames));
  Blocks() {
    for (size_t i = 0; i < kSamples; ++i) {
      pcm16[i] = static_cast<short>(i * 37);
      pcm32f[i] = static_cast<float>(i % 200) / 256.0f;
    }
  }
};

Blocks& Data() {
  static Blocks blocks;
  return blocks;
}

using media_bench::NsPerCall;
using media_bench::Ratio;

void PutShortToFloat() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(d.buffer->PutAudioSamplesToBufferInterleaved(
      d.pcm16.data(), media::SampleCounter(0), media::SampleCounter(kFrames)));
}
void ConvertShortToFloat() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(dsp::CopyConvertSamples(d.plainFloat.data(), 32, true, d.pcm16.data(),
                                                   16, false, kFrames, kChannels));
}
void GetFloatToShort() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(d.buffer->GetAudioSamplesFromBufferInterleaved(
      d.plainShort.data(), media::SampleCounter(0), media::SampleCounter(kFrames)));
}
void ConvertFloatToShort() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(dsp::CopyConvertSamples(d.plainShort.data(), 16, false,
                                                   d.plainFloat.data(), 32, true, kFrames,
                                                   kChannels));
}
void PutFloatToFloat() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(d.buffer->PutAudioSamplesToBufferInterleaved(
      d.pcm32f.data(), media::SampleCounter(0), media::SampleCounter(kFrames)));
}
// The size is read at run time so this is the C library's memcpy, as inside the library call,
// not a copy the compiler unrolls for a known size.
volatile size_t g_copyBytes = kSamples * sizeof(float);
void Memcpy() {
  Blocks& d = Data();
  std::memcpy(d.plainFloat.data(), d.pcm32f.data(), g_copyBytes);
  benchmark::DoNotOptimize(d.plainFloat.data());
}
// What the library call alone costs for float->float, to tell the buffer's share from its own.
void ConvertFloatToFloat() {
  Blocks& d = Data();
  benchmark::DoNotOptimize(dsp::CopyConvertSamples(d.plainFloat.data(), 32, true,
                                                   d.pcm32f.data(), 32, true, kFrames,
                                                   kChannels));
}
void AllocateAndRelease() {
  auto block = media::AudioBuffer::Allocate(Data().floatFormat, media::SampleCounter(kFrames));
  benchmark::DoNotOptimize(block.get());
}
// The same four allocations, a counter under a mutex and a std::function deleter, without the
// rest of a buffer: what the design itself costs in this process (other threads run, so every
// shared_ptr count is atomic).
struct StandInMemory {
  void* block = os::aligned_malloc(kSamples * sizeof(float) + 96, 64);
  ~StandInMemory() { os::aligned_free(block); }
};
struct StandInBuffer {
  std::shared_ptr<StandInMemory> memory;
};
std::mutex g_standInMutex;
int64_t g_standInCount = 0;
void StandInAllocateAndRelease() {
  auto* object = new StandInBuffer;
  {
    std::lock_guard<std::mutex> lock(g_standInMutex);
    ++g_standInCount;
  }
  std::shared_ptr<StandInBuffer> handle(object, std::function<void(StandInBuffer*)>([](StandInBuffer* p) {
    {
      std::lock_guard<std::mutex> lock(g_standInMutex);
      --g_standInCount;
    }
    delete p;
  }));
  handle->memory = std::make_shared<StandInMemory>();
  benchmark::DoNotOptimize(handle->memory->block);
}
void AlignedMallocAndFree() {
  void* p = os::aligned_malloc(kSamples * sizeof(float), 32);
  benchmark::DoNotOptimize(p);
  os::aligned_free(p);
}

void Run(benchmark::State& state, void (*ours)(), void (*anchor)(), int64_t bytes) {
  for (auto _ : state) ours();
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ns_per_call"] = NsPerCall(ours);
  state.counters["x_anchor"] = Ratio(ours, anchor);
}

void BM_PutShortToFloat(benchmark::State& s) { Run(s, PutShortToFloat, ConvertShortToFloat, kSamples * 2); }
void BM_GetFloatToShort(benchmark::State& s) { Run(s, GetFloatToShort, ConvertFloatToShort, kSamples * 4); }
void BM_PutFloatToFloat(benchmark::State& s) { Run(s, PutFloatToFloat, Memcpy, kSamples * 4); }
void BM_LibraryFloatToFloat(benchmark::State& s) { Run(s, ConvertFloatToFloat, Memcpy, kSamples * 4); }
void BM_AllocateRelease(benchmark::State& s) { Run(s, AllocateAndRelease, AlignedMallocAndFree, kSamples * 4); }
void BM_StandInAllocateRelease(benchmark::State& s) {
  Run(s, StandInAllocateAndRelease, AlignedMallocAndFree, kSamples * 4);
}
void BM_AnchorConvertShortToFloat(benchmark::State& s) { for (auto _ : s) ConvertShortToFloat(); }
void BM_AnchorMemcpy(benchmark::State& s) { for (auto _ : s) Memcpy(); }
void BM_AnchorAlignedMalloc(benchmark::State& s) { for (auto _ : s) AlignedMallocAndFree(); }

BENCHMARK(BM_AnchorConvertShortToFloat);
BENCHMARK(BM_PutShortToFloat);
BENCHMARK(BM_GetFloatToShort);
BENCHMARK(BM_AnchorMemcpy);
BENCHMARK(BM_LibraryFloatToFloat);
BENCHMARK(BM_PutFloatToFloat);
BENCHMARK(BM_AnchorAlignedMalloc);
BENCHMARK(BM_AllocateRelease);
BENCHMARK(BM_StandInAllocateRelease);

}  // namespace
