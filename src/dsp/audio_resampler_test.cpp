#include "dsp/audio_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/testing/finishes_within.h"

// A failed allocation must come back as false, not abort the sanitizer build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace dsp {

class AudioResamplerSoXTestPeer {
 public:
  static const MemoryBuffer& Queue(const AudioResamplerSoX& r) { return r._queue; }
  static unsigned InSampleSize(const AudioResamplerSoX& r) { return r._inSampleSize; }
  static unsigned InType(const AudioResamplerSoX& r) { return r._inType; }
  static double InRate(const AudioResamplerSoX& r) { return r._inRate; }
  static unsigned InChannels(const AudioResamplerSoX& r) { return r._inChannels; }
  static unsigned OutChannels(const AudioResamplerSoX& r) { return r._outChannels; }
  static bool Started(const AudioResamplerSoX& r) { return r._soxr != nullptr; }
};

namespace {

using Peer = AudioResamplerSoXTestPeer;

struct Format {
  unsigned bits;
  bool isFloat;
  soxr_datatype_t type;
};

std::vector<unsigned char> Noise(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(bytes);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// Noise at half of full scale: random bytes would clip, or make NaN and infinities.
std::vector<unsigned char> Signal(const Format& f, size_t samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<unsigned char> v(samples * f.bits / 8);
  for (size_t i = 0; i < samples; ++i) {
    if (!f.isFloat && f.bits == 16) {
      const int16_t x = static_cast<int16_t>(dist(rng) * 65536);
      std::memcpy(&v[2 * i], &x, 2);
    } else if (!f.isFloat) {
      const int32_t x = static_cast<int32_t>(dist(rng) * 4294967296.0);
      std::memcpy(&v[4 * i], &x, 4);
    } else if (f.bits == 32) {
      const float x = static_cast<float>(dist(rng));
      std::memcpy(&v[4 * i], &x, 4);
    } else {
      const double x = dist(rng);
      std::memcpy(&v[8 * i], &x, 8);
    }
  }
  return v;
}

std::shared_ptr<AudioResamplerSoX> Started(unsigned inRate, unsigned outRate, unsigned channels,
                                           unsigned bits, bool isFloat, bool variableRate = false) {
  auto r = std::make_shared<AudioResamplerSoX>();
  EXPECT_TRUE(r->SetPcmInFormat(inRate, channels, bits, isFloat));
  EXPECT_TRUE(r->SetPcmOutFormat(outRate, channels, bits, isFloat));
  EXPECT_TRUE(r->Start(0, variableRate, 2.0));
  return r;
}

TEST(AudioResamplerTest, FormatsAndStart) {
  AudioResamplerSoX r;
  EXPECT_TRUE(r.Put(nullptr, 0));  // nothing to do, even before Start
  const short frame[2] = {1, 2};
  EXPECT_FALSE(r.Put(frame, 1));

  EXPECT_FALSE(r.SetPcmInFormat(48000, 0, 24, false));
  EXPECT_EQ(Peer::InSampleSize(r), 4u);
  EXPECT_EQ(Peer::InType(r), unsigned{SOXR_INT32_I});
  EXPECT_EQ(Peer::InChannels(r), 0u);
  EXPECT_EQ(Peer::InRate(r), 48000.0);
  EXPECT_FALSE(r.SetPcmInFormat(48000, 0, 8, false));
  EXPECT_FALSE(r.SetPcmInFormat(48000, 0, 16, true));
  EXPECT_TRUE(r.SetPcmInFormat(48000, 0, 64, true));
  EXPECT_EQ(Peer::InSampleSize(r), 8u);

  // Both rates 0 (the defaults): soxr would build a resampler that crashes in soxr_process.
  AudioResamplerSoX noRates;
  EXPECT_FALSE(noRates.Start(0, false, 2.0));
  EXPECT_FALSE(Peer::Started(noRates));
  EXPECT_FALSE(noRates.Put(frame, 1));
  noRates.PutZeros(100);
  EXPECT_EQ(noRates.GetAvailableOutputSamples(), 0u);

  ASSERT_TRUE(r.SetPcmOutFormat(44100, 0, 64, true));
  ASSERT_TRUE(r.Start(0, false, 2.0));  // channel counts 0 become 2
  EXPECT_EQ(Peer::InChannels(r), 2u);
  EXPECT_EQ(Peer::OutChannels(r), 2u);
  EXPECT_EQ(r.GetDelay(), 0);

  // A rate set to 0 after a good Start drops the resampler rather than keeping a stale one.
  r.SetPcmInFormat(0, 2, 64, true);
  EXPECT_FALSE(r.Start(0, false, 2.0));
  EXPECT_FALSE(Peer::Started(r));

  AudioResamplerSoX mismatch;
  mismatch.SetPcmInFormat(48000, 1, 16, false);
  mismatch.SetPcmOutFormat(44100, 2, 16, false);
  EXPECT_FALSE(mismatch.Start(0, false, 2.0));
  EXPECT_EQ(mismatch.GetAvailableOutputSamples(), 0u);
}

TEST(AudioResamplerTest, PutReservesExactlyTheEstimate) {
  auto r = Started(48000, 44100, 2, 32, false);
  const auto in = Noise(1024 * 8, 1);
  ASSERT_TRUE(r->Put(in.data(), 1024));
  // E = 941, R = 941 + 58 + 16 = 1015 frames of 8 bytes.
  EXPECT_EQ(Peer::Queue(*r).Capacity(), 8120u);
  const unsigned long waiting = r->GetAvailableOutputSamples();
  EXPECT_GT(waiting, 0u);
  ASSERT_TRUE(r->Put(in.data(), 1024));
  EXPECT_EQ(Peer::Queue(*r).Capacity(), waiting * 8 + 8120u);
}

// soxr reads past a short room in variable-rate mode: 16 bytes per channel stay behind it.
TEST(AudioResamplerTest, VariableRateKeepsSlackBehindTheRoom) {
  auto r = Started(48000, 44100, 2, 32, false, true);
  const auto in = Noise(1024 * 8, 1);
  ASSERT_TRUE(r->Put(in.data(), 1024));
  // E = 941 x 2.0 = 1882, R = 1882 + 117 + 16 = 2015 frames of 8 bytes, then 32 bytes.
  EXPECT_EQ(Peer::Queue(*r).Capacity(), 2015u * 8 + 32);
  while (Peer::Queue(*r).Capacity() - Peer::Queue(*r).DataSize() >= 8 + 32) {
    const unsigned long n = r->GetAvailableOutputSamples();
    ASSERT_TRUE(r->Flush());
    if (r->GetAvailableOutputSamples() == n) break;
  }
  EXPECT_GE(Peer::Queue(*r).Capacity() - Peer::Queue(*r).DataSize(), 32u);  // Flush leaves it too
}

// Everything a direct soxr run gives for the whole signal, drained, against our queue fed in
// one block or in random blocks of 1 to 37 frames and flushed until nothing more comes.
TEST(AudioResamplerTest, OutputEqualsDirectSoxr) {
  const Format formats[] = {{32, true, SOXR_FLOAT32_I}, {64, true, SOXR_FLOAT64_I},
                            {32, false, SOXR_INT32_I}, {16, false, SOXR_INT16_I}};
  constexpr size_t kFrames = 6000;
  for (const Format& f : formats) {
    const unsigned channels = 2, frame = channels * f.bits / 8;
    const auto in = Signal(f, kFrames * channels, f.bits);

    soxr_io_spec_t io = soxr_io_spec(f.type, f.type);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t direct = soxr_create(48000, 44100, channels, nullptr, &io, &q, &rt);
    ASSERT_NE(direct, nullptr);
    std::vector<unsigned char> want(frame * 2 * kFrames);
    size_t used = 0, made = 0, wantFrames = 0;
    ASSERT_EQ(soxr_process(direct, in.data(), kFrames, &used, want.data(), 2 * kFrames, &made), nullptr);
    ASSERT_EQ(used, kFrames);
    for (wantFrames = made; made != 0; wantFrames += made)
      ASSERT_EQ(soxr_process(direct, nullptr, 0, nullptr, &want[wantFrames * frame], 2 * kFrames - wantFrames, &made), nullptr);
    soxr_delete(direct);
    want.resize(wantFrames * frame);

    for (const bool oneBlock : {true, false}) {
      auto r = Started(48000, 44100, channels, f.bits, f.isFloat);
      std::vector<unsigned char> got;
      auto take = [&] {
        const unsigned long n = r->GetAvailableOutputSamples();
        if (n == 0) return false;
        const unsigned char* p = r->GetPtrToOutSamples(n);
        got.insert(got.end(), p, p + n * frame);
        return r->DropSamples(n);
      };
      std::mt19937 rng(f.bits);
      for (size_t at = 0; at < kFrames;) {
        const size_t n = oneBlock ? kFrames : std::min<size_t>(kFrames - at, 1 + rng() % 37);
        ASSERT_TRUE(r->Put(&in[at * frame], n));
        take();
        at += n;
      }
      do ASSERT_TRUE(r->Flush());
      while (take());
      ASSERT_EQ(got.size(), want.size()) << f.bits << f.isFloat << oneBlock;
      if (f.bits == 16) {  // soxr dithers 16-bit output (±1) with a seed of its own per resampler
        for (size_t i = 0; i < got.size() / 2; ++i) {
          int16_t a, b;
          std::memcpy(&a, &got[2 * i], 2);
          std::memcpy(&b, &want[2 * i], 2);
          ASSERT_LE(std::abs(a - b), 2) << i << " " << oneBlock;
        }
      } else {
        EXPECT_EQ(got, want) << f.bits << f.isFloat << oneBlock;
      }
    }
  }
}

TEST(AudioResamplerTest, TakingOutput) {
  AudioResamplerSoX r;
  unsigned char dst[64];
  EXPECT_EQ(r.GetAvailableOutputSamples(), 0u);
  EXPECT_FALSE(r.Get(dst, 0));
  EXPECT_EQ(r.GetPtrToOutSamples(0), nullptr);
  EXPECT_TRUE(r.DropSamples(0));
  EXPECT_FALSE(r.DropSamples(1));
  EXPECT_TRUE(r.Flush());  // no frame size yet: nothing to do

  auto s = Started(44100, 48000, 1, 32, true);
  const auto in = Signal({32, true, SOXR_FLOAT32_I}, 4096, 3);
  ASSERT_TRUE(s->Put(in.data(), 4096));
  const unsigned long n = s->GetAvailableOutputSamples();
  ASSERT_GT(n, 10u);
  std::vector<unsigned char> all(s->GetPtrToOutSamples(n), s->GetPtrToOutSamples(n) + 4 * n);
  EXPECT_TRUE(s->Get(dst, 0));
  EXPECT_EQ(s->GetAvailableOutputSamples(), n);
  ASSERT_TRUE(s->Get(dst, 4));
  EXPECT_EQ(std::memcmp(dst, all.data(), 16), 0);
  ASSERT_TRUE(s->DropSamples(2));
  EXPECT_EQ(std::memcmp(s->GetPtrToOutSamples(1), &all[24], 4), 0);  // rest moved to the front
  EXPECT_FALSE(s->Get(dst, n));
  EXPECT_EQ(s->GetPtrToOutSamples(n), nullptr);
  EXPECT_TRUE(s->DropSamples(n - 6));
  EXPECT_EQ(s->GetAvailableOutputSamples(), 0u);

  ASSERT_TRUE(s->Put(in.data(), 100));
  EXPECT_FALSE(s->DropSamples(s->GetAvailableOutputSamples() + 1));
  EXPECT_EQ(s->GetAvailableOutputSamples(), 0u);
}

TEST(AudioResamplerTest, FlushDrainsIntoReservedRoomOnly) {
  auto r = Started(48000, 44100, 2, 32, true);
  const auto in = Signal({32, true, SOXR_FLOAT32_I}, 2 * 4800, 4);
  ASSERT_TRUE(r->Put(in.data(), 4800));
  const uint64_t capacity = Peer::Queue(*r).Capacity();
  const unsigned long before = r->GetAvailableOutputSamples();
  ASSERT_TRUE(r->Flush());
  EXPECT_GT(r->GetAvailableOutputSamples(), before);
  EXPECT_EQ(Peer::Queue(*r).Capacity(), capacity);
  // Fill the room, then Flush has no spare room: true, nothing added.
  while (Peer::Queue(*r).Capacity() - Peer::Queue(*r).DataSize() >= 8) {
    const unsigned long n = r->GetAvailableOutputSamples();
    ASSERT_TRUE(r->Flush());
    if (r->GetAvailableOutputSamples() == n) break;
  }
  const unsigned long n = r->GetAvailableOutputSamples();
  ASSERT_TRUE(r->DropSamples(n));
  ASSERT_TRUE(r->Flush());  // room again: drains the rest
  EXPECT_LE(r->GetAvailableOutputSamples() * 8, capacity);
}

// soxr 0.1.3 crashes on input after a drain (found by fuzzing): the signal has ended.
TEST(AudioResamplerTest, NoInputAfterFlushUntilClear) {
  auto r = Started(48000, 11025, 2, 64, true);
  const std::vector<unsigned char> zeros(2 * 8 * 254);
  // A null block with frames would drain soxr the same way: refused, nothing changes.
  ASSERT_TRUE(r->Put(zeros.data(), 74));
  const unsigned long before = r->GetAvailableOutputSamples();
  EXPECT_FALSE(r->Put(nullptr, 10));
  EXPECT_EQ(r->GetAvailableOutputSamples(), before);
  EXPECT_TRUE(r->Put(zeros.data(), 254));
  r->Clear();

  ASSERT_TRUE(r->Put(zeros.data(), 74));
  ASSERT_TRUE(r->Flush());
  const unsigned long n = r->GetAvailableOutputSamples();
  EXPECT_FALSE(r->Put(zeros.data(), 254));
  r->PutZeros(100);
  EXPECT_EQ(r->GetAvailableOutputSamples(), n);
  EXPECT_TRUE(r->Flush());  // draining again is fine
  r->Clear();
  EXPECT_TRUE(r->Put(zeros.data(), 254));
  ASSERT_TRUE(r->Flush());
  ASSERT_TRUE(r->Start(0, false, 2.0));
  EXPECT_TRUE(r->Put(zeros.data(), 254));
}

TEST(AudioResamplerTest, PutZerosChunks) {
  auto r = Started(48000, 44100, 2, 32, false);
  auto direct = Started(48000, 44100, 2, 32, false);
  r->PutZeros(1000);  // 512 + 488 frames
  const std::vector<unsigned char> zeros(512 * 8);
  ASSERT_TRUE(direct->Put(zeros.data(), 512));
  ASSERT_TRUE(direct->Put(zeros.data(), 488));
  EXPECT_EQ(r->GetAvailableOutputSamples(), direct->GetAvailableOutputSamples());

  // 600 channels of double: a frame of 4800 bytes leaves no whole frame in the zero block.
  auto wide = Started(48000, 44100, 600, 64, true);
  wide->PutZeros(100);
  EXPECT_EQ(wide->GetAvailableOutputSamples(), 0u);
  EXPECT_EQ(Peer::Queue(*wide).Capacity(), 0u);

  auto preroll = std::make_shared<AudioResamplerSoX>();
  preroll->SetPcmInFormat(48000, 2, 32, false);
  preroll->SetPcmOutFormat(44100, 2, 32, false);
  ASSERT_TRUE(preroll->Start(1000, false, 2.0));
  EXPECT_EQ(preroll->GetAvailableOutputSamples(), direct->GetAvailableOutputSamples());
}

// Setters between Start and Put must not change the frame sizes soxr writes with.
TEST(AudioResamplerTest, SettersAfterStartKeepTheBuiltFormat) {
  auto r = Started(48000, 44100, 2, 16, false);
  r->SetPcmInFormat(8000, 8, 64, true);
  r->SetPcmOutFormat(192000, 8, 64, true);
  auto control = Started(48000, 44100, 2, 16, false);
  const auto in = Noise(4096 * 4, 5);
  ASSERT_TRUE(r->Put(in.data(), 4096));
  ASSERT_TRUE(control->Put(in.data(), 4096));
  const unsigned long n = r->GetAvailableOutputSamples();
  EXPECT_EQ(n, control->GetAvailableOutputSamples());
  EXPECT_EQ(Peer::Queue(*r).DataSize(), n * 4);
  r->PutZeros(5000);
  ASSERT_TRUE(r->Flush());
  unsigned char dst[4];
  EXPECT_TRUE(r->Get(dst, 1));
  // The next Start takes the new formats.
  ASSERT_TRUE(r->Start(0, false, 2.0));
  const auto wide = Signal({64, true, SOXR_FLOAT64_I}, 8 * 100, 6);
  ASSERT_TRUE(r->Put(wide.data(), 100));
  EXPECT_EQ(Peer::Queue(*r).DataSize() % 64, 0u);
}

TEST(AudioResamplerTest, IoRatio) {
  auto r = Started(48000, 44100, 2, 32, true);
  EXPECT_TRUE(r->SetIoRatio(2.0, 0));  // fixed rate: waits for a variable-rate Start
  const auto in = Signal({32, true, SOXR_FLOAT32_I}, 2 * 48000, 7);
  auto outPerIn = [&] {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r->Put(in.data(), 48000));
    return r->GetAvailableOutputSamples() / (4 * 48000.0);
  };
  EXPECT_NEAR(outPerIn(), 0.92, 0.01);

  ASSERT_TRUE(r->Start(0, true, 2.0));
  EXPECT_EQ(r->GetDelay(), 100);
  EXPECT_NEAR(outPerIn(), 0.5, 0.01);

  r->Reset();
  EXPECT_EQ(r->GetDelay(), 100);  // kept from the last Start
  EXPECT_EQ(r->GetAvailableOutputSamples(), 0u);
  EXPECT_FALSE(r->Put(in.data(), 1));
}

// Variable rate asking for far more output than the room allows: every Put ends with the room
// full; soxr takes the whole block and keeps what did not fit, so the result is true.
TEST(AudioResamplerTest, VariableRateBeyondTheMaximumRatioEnds) {
  auto r = Started(48000, 48000, 1, 32, true, true);
  r->SetIoRatio(0.05, 0);
  auto in = std::make_shared<std::vector<unsigned char>>(Signal({32, true, SOXR_FLOAT32_I}, 48000, 8));
  auto results = std::make_shared<std::vector<bool>>();
  ASSERT_TRUE(testing_wait::FinishesWithin(std::chrono::seconds(30), [r, in, results] {
    for (int i = 0; i < 4; ++i) results->push_back(r->Put(in->data(), 48000));
  })) << "Put loops for ever when soxr takes no more input";
  EXPECT_EQ(*results, std::vector<bool>(4, true));
  // E = 48001 x 2.0 = 96002, R = 96002 + 6000 + 16 = 102018 frames, all of them filled.
  EXPECT_EQ(r->GetAvailableOutputSamples(), 4 * 102018u);
}

TEST(AudioResamplerTest, HugeEstimatesFailCleanly) {
  auto r = Started(8000, 48000, 2, 64, true);
  const auto in = Signal({64, true, SOXR_FLOAT64_I}, 2, 9);
  ASSERT_TRUE(r->Put(in.data(), 1));
  const uint64_t size = Peer::Queue(*r).DataSize(), capacity = Peer::Queue(*r).Capacity();
  // Estimate >= 2^64, a byte count that overflows, an allocation that fails: false, queue kept.
  for (unsigned long frames : {std::numeric_limits<unsigned long>::max(), 1ul << 61, 1ul << 40}) {
    EXPECT_FALSE(r->Put(in.data(), frames)) << frames;
    EXPECT_EQ(Peer::Queue(*r).DataSize(), size);
    EXPECT_EQ(Peer::Queue(*r).Capacity(), capacity);
  }
}

TEST(AudioResamplerTest, ClearKeepsTheSetUp) {
  auto r = Started(48000, 44100, 2, 32, true);
  const auto in = Signal({32, true, SOXR_FLOAT32_I}, 2 * 1024, 10);
  ASSERT_TRUE(r->Put(in.data(), 1024));
  const std::vector<unsigned char> first(r->GetPtrToOutSamples(1), r->GetPtrToOutSamples(1) +
                                                                       8 * r->GetAvailableOutputSamples());
  r->Clear();
  EXPECT_EQ(r->GetAvailableOutputSamples(), 0u);
  ASSERT_TRUE(r->Put(in.data(), 1024));  // fresh signal: the same output again
  ASSERT_EQ(r->GetAvailableOutputSamples() * 8, first.size());
  EXPECT_EQ(std::memcmp(r->GetPtrToOutSamples(1), first.data(), first.size()), 0);

  std::shared_ptr<IAudioResampler> made = CreateAudioResamplerSoX();
  EXPECT_TRUE(made->Put(nullptr, 0));
}

}  // namespace
}  // namespace dsp
