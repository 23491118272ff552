// Mixing, down-mixing, gain and fades against plain -O3 loops and memcpy of the destination
// bytes, at 64 KiB (in cache) and 64 MiB (out of cache); the resampler against direct soxr in
// 1024-frame blocks; colour conversion of a 1080p picture against swscale (the faster of
// SWS_POINT and SWS_FAST_BILINEAR). Counters: ratio_vs_loop, ratio_vs_memcpy, ratio_vs_soxr,
// ratio_vs_swscale (above 1: ours is faster), plus rates. One thread, pinned to its CPU.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <soxr.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "dsp/audio_resampler.h"
#include "dsp/color_space_converter.h"
#include "dsp/sample_convert_copy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs during static initialisation, before the benchmarks, and ties the thread to the CPU it is
// on at that moment. If the call fails the value is false and the benchmarks still run; Compare
// shows the result as the pinned counter.
const bool kPinned = [] {
  cpu_set_t set;
  // The set starts uninitialised, so it must be cleared before one CPU is added.
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}();

// Calls f through std::function, one indirect call per repeat. Both sides of a comparison pay it,
// and each call handles a whole buffer.
double Seconds(const std::function<void()>& f, int repeats) {
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times ours and the anchors in turn on every iteration; reports ours as the iteration time.
void Compare(benchmark::State& state, double dstBytes, const std::function<void()>& ours,
             const std::function<void()>& loop) {
  // dstBytes is a double, so the division keeps fractions: 64 KiB gives 128 repeats, while 64 MiB
  // gives 0.125, which max raises to 1.
  const int repeats = static_cast<int>(std::max(1.0, (64 << 20) / dstBytes / 8));
  // Buffers for the memcpy anchor alone, of the same size as the destination, so that anchor never
  // touches the data of ours or loop.
  std::vector<unsigned char> a(static_cast<size_t>(dstBytes)), b(a.size(), 1);
  double t = 0, tl = 0, tm = 0;
  for (auto _ : state) {
    const double o = Seconds(ours, repeats);
    tl += Seconds(loop, repeats);
    // DoNotOptimize makes the copy count as used; without it the compiler could drop a memcpy
    // whose result nobody reads.
    tm += Seconds([&] { std::memcpy(a.data(), b.data(), a.size()); benchmark::DoNotOptimize(a.data()); }, repeats);
    t += o;
    // Only our time goes to the library. The anchors' times are kept in tl and tm for the ratios.
    state.SetIterationTime(o);
  }
  const double bytes = static_cast<double>(state.iterations()) * repeats * dstBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Both totals cover the same number of calls, so the counts cancel: 3 s for the loop against 1 s
  // for ours reads 3.
  state.counters["ratio_vs_loop"] = tl / t;
  state.counters["ratio_vs_memcpy"] = tm / t;
  state.counters["pinned"] = kPinned;
}

template <class T>
std::vector<T> Noise(size_t n) {
  std::vector<T> v(n);
  uint32_t x = 1;
  for (T& s : v) {
    x = x * 1664525u + 1013904223u;
    // Reading x as signed and scaling by 2^-32 gives floats from -0.5 up to just under 0.5.
    // Integer types take the bits from 16 upward: a short gets the top 16 and may be negative, an
    // unsigned char keeps bits 16 to 23.
    if constexpr (std::is_floating_point_v<T>) s = static_cast<T>(static_cast<int32_t>(x) * 0x1p-32);
    else s = static_cast<T>(x >> 16);
  }
  return v;
}

// ---- Mixing: float += short, stereo; the ByMask form with mask 1 (mono into channel 0).

void BM_MixFloatShort(benchmark::State& state) {
  // n counts samples and frames counts stereo pairs: 64 KiB is 16384 floats, or 8192 frames.
  const size_t n = state.range(0) / sizeof(float), frames = n / 2;
  auto dst = Noise<float>(n);
  const auto src = Noise<short>(n);
  const double gD = 1.0, gS = 0.707;
  Compare(state, n * sizeof(float),
          [&] { dsp::ConvertAddInterleavedChannels(dst.data(), src.data(), frames, 2, gD, gS); benchmark::ClobberMemory(); },
          [&] {
            float* d = dst.data();
            const short* s = src.data();
            // The gains are double, so the sum is formed in double and rounded once on storing.
            // 0x1p-15 brings the short to the float scale: a sample of 16384 adds 0.5 * 0.707 =
            // 0.3535. dst is never reset, so its contents depend on the earlier calls.
            for (size_t i = 0; i < n; ++i) d[i] = static_cast<float>(d[i] * gD + s[i] * gS * 0x1p-15);
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_MixFloatShort)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

void BM_MixByMaskMono(benchmark::State& state) {
  const size_t n = state.range(0) / sizeof(float), frames = n / 2;
  auto dst = Noise<float>(n);
  // A mono source, one short per stereo frame, hence frames samples and not n.
  const auto src = Noise<short>(frames);
  Compare(state, n * sizeof(float),
          [&] { dsp::ConvertAddInterleavedChannelsByMask(dst.data(), src.data(), frames, 2, 1u, 1.0, 0.707); benchmark::ClobberMemory(); },
          [&] {
            float* d = dst.data();
            const short* s = src.data();
            // Steps over every second float, so channel 1 keeps its value. The byte count given to
            // Compare still covers both channels.
            for (size_t f = 0; f < frames; ++f) d[2 * f] = static_cast<float>(d[2 * f] * 1.0 + s[f] * 0.707 * 0x1p-15);
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_MixByMaskMono)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

// ---- Down-mix: stereo short to mono float (destination bytes as the size).

void BM_DownMixStereoShort(benchmark::State& state) {
  // The output is mono, so a frame is one float, while the source needs two shorts per frame.
  const size_t frames = state.range(0) / sizeof(float);
  std::vector<float> dst(frames);
  const auto src = Noise<short>(2 * frames);
  Compare(state, frames * sizeof(float),
          [&] { dsp::MixConvertSamples(dst.data(), src.data(), frames, 2); benchmark::ClobberMemory(); },
          [&] {
            // Joins the scale 2^-15 with the halving for the average, 2^-16 in all. Two samples of
            // -32768 sum to -65536 and give exactly -1.0, so the mix cannot pass full scale.
            const float factor = 0x1p-15f / 2;
            for (size_t f = 0; f < frames; ++f)
              dst[f] = (static_cast<float>(src[2 * f]) + static_cast<float>(src[2 * f + 1])) * factor;
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_DownMixStereoShort)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

// ---- Gain and fades in place.

void BM_GainFloat(benchmark::State& state) {
  const size_t n = state.range(0) / sizeof(float);
  auto data = Noise<float>(n);
  Compare(state, n * sizeof(float),
          [&] { dsp::ApplyGain(data.data(), n / 2, 2, 0.999); benchmark::ClobberMemory(); },
          [&] {
            const float g = 0.999f;
            for (size_t i = 0; i < n; ++i) data[i] *= g;
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_GainFloat)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

void BM_GainShort(benchmark::State& state) {
  const size_t n = state.range(0) / sizeof(short);
  auto data = Noise<short>(n);
  Compare(state, n * sizeof(short),
          [&] { dsp::ApplyGain(data.data(), n / 2, 2, 1.001); benchmark::ClobberMemory(); },
          [&] {
            const float g = 1.001f;
            for (size_t i = 0; i < n; ++i) {
              // The gain is above 1, so loud samples can leave the short range: 32767 * 1.001 is
              // about 32799.8 and is held at 32767. The cast cuts toward zero, so 100 becomes
              // 100.1 and then 100 again.
              const float v = data[i] * g;
              data[i] = static_cast<short>(v > 32767.f ? 32767.f : v < -32768.f ? -32768.f : v);
            }
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_GainShort)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

void BM_LinFadeFloatStereo(benchmark::State& state) {
  const size_t n = state.range(0) / sizeof(float), frames = n / 2;
  auto data = Noise<float>(n);
  Compare(state, n * sizeof(float),
          [&] { dsp::ApplyLinGainFade(data.data(), frames, 2, 1.0, 0.999); benchmark::ClobberMemory(); },
          [&] {
            double g = 1.0;
            // The gain falls by an equal step per frame and the last frame is one step short of
            // 0.999. It must be double: at 64 MiB there are 8388608 frames and the step is about
            // -1.2e-10, too small to change a float near 1.
            const double step = (0.999 - 1.0) / frames;
            for (size_t f = 0; f < frames; ++f, g += step) {
              // Both channels of a frame get the same gain; g moves on only once per frame.
              data[2 * f] *= static_cast<float>(g);
              data[2 * f + 1] *= static_cast<float>(g);
            }
            benchmark::ClobberMemory();
          });
}
BENCHMARK(BM_LinFadeFloatStereo)->Arg(64 << 10)->Arg(64 << 20)->UseManualTime();

// ---- Resampler: 48 kHz to 44.1 kHz stereo float, 1024-frame blocks in and out.

void BM_ResamplerVsSoxr(benchmark::State& state) {
  constexpr size_t kBlock = 1024, kBlocks = 470;  // about 10 s of audio
  const auto input = Noise<float>(2 * kBlock * kBlocks);
  // out holds one stereo block. direct has room for four, well above the roughly 941 frames that
  // 1024 input frames yield at this ratio.
  std::vector<float> out(2 * kBlock), direct(2 * 4 * kBlock);
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = Seconds([&] {
      // Creation and setup are timed along with the blocks, as soxr_create and soxr_delete are on
      // the other side.
      auto r = dsp::CreateAudioResamplerSoX();
      r->SetPcmInFormat(48000, 2, 32, true);
      r->SetPcmOutFormat(44100, 2, 32, true);
      r->Start(0, false, 2.0);
      for (size_t b = 0; b < kBlocks; ++b) {
        r->Put(&input[2 * kBlock * b], kBlock);
        // A block of input makes only about 941 frames, so a full output block is not ready after
        // every Put; the remainder waits for later. Taking at most one block per Put keeps up,
        // since less comes out than goes in.
        if (r->GetAvailableOutputSamples() >= kBlock) {
          // The samples are copied out before DropSamples gives them up.
          std::memcpy(out.data(), r->GetPtrToOutSamples(kBlock), out.size() * sizeof(float));
          r->DropSamples(kBlock);
        }
      }
      benchmark::DoNotOptimize(out.data());
    }, 1);
    theirs += Seconds([&] {
      soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
      // One thread for soxr, to match the single-threaded comparison.
      soxr_runtime_spec_t rt = soxr_runtime_spec(1);
      soxr_t s = soxr_create(48000, 44100, 2, nullptr, &io, &q, &rt);
      for (size_t b = 0; b < kBlocks; ++b) {
        size_t used = 0, made = 0;
        // soxr_process takes frames per channel, not floats, hence kBlock for a buffer of 2 *
        // kBlock values.
        soxr_process(s, &input[2 * kBlock * b], kBlock, &used, direct.data(), 4 * kBlock, &made);
      }
      soxr_delete(s);
      benchmark::DoNotOptimize(direct.data());
    }, 1);
    ours += o;
    state.SetIterationTime(o);
  }
  // Seconds of input audio handled in all, 481280 frames or about 10.03 s per iteration. If one
  // iteration takes 0.02 s, realtime_x is about 501.
  const double audio = static_cast<double>(state.iterations()) * kBlock * kBlocks / 48000.0;
  state.counters["realtime_x"] = audio / ours;
  state.counters["soxr_realtime_x"] = audio / theirs;
  state.counters["ratio_vs_soxr"] = theirs / ours;
}
BENCHMARK(BM_ResamplerVsSoxr)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Colour: one 1080p picture per call.

enum class Direction { BgrToYuyv, RgbToUyvy, YuyvToRgb, UyvyToRgb };

void BM_ColourVsSwscale(benchmark::State& state) {
  constexpr int kW = 1920, kH = 1080;
  // range(0) carries the enumerator as an integer and also indexes formats below, so the order of
  // Direction and that of formats must change together.
  const auto dir = static_cast<Direction>(state.range(0));
  // 0.299 and 0.114 are the BT.601 luma weights of red and blue. Being static, the converter is
  // built once and its setup is not timed.
  static const image::ColorSpaceConverter bt601(0.299, 0.114, false);
  const bool toYuv = dir == Direction::BgrToYuyv || dir == Direction::RgbToUyvy;
  const auto rgb = Noise<unsigned char>(kW * kH * 3);
  const auto yuv = Noise<unsigned char>(kW * kH * 2);
  // Sized for the larger output, 3 bytes per pixel or 6220800 bytes; the YUV directions fill only
  // the first 4147200.
  std::vector<unsigned char> out(kW * kH * 3);
  const AVPixelFormat formats[] = {AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUYV422, AV_PIX_FMT_UYVY422};
  AVPixelFormat from = toYuv ? formats[static_cast<int>(dir)] : formats[static_cast<int>(dir)];
  AVPixelFormat to = toYuv ? (dir == Direction::BgrToYuyv ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_UYVY422) : AV_PIX_FMT_RGB24;
  const unsigned char* in = toYuv ? rgb.data() : yuv.data();
  // Bytes per row with no padding, which matches how rgb, yuv and out are laid out.
  const int inStride = toYuv ? kW * 3 : kW * 2, outStride = toYuv ? kW * 2 : kW * 3;
  // Source and destination have the same size, so swscale only converts the format. Both contexts
  // are made before the timing.
  SwsContext* point = sws_getContext(kW, kH, from, kW, kH, to, SWS_POINT, nullptr, nullptr, nullptr);
  SwsContext* fast = sws_getContext(kW, kH, from, kW, kH, to, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  auto sws = [&](SwsContext* c) {
    // Copies c, because the parameter is gone by the time the returned lambda runs; the references
    // reach variables of the enclosing function, which outlive it.
    return [&, c] {
      // These formats are packed, so only plane 0 is used and the other pointers and strides stay
      // empty.
      const uint8_t* src[4] = {in, nullptr, nullptr, nullptr};
      uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
      const int ss[4] = {inStride, 0, 0, 0}, ds[4] = {outStride, 0, 0, 0};
      sws_scale(c, src, ss, 0, kH, dst, ds);
      benchmark::ClobberMemory();
    };
  };
  auto ours = [&] {
    switch (dir) {
      case Direction::BgrToYuyv: bt601.BGR2YUYV(out.data(), in, kW * kH, 3); break;
      case Direction::RgbToUyvy: bt601.RGB2UYVY(out.data(), in, kW * kH, 3); break;
      case Direction::YuyvToRgb: bt601.YUYV2RGB(out.data(), in, kW * kH, 3); break;
      case Direction::UyvyToRgb: bt601.UYVY2RGB(out.data(), in, kW * kH, 3); break;
    }
    benchmark::ClobberMemory();
  };
  double t = 0, tp = 0, tf = 0;
  for (auto _ : state) {
    // Four pictures per timing. The same 4 stands in the two calls below and in the pixel count,
    // so change them together.
    const double o = Seconds(ours, 4);
    tp += Seconds(sws(point), 4);
    tf += Seconds(sws(fast), 4);
    t += o;
    state.SetIterationTime(o);
  }
  sws_freeContext(point);
  sws_freeContext(fast);
  const double pixels = static_cast<double>(state.iterations()) * 4 * kW * kH;
  state.counters["Mpix_per_s"] = pixels / t / 1e6;
  // Picks the faster swscale mode by its total over the whole run, not per iteration, and uses the
  // same choice for the ratio.
  state.counters["swscale_Mpix_per_s"] = pixels / std::min(tp, tf) / 1e6;
  state.counters["ratio_vs_swscale"] = std::min(tp, tf) / t;
}
// Manual time is required here too, as only our share is passed to SetIterationTime.
BENCHMARK(BM_ColourVsSwscale)
    ->Arg(static_cast<int>(Direction::BgrToYuyv))
    ->Arg(static_cast<int>(Direction::RgbToUyvy))
    ->Arg(static_cast<int>(Direction::YuyvToRgb))
    ->Arg(static_cast<int>(Direction::UyvyToRgb))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
