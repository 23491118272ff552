/*
 * Exercises AudioBuffer through its public calls, with samples small enough to work out by hand. A
 * typical test fills a buffer through Holding, runs an operation, then copies the contents out
 * with Samples or Bytes and compares them with literal values, so layout and rounding are checked
 * along with the returned frame count. Many refusal cases expect 0 or null and then check that the
 * earlier data is still there. Tests build their own buffers and share none; the one on planar
 * resizing also sets a static allocation-failure count and puts it back to 0.
 */
#include "media/buffer/audio_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace media {
namespace {

using SC = SampleCounter;

// Despite the name it also makes MP3 formats, for cases that need data without a fixed frame size.
// Tests that read a position's sample rate rely on the 48000 default.
std::shared_ptr<const AudioFormat> Pcm(AudioCodecType type, unsigned channels,
                                       unsigned rate = 48000) {
  return std::make_shared<AudioFormat>(type, rate, channels, nullptr);
}

// Copies the data, not the whole capacity, so a result taken before an edit does not change with
// it. Planar buffers come out as one channel block after another. T must match the stored sample
// width; nothing here checks it.
template <class T>
std::vector<T> Samples(const AudioBuffer& b) {
  const T* p = reinterpret_cast<const T*>(b.GetMemoryPtr());
  return std::vector<T>(p, p + b.GetDataSize() / sizeof(T));
}

// Builds a buffer from samples given in storage order: interleaved frames, or one block per
// channel for planar types. samples.size() has to be a multiple of channels, since the frame count
// is the quotient: 6 samples in 2 channels make 3 frames. EXPECT_TRUE is used because the ASSERT
// macros need a function that returns void.
template <class T>
AudioBufferPtr Holding(AudioCodecType type, unsigned channels, const std::vector<T>& samples) {
  auto b = AudioBuffer::Allocate(Pcm(type, channels), SC(samples.size() / channels));
  EXPECT_TRUE(b);
  std::memcpy(b->GetMemoryPtr(), samples.data(), samples.size() * sizeof(T));
  return b;
}

std::vector<unsigned char> Bytes(const AudioBuffer& b) {
  return {b.GetMemoryPtr(), b.GetMemoryPtr() + b.GetDataSize()};
}

// ---- Creation and sizing ---------------------------------------------------------------------

TEST(AudioBufferTest, CreationChecksItsPreconditions) {
  auto stereo16 = Pcm(AudioCodecPCM16Fixed, 2);
  auto mp3 = Pcm(AudioCodecMP3, 2);
  // The argument type picks the sizing: SC counts frames, unsigned long counts bytes. Compressed
  // data has no fixed frame size, so MP3 is refused by frames here and accepted by bytes further
  // down.
  EXPECT_FALSE(AudioBuffer::Allocate(mp3, SC(10)));
  // Zero frames still gives a real buffer with a format, which later writes can grow, unlike the
  // null handle of a refusal.
  auto none = AudioBuffer::Allocate(stereo16, SC(0));
  ASSERT_TRUE(none);
  EXPECT_EQ(0u, none->GetDataSize());
  EXPECT_FALSE(AudioBuffer::Allocate(stereo16, 10ul));  // not whole frames
  EXPECT_TRUE(AudioBuffer::Allocate(mp3, 417ul));
  EXPECT_FALSE(AudioBuffer::Allocate(stereo16, SC(-1)));
  // At 4 bytes a frame, this count would overflow a 64-bit byte size.
  EXPECT_FALSE(AudioBuffer::Allocate(stereo16, SC(std::numeric_limits<int64_t>::max())));
  EXPECT_FALSE(AudioBuffer::Allocate(std::shared_ptr<const AudioFormat>()));

  auto b = AudioBuffer::Allocate(stereo16, 8ul);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SetDataBufferSize(10, false));  // a remainder is ignored
  EXPECT_EQ(2, b->GetNumPcmSamples());
  EXPECT_TRUE(b->IsValidAudioBuffer());
  EXPECT_EQ(48000u, b->GetAudioPosition().GetSampleRate());

  // 8 shorts are 4 stereo frames, or 16 bytes. The buffer uses this array in place, as the pointer
  // comparison shows, so the array has to outlive it.
  short memory[8] = {};
  auto attached = AudioBuffer::AllocateAndAttachMemory(stereo16, memory, SC(4), SC(0));
  ASSERT_TRUE(attached);
  EXPECT_EQ(16u, attached->GetDataSize());  // data 0 means the whole capacity
  EXPECT_EQ(reinterpret_cast<unsigned char*>(memory), attached->GetMemoryPtr());
  EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(stereo16, memory, SC(0), SC(0)));
  float fmem[8];
  EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(stereo16, fmem, SC(4), SC(0)));  // other bits
  // Data beyond the caller's memory would be read past its end.
  EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(stereo16, memory, SC(4), SC(5)));
  EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(stereo16, memory, 16ul, 20ul));
  EXPECT_FALSE(AudioBuffer::AllocateAndAttachMemory(stereo16, memory, 15ul, 0ul));
  EXPECT_FALSE(attached->SetDataBufferSize(20, false));  // attached memory does not grow
}

TEST(AudioBufferTest, SharedBufferWritesThroughToTheOther) {
  auto a = Holding<short>(AudioCodecPCM16Fixed, 1, {1, 2});
  // Allocating from an existing buffer shares its memory instead of copying the samples, which is
  // why a write through b shows up in a.
  auto b = AudioBuffer::Allocate(*a);
  reinterpret_cast<short*>(b->GetMemoryPtr())[1] = 9;
  EXPECT_EQ((std::vector<short>{1, 9}), Samples<short>(*a));
}

TEST(AudioBufferTest, PlanarBlocksMoveWithTheDataSize) {
  auto b = Holding<short>(AudioCodecPCM16FixedP, 2, {10, 11, 20, 21});
  // 12 bytes are 3 frames per channel, so the second block has to move from sample 2 to sample 3.
  // Samples 2 and 5 are new and are left unchecked.
  ASSERT_TRUE(b->SetDataBufferSize(12, false));
  auto s = Samples<short>(*b);
  EXPECT_EQ(10, s[0]);
  EXPECT_EQ(11, s[1]);
  EXPECT_EQ(20, s[3]);
  EXPECT_EQ(21, s[4]);
  // At 4 bytes each channel keeps 1 frame, and the second block has to move up to sample 1; a
  // plain cut would leave 10, 11.
  ASSERT_TRUE(b->SetDataBufferSize(4, false));
  EXPECT_EQ((std::vector<short>{10, 20}), Samples<short>(*b));

  // Exact shrink builds the smaller blocks in new memory; a failure changes nothing.
  auto c = Holding<short>(AudioCodecPCM16FixedP, 2, {10, 11, 20, 21});
  // The true argument below asks for the exact shrink, whose allocation this forces to fail. The
  // count is static, so it goes back to 0 before the retry and before other tests run.
  AlignedMemoryBuffer::FailNextAllocationsForTesting(1);
  EXPECT_FALSE(c->SetDataBufferSize(4, true));
  AlignedMemoryBuffer::FailNextAllocationsForTesting(0);
  EXPECT_EQ((std::vector<short>{10, 11, 20, 21}), Samples<short>(*c));
  ASSERT_TRUE(c->SetDataBufferSize(4, true));
  EXPECT_EQ((std::vector<short>{10, 20}), Samples<short>(*c));
  // 4 bytes of data still occupy 32 bytes: even an exact size is rounded up.
  EXPECT_EQ(32u, c->GetMemorySize());
}

TEST(AudioBufferTest, ResetCleanupAndRelease) {
  auto b = Holding<short>(AudioCodecPCM16Fixed, 1, {1, 2, 3});
  // Reset drops the format, the data size and the position but keeps the 32 bytes of memory; the
  // cleanup below gives up the memory too.
  b->ResetAudioBuffer();
  EXPECT_FALSE(b->GetAudioFormatPtr());
  EXPECT_EQ(0u, b->GetDataSize());
  EXPECT_EQ(32u, b->GetMemorySize());
  EXPECT_FALSE(b->GetAudioPosition().IsValid());
  b->CleanupAudioBuffer();
  EXPECT_EQ(0u, b->GetMemorySize());
}

TEST(AudioBufferTest, PositionsAndDuration) {
  auto b = Holding<short>(AudioCodecPCM16Fixed, 2, {0, 0, 0, 0});
  b->SetAudioPositionCounter(SC(100));
  EXPECT_EQ(102, b->GetEndingAudioPosition().GetCount());
  EXPECT_EQ(2, b->GetBufferDuration().GetCount());
  auto mp3 = AudioBuffer::Allocate(Pcm(AudioCodecMP3, 2), 100ul);
  // Without a fixed frame size, 100 bytes of MP3 cannot be turned into a number of frames, so
  // there is no end position and the duration is 0.
  EXPECT_FALSE(mp3->GetEndingAudioPosition().IsValid());
  EXPECT_EQ(0, mp3->GetBufferDuration().GetCount());
  b->SetAudioPosition(AudioPosition(0L, 0));  // same rate kept, value converted
  EXPECT_EQ(48000u, b->GetAudioPosition().GetSampleRate());

  // Counter sums saturate like every other position sum instead of wrapping.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case { int64_t start, add, sum; };
  // The first two pairs pass the limits and stop there. The last pair has extreme operands but a
  // sum of -1, which is in range and must come out exactly.
  const Case cases[] = {{kMax - 1, 5, kMax}, {kMin + 1, -5, kMin}, {100, -30, 70}, {kMax, kMin, -1}};
  for (const Case& c : cases) {
    b->SetAudioPositionCounter(SC(c.start));
    b->AddAudioPositionCounter(SC(c.add));
    EXPECT_EQ(c.sum, b->GetAudioPositionCounter()) << c.start << " + " << c.add;
    EXPECT_EQ(48000u, b->GetAudioPosition().GetSampleRate());
    SC counter(c.start);
    counter += c.add;
    EXPECT_EQ(c.sum, counter) << c.start << " += " << c.add;
    // -kMin does not fit in int64_t, so that pair cannot be tested as a subtraction.
    if (c.add != kMin) {
      counter = SC(c.start);
      counter -= -c.add;
      EXPECT_EQ(c.sum, counter) << c.start << " -= " << -c.add;
    }
  }
}

// ---- Editing ---------------------------------------------------------------------------------

TEST(AudioBufferTest, DropFrontKeepsEachChannelsLastFrames) {
  auto planar = Holding<short>(AudioCodecPCM16FixedP, 2, {1, 2, 3, 11, 12, 13});
  // The result is the number of frames left, not dropped: 3 - 1 = 2. Both planar blocks lose their
  // first sample, and the second one moves from index 3 to 2.
  EXPECT_EQ(2, planar->DropFrontAudioSamples(SC(1)));
  EXPECT_EQ((std::vector<short>{2, 3, 12, 13}), Samples<short>(*planar));
  auto inter = Holding<short>(AudioCodecPCM16Fixed, 2, {1, 11, 2, 12});
  EXPECT_EQ(1, inter->DropFrontAudioSamples(SC(1)));
  EXPECT_EQ((std::vector<short>{2, 12}), Samples<short>(*inter));
  // A negative count is refused, not taken as a huge one.
  EXPECT_EQ(1, inter->DropFrontAudioSamples(SC(-5)));
  EXPECT_EQ((std::vector<short>{2, 12}), Samples<short>(*inter));
  // Dropping 7 frames when 1 is left empties the buffer instead of being refused.
  EXPECT_EQ(0, inter->DropFrontAudioSamples(SC(7)));
  EXPECT_EQ(0u, inter->GetDataSize());
}

TEST(AudioBufferTest, ClearWritesSilence) {
  auto b = Holding<short>(AudioCodecPCM16Fixed, 3, {1, 2, 3, 4, 5, 6});
  b->ClearAudioChannels(0x2);
  EXPECT_EQ((std::vector<short>{1, 0, 3, 4, 0, 6}), Samples<short>(*b));
  b->ClearAudioChannels(0xFFFFFFF8);  // no channel bit set
  b->ClearAudioSamples(SC(1), SC(-1));  // refused
  b->ClearAudioSamples(SC(2), SC(5));   // at the end: nothing
  EXPECT_EQ((std::vector<short>{1, 0, 3, 4, 0, 6}), Samples<short>(*b));
  b->ClearAudioSamples(SC(1), SC(9));
  EXPECT_EQ((std::vector<short>{1, 0, 3, 0, 0, 0}), Samples<short>(*b));

  // Whole-buffer clears reach the capacity; unsigned 8-bit silence is 0x80, not a click.
  auto u8 = Holding<unsigned char>(AudioCodecPCM8FixedU, 2, {1, 2, 3, 4});
  u8->GetMemoryPtr()[20] = 7;  // capacity beyond the data
  // The range covers both held frames, which makes it a whole-buffer clear; byte 20 lies outside
  // the 4 data bytes and shows that the spare memory is filled too.
  u8->ClearAudioSamples(SC(0), SC(2));
  EXPECT_EQ(0x80, u8->GetMemoryPtr()[20]);
  EXPECT_EQ((std::vector<unsigned char>{0x80, 0x80, 0x80, 0x80}), Bytes(*u8));
  auto u8p = Holding<unsigned char>(AudioCodecPCM8FixedUP, 2, {1, 2, 3, 4});
  u8p->ClearAudioChannels(0x2);
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 0x80, 0x80}), Bytes(*u8p));
  u8p->ClearAudioSamples(SC(1), SC(1));
  EXPECT_EQ((std::vector<unsigned char>{1, 0x80, 0x80, 0x80}), Bytes(*u8p));
  u8p->ClearAudioChannels(0xFF);
  EXPECT_EQ((std::vector<unsigned char>{0x80, 0x80, 0x80, 0x80}), Bytes(*u8p));

  std::vector<int> wide(32 * 2, 1);
  auto many = Holding<int>(AudioCodecPCM32Fixed, 32, wide);
  // The mask has bits 0 to 30 set. Channel 31 is a real channel here, so a mask of nearly all ones
  // must not count as a whole-buffer clear; samples 31 and 63 are that channel in the two frames.
  many->ClearAudioChannels(0x7FFFFFFF);
  auto s = Samples<int>(*many);
  EXPECT_EQ(0, s[30]);
  EXPECT_EQ(1, s[31]);
  EXPECT_EQ(1, s[63]);

  // Unsigned 8-bit with more channels than a mask has bits: a range clears every channel.
  for (const AudioCodecType type : {AudioCodecPCM8FixedU, AudioCodecPCM8FixedUP}) {
    auto u8wide = Holding<unsigned char>(type, 40, std::vector<unsigned char>(40 * 3, 7));
    u8wide->ClearAudioSamples(SC(1), SC(1));
    const auto bytes = Bytes(*u8wide);
    for (unsigned j = 0; j < 40; ++j)
      for (unsigned i = 0; i < 3; ++i) {
        // Channel 2 of frame 1 is sample 42 when interleaved (1 * 40 + 2) and sample 7 when planar
        // (2 * 3 + 1).
        const size_t at = type == AudioCodecPCM8FixedU ? i * 40 + j : j * 3 + i;
        EXPECT_EQ(i == 1 ? 0x80 : 7, bytes[at]) << "channel " << j << " frame " << i << " " << type;
      }
  }
}

TEST(AudioBufferTest, WriteWindowGrowsOrRefuses) {
  auto b = AudioBuffer::Allocate(Pcm(AudioCodecPCM16Fixed, 2), SC(0));
  // With 4-byte frames the window starts at byte 8 and is 12 bytes long, and the data size becomes
  // (2 + 3) * 4 = 20. The base pointer is read after the call, since growing may move the memory.
  auto w = b->GetBufferSpaceForWriting(SC(2), SC(3));
  EXPECT_EQ(b->GetMemoryPtr() + 8, w.first);
  EXPECT_EQ(12u, w.second);
  EXPECT_EQ(20u, b->GetDataSize());
  struct Case { int64_t offset, count; };
  const Case refused[] = {{-1, 2}, {0, -2}, {std::numeric_limits<int64_t>::max(), 1},
                          {0, int64_t{1} << 31}};  // 2^33 bytes: beyond a 32-bit length
  for (const auto& c : refused) {
    auto r = b->GetBufferSpaceForWriting(SC(c.offset), SC(c.count));
    EXPECT_EQ(nullptr, r.first) << c.offset << " " << c.count;
    EXPECT_EQ(0u, r.second);
    EXPECT_EQ(20u, b->GetDataSize());
  }
}

TEST(AudioBufferTest, GainFadesKeepTheirSlope) {
  // start and count give the range of the fade, which may reach outside the 100-frame buffer.
  // first is the first buffer frame it touches, and gains holds the expected values from there on.
  struct Case { double g0, g1; int64_t start, count; int64_t first; std::vector<double> gains; };
  std::vector<double> rising, falling;
  // The slope comes from the full count, not from the part inside the buffer. From 0 to 1 over 100
  // frames starting at -50, frame 0 is step 50 and gets 0.5, then 0.01 more per frame. From 1 to 0
  // over 40 frames starting at 80, 20 steps of 0.025 fit, ending at 0.525.
  for (int k = 0; k < 50; ++k) rising.push_back(0.5 + 0.01 * k);
  for (int k = 0; k < 20; ++k) falling.push_back(1 - 0.025 * k);
  const Case cases[] = {{0, 1, -50, 100, 0, rising}, {1, 0, 80, 40, 80, falling}};
  for (const auto& c : cases) {
    auto d = Holding<double>(AudioCodecPCM64Float, 1, std::vector<double>(100, 1.0));
    auto f = Holding<float>(AudioCodecPCM32Float, 1, std::vector<float>(100, 1.0f));
    d->ApplyGainFade(c.g0, c.g1, SC(c.start), SC(c.count));
    f->ApplyGainFade(c.g0, c.g1, SC(c.start), SC(c.count));
    const auto ds = Samples<double>(*d);
    const auto fs = Samples<float>(*f);
    for (size_t k = 0; k < c.gains.size(); ++k) {
      ASSERT_NEAR(c.gains[k], ds[c.first + k], 1e-12) << k;
      ASSERT_NEAR(c.gains[k], fs[c.first + k], 1e-5) << k;
    }
    // Frame 50 is the first after the rising fade and frame 79 the last before the falling one.
    const size_t outside = c.first == 0 ? 50 : 79;
    EXPECT_EQ(1.0, ds[outside]);
  }
  // 16-bit buffers are scaled, rounded to the nearest value; ranges outside the buffer and
  // negative counts change nothing.
  auto pcm16 = Holding<short>(AudioCodecPCM16Fixed, 1, {100, 101, -101, 32767});
  // A count of 0 runs to the end of the buffer. The products 50.5, -50.5 and 16383.5 are ties and
  // go to the even neighbour: 50, -50 and 16384.
  pcm16->ApplyGain(0.5, SC(0), SC(0));
  EXPECT_EQ((std::vector<short>{50, 50, -50, 16384}), Samples<short>(*pcm16));
  auto d = Holding<double>(AudioCodecPCM64Float, 1, {1, 1, 1});
  d->ApplyGain(0.5, SC(-5), SC(2));
  d->ApplyGain(0.5, SC(3), SC(2));
  d->ApplyGain(0.5, SC(1), SC(-1));
  EXPECT_EQ((std::vector<double>{1, 1, 1}), Samples<double>(*d));
  d->ApplyGain(0, SC(1), SC(0));
  EXPECT_EQ((std::vector<double>{1, 0, 0}), Samples<double>(*d));
}

// Integer samples of every width take gains, rounded to the nearest and held in the type's
// range: 8-bit ones around their midpoint 128, 24-bit ones with their sign.
TEST(AudioBufferTest, IntegerGainsRoundAndSaturate) {
  auto u8 = Holding<unsigned char>(AudioCodecPCM8FixedU, 1, {128, 129, 131, 127, 250, 3});
  // The gain works on the distance from 128: 129 is 1 above, 2.5 rounds to 2 and gives 130; 131 is
  // 3 above, 7.5 rounds to 8 and gives 136. 250 would reach 433 and 3 would fall below 0, so they
  // stop at 255 and 0.
  u8->ApplyGain(2.5, SC(0), SC(0));
  EXPECT_EQ((std::vector<unsigned char>{128, 130, 136, 126, 255, 0}), Samples<unsigned char>(*u8));
  const auto s24 = [](int32_t v) { return Sample24{{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}}; };
  auto p24 = Holding<Sample24>(AudioCodecPCM24Fixed, 1, {s24(3), s24(-3), s24(-5000000), s24(5000000)});
  p24->ApplyGain(2.5, SC(0), SC(0));
  std::vector<int32_t> got;
  // Loads the three bytes into the upper 24 bits and shifts back down by 8, so that the sample's
  // top bit spreads as the sign: F8 FF FF comes back as -8.
  for (const Sample24& x : Samples<Sample24>(*p24))
    got.push_back(int32_t(uint32_t(x.bytes[0]) << 8 | uint32_t(x.bytes[1]) << 16 | uint32_t(x.bytes[2]) << 24) >> 8);
  EXPECT_EQ((std::vector<int32_t>{8, -8, -8388608, 8388607}), got);  // 7.5 and -7.5 to even
  auto s32 = Holding<int>(AudioCodecPCM32Fixed, 1, {1000, -1000, 2000000000, -2000000000});
  // The end gain is not reached: step k of 4 gets 1 + 2k / 4. At gains 2 and 2.5 the last two
  // products pass the int range and saturate. The minimum is written as -2147483647 - 1 because
  // 2147483648 does not fit in an int.
  s32->ApplyGainFade(1.0, 3.0, SC(0), SC(4));  // gains 1, 1.5, 2, 2.5
  EXPECT_EQ((std::vector<int>{1000, -1500, 2147483647, -2147483647 - 1}), Samples<int>(*s32));
  // Bytes in the other order are not samples the buffer can scale.
  auto msb = Holding<short>(AudioCodecPCM16FixedM, 1, {100, 200});
  msb->ApplyGain(0.5, SC(0), SC(0));
  EXPECT_EQ((std::vector<short>{100, 200}), Samples<short>(*msb));
}

TEST(AudioBufferTest, PlanarGainWorksPerChannelBlock) {
  auto b = Holding<float>(AudioCodecPCM32FloatP, 2, {1, 1, 1, 1, 1, 1, 1, 1});
  // The fade gives frames 2 and 3 the gains 1 and 0.5. It starts afresh in each block, so the
  // samples that change are 3 and 7.
  b->ApplyGainFade(1.0, 0.0, SC(2), SC(2));
  EXPECT_EQ((std::vector<float>{1, 1, 1, 0.5f, 1, 1, 1, 0.5f}), Samples<float>(*b));
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(AudioBufferTest, PutAndMixGrowTheData) {
  std::vector<float> src(50, 0.5f);
  auto put = Holding<float>(AudioCodecPCM32Float, 1, std::vector<float>(20, 1.0f));
  put->GetMemoryPtr()[0] = put->GetMemoryPtr()[0];
  std::memset(put->GetMemoryPtr() + 80, 0x7F, put->GetMemorySize() - 80);
  ASSERT_TRUE(put->SetDataBufferSize(80, false));
  EXPECT_EQ(50, put->PutAudioSamplesToBufferInterleaved(src.data(), SC(100), SC(50)));
  EXPECT_EQ(150, put->GetNumPcmSamples());

  auto mix = Holding<float>(AudioCodecPCM32Float, 1, std::vector<float>(20, 1.0f));
  // The two gains apply to the held samples and to the source, in that order: 0 * 1 + 0.5 * 2
  // gives 1.0 at frame 100. Frames 20 to 99, which neither side supplies, must be silence.
  EXPECT_EQ(50, mix->MixAudioSamplesToBufferInterleaved(src.data(), SC(100), SC(50), 1.0, 2.0));
  const auto m = Samples<float>(*mix);
  ASSERT_EQ(150u, m.size());
  EXPECT_EQ(1.0f, m[19]);
  EXPECT_EQ(0.0f, m[20]);
  EXPECT_EQ(0.0f, m[99]);
  EXPECT_EQ(1.0f, m[100]);

  // Refusals change nothing: count 0, negative values, a 12-bit caller, a mix into PCM16,
  // a planar stereo buffer.
  auto pcm16 = Holding<short>(AudioCodecPCM16Fixed, 1, {1, 2});
  auto planar = Holding<float>(AudioCodecPCM32FloatP, 2, {1, 2, 3, 4});
  EXPECT_EQ(0, put->PutAudioSamplesToBufferInterleaved(src.data(), SC(0), SC(0)));
  EXPECT_EQ(0, put->PutAudioSamplesToBufferInterleaved(src.data(), SC(-1), SC(5)));
  EXPECT_EQ(0, put->PutAudioSamplesToBufferInterleaved(src.data(), SC(0), SC(-5)));
  EXPECT_EQ(0, put->PutAudioSamplesToBufferInterleaved(src.data(), 12, false, SC(200), SC(5)));
  EXPECT_EQ(0, pcm16->MixAudioSamplesToBufferInterleaved(src.data(), SC(1), SC(5), 1, 1));
  EXPECT_EQ(0, planar->PutAudioSamplesToBufferInterleaved(src.data(), SC(0), SC(1)));
  EXPECT_EQ(150, put->GetNumPcmSamples());
  EXPECT_EQ(2, pcm16->GetNumPcmSamples());
}

TEST(AudioBufferTest, MonoDownMixAveragesOrSums) {
  const float frame[2] = {0.5f, 0.25f};
  auto avg = AudioBuffer::Allocate(Pcm(AudioCodecPCM32Float, 1), SC(0));
  EXPECT_EQ(1, avg->MixChannelsAndPutToMonoBuffer(frame, 2, SC(0), SC(1)));
  EXPECT_FLOAT_EQ(0.375f, Samples<float>(*avg)[0]);
  const float left = 0.5f, right = 0.25f;
  const float* channels[] = {&left, &right};
  auto sum = AudioBuffer::Allocate(Pcm(AudioCodecPCM32Float, 1), SC(0));
  // Channel pointers are summed, 0.5 + 0.25 = 0.75, whereas the interleaved overload above
  // averages: 0.75 / 2 = 0.375.
  EXPECT_EQ(1, sum->MixChannelsAndPutToMonoBuffer(channels, 2, SC(0), SC(1)));
  EXPECT_FLOAT_EQ(0.75f, Samples<float>(*sum)[0]);
  auto stereo = AudioBuffer::Allocate(Pcm(AudioCodecPCM32Float, 2), SC(0));
  EXPECT_EQ(0, stereo->MixChannelsAndPutToMonoBuffer(frame, 2, SC(0), SC(1)));
  EXPECT_EQ(0u, stereo->GetDataSize());
}

TEST(AudioBufferTest, CopyFromMemoryReplacesTheData) {
  const double interleaved[] = {1, -1, 0.5, -0.5};
  auto planar = Holding<float>(AudioCodecPCM32FloatP, 2, std::vector<float>(10, 9));
  // The copy replaces the 5 frames held before, converts double to float and splits the frames
  // into blocks: 1, 0.5 for the first channel and -1, -0.5 for the second.
  EXPECT_EQ(2, planar->CopyAudioFromMemoryToBuffer(interleaved, SC(2), 2, false));
  EXPECT_EQ((std::vector<float>{1, 0.5f, -1, -0.5f}), Samples<float>(*planar));
  EXPECT_EQ(0, planar->CopyAudioFromMemoryToBuffer(interleaved, SC(2), 3, false));
  EXPECT_EQ(0, planar->CopyAudioFromMemoryToBuffer(interleaved, SC(-2), 2, false));
  EXPECT_EQ(0, planar->CopyAudioFromMemoryToBuffer(nullptr, 64, true, SC(2), 2, false));
  EXPECT_EQ(4u, Samples<float>(*planar).size());
}

TEST(AudioBufferTest, PutAudioToBufferCopiesWhatFits) {
  const short src[] = {1, 2, 3, 4, 5, 6};  // 3 stereo frames
  auto b = AudioBuffer::Allocate(Pcm(AudioCodecPCM16Fixed, 2), SC(0));
  // Of the 10 frames asked for, the source has 2 after its frame 1. They land at buffer frame 1,
  // which makes 3 frames; frame 0 was not supplied, so the comparison starts at sample 2.
  EXPECT_EQ(2, b->PutAudioToBuffer(src, SC(3), 2, false, SC(1), SC(1), SC(10)));
  const auto s = Samples<short>(*b);
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ((std::vector<short>{3, 4, 5, 6}), std::vector<short>(s.begin() + 2, s.end()));
  EXPECT_EQ(0, b->PutAudioToBuffer(src, SC(3), 2, false, SC(0), SC(3), SC(1)));
  EXPECT_EQ(0, b->PutAudioToBuffer(src, SC(3), 2, false, SC(-1), SC(0), SC(1)));
  EXPECT_EQ(6u, Samples<short>(*b).size());
}

TEST(AudioBufferTest, CopyBetweenBuffers) {
  auto s16 = Holding<short>(AudioCodecPCM16Fixed, 2, {16384, -16384});
  auto f = Holding<float>(AudioCodecPCM32Float, 2, {9, 9, 9, 9});
  EXPECT_EQ(1, f->CopyAudioSamplesFrom(*s16));
  EXPECT_EQ((std::vector<float>{0.5f, -0.5f}), Samples<float>(*f));
  auto planar = Holding<short>(AudioCodecPCM16FixedP, 2, {1, 2});
  // A planar stereo source and the buffer itself are both refused.
  EXPECT_EQ(0, f->CopyAudioSamplesFrom(*planar));
  EXPECT_EQ(0, f->CopyAudioSamplesFrom(*f));

  // Two channels into four: channels 2 and 3 of the copied range become zero.
  auto quad = Holding<short>(AudioCodecPCM16Fixed, 4, {7, 7, 7, 7});
  EXPECT_EQ(1, quad->CopyAudio(*s16, SC(0), SC(0), SC(0)));
  EXPECT_EQ((std::vector<short>{16384, -16384, 0, 0}), Samples<short>(*quad));
  EXPECT_EQ(0, quad->CopyAudio(*s16, SC(0), SC(1), SC(0)));
  EXPECT_EQ(0, quad->CopyAudio(*s16, SC(-1), SC(0), SC(0)));
}

TEST(AudioBufferTest, BufferPartsReadInterleavedFramesOnly) {
  auto src = Holding<float>(AudioCodecPCM32Float, 2, {1, 2, 3, 4, 5, 6});
  auto dst = AudioBuffer::Allocate(Pcm(AudioCodecPCM32Float, 2), SC(0));
  // A count of 0 copies nothing here, while the mix below takes it as the rest of the source: 2
  // frames from frame 1.
  EXPECT_EQ(0, dst->CopyAudioSamplesFromBufferPartInterleaved(*src, SC(1), SC(0), SC(0)));
  EXPECT_EQ(2, dst->MixAudioSamplesFromBufferPartInterleaved(*src, SC(1), SC(0), SC(0), 1, 1));
  EXPECT_EQ((std::vector<float>{3, 4, 5, 6}), Samples<float>(*dst));
  EXPECT_EQ(1, dst->CopyAudioSamplesFromBufferPartInterleaved(*src, SC(0), SC(0), SC(1)));
  EXPECT_EQ((std::vector<float>{1, 2, 5, 6}), Samples<float>(*dst));
  EXPECT_EQ(0, dst->CopyAudioSamplesFromBufferPartInterleaved(*src, SC(-1), SC(0), SC(1)));

  // A planar stereo source is not interleaved frames: refused, nothing changes.
  auto planar = Holding<float>(AudioCodecPCM32FloatP, 2, {1, 2, 3, 4});
  auto mono = AudioBuffer::Allocate(Pcm(AudioCodecPCM32Float, 1), SC(0));
  EXPECT_EQ(0, dst->CopyAudioSamplesFromBufferPartInterleaved(*planar, SC(0), SC(0), SC(2)));
  EXPECT_EQ(0, mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*planar, SC(0), SC(0), SC(0)));
  EXPECT_EQ((std::vector<float>{1, 2, 5, 6}), Samples<float>(*dst));
  EXPECT_EQ(2, mono->MixChannelsFromBufferPartAndPutToMonoBuffer(*src, SC(1), SC(0), SC(0)));
  EXPECT_EQ((std::vector<float>{3.5f, 5.5f}), Samples<float>(*mono));
}

TEST(AudioBufferTest, MaskedPartMixNeedsOneSourceChannelPerMaskBit) {
  auto stereo = Holding<float>(AudioCodecPCM32Float, 2, {0.5f, 0.25f});
  auto quad = Holding<float>(AudioCodecPCM32Float, 4, {1, 1, 1, 1});
  // Mask 7 names three channels but the source has two. Mask 0xA names channels 1 and 3, which get
  // 1 + 0.5 * 2 = 2 and 1 + 0.25 * 2 = 1.5.
  EXPECT_EQ(0, quad->MixAudioSamplesByMaskFromBufferPartInterleaved(*stereo, 7, SC(0), SC(0), SC(0), 1, 1));
  EXPECT_EQ((std::vector<float>{1, 1, 1, 1}), Samples<float>(*quad));
  EXPECT_EQ(1, quad->MixAudioSamplesByMaskFromBufferPartInterleaved(*stereo, 0xA, SC(0), SC(0), SC(0), 1, 2));
  EXPECT_EQ((std::vector<float>{1, 2, 1, 1.5f}), Samples<float>(*quad));
}

// ---- Reading ---------------------------------------------------------------------------------

TEST(AudioBufferTest, InterleavedReads) {
  auto b = Holding<short>(AudioCodecPCM16Fixed, 2, {1, 2, 3, 4, 5, 6});
  short out[6] = {};
  EXPECT_EQ(2, b->GetAudioSamplesFromBufferInterleaved(out, SC(1), SC(0)));
  EXPECT_EQ(3, out[0]);
  EXPECT_EQ(6, out[3]);
  EXPECT_EQ(0, b->GetAudioSamplesFromBufferInterleaved(out, SC(3), SC(0)));
  EXPECT_EQ(0, b->GetAudioSamplesFromBufferInterleaved(out, SC(-1), SC(1)));
  EXPECT_EQ(0, b->GetAudioSamplesFromBufferInterleaved(out, 12, false, SC(0), SC(1)));
  auto planar = Holding<short>(AudioCodecPCM16FixedP, 2, {1, 2, 3, 4});
  EXPECT_EQ(0, planar->GetAudioSamplesFromBufferInterleaved(out, SC(0), SC(0)));

  float planes[4];
  EXPECT_EQ(2, planar->CopyAudioFromBufferToMemory(planes, 2, true));
  float inter[4];
  EXPECT_EQ(2, planar->CopyAudioFromBufferToMemory(inter, 2, false));
  // Both positions are frame 1 of channel 0: index 1 in the planar copy, 1 * 2 + 0 in the
  // interleaved one.
  EXPECT_EQ(planes[1], inter[2]);
  EXPECT_EQ(0, planar->CopyAudioFromBufferToMemory(inter, 3, false));
}

TEST(AudioBufferTest, GetAudioFromBufferCopiesWhatFits) {
  auto b = Holding<short>(AudioCodecPCM16Fixed, 2, {1, 2, 3, 4, 5, 6});
  short dst[8] = {};
  EXPECT_EQ(2, b->GetAudioFromBuffer(dst, SC(4), 2, false, SC(1), SC(2), SC(0)));
  EXPECT_EQ((std::vector<short>{0, 0, 0, 0, 3, 4, 5, 6}), std::vector<short>(dst, dst + 8));
  // Both sides limit the copy: 9 frames are asked for and 3 are held, but dst has room for 1 from
  // its frame 3.
  EXPECT_EQ(1, b->GetAudioFromBuffer(dst, SC(4), 2, false, SC(0), SC(3), SC(9)));
  EXPECT_EQ(0, b->GetAudioFromBuffer(dst, SC(4), 2, false, SC(0), SC(4), SC(1)));
  EXPECT_EQ(0, b->GetAudioFromBuffer(dst, SC(4), 2, false, SC(3), SC(0), SC(1)));
  EXPECT_EQ(0, b->GetAudioFromBuffer(dst, SC(4), 2, false, SC(0), SC(0), SC(-1)));
}

// ---- Channel routing -------------------------------------------------------------------------

TEST(AudioBufferTest, SelectAndInsertChannelsIntoTheBuffer) {
  const short three[] = {10, 11, 12, 20, 21, 22};  // 2 frames of 3 channels
  for (const AudioCodecType type : {AudioCodecPCM16Fixed, AudioCodecPCM16FixedP}) {
    auto two = AudioBuffer::Allocate(Pcm(type, 2), SC(0));
    ASSERT_EQ(2, two->SelectAudioChannelsToBuffer(three, SC(2), 3, 5, false));
    auto s = Samples<short>(*two);
    if (type == AudioCodecPCM16Fixed)
      EXPECT_EQ((std::vector<short>{10, 12, 20, 22}), s);
    else
      EXPECT_EQ((std::vector<short>{10, 20, 12, 22}), s);
  }
  auto wrong = AudioBuffer::Allocate(Pcm(AudioCodecPCM16Fixed, 3), SC(0));
  EXPECT_EQ(0, wrong->SelectAudioChannelsToBuffer(three, SC(2), 3, 5, false));

  const float pair[] = {1, 2, 3, 4};  // 2 frames of 2 channels
  auto four = Holding<float>(AudioCodecPCM32Float, 4, std::vector<float>(8, 9));
  // Mask 10 places the pair in channels 1 and 3; the 9s show that channels 0 and 2 are kept.
  ASSERT_EQ(2, four->InsertAudioChannelsToBuffer(pair, SC(2), 2, 10, false));
  EXPECT_EQ((std::vector<float>{9, 1, 9, 2, 9, 3, 9, 4}), Samples<float>(*four));
  const float left[] = {1, 3}, right[] = {2, 4};
  const float* channels[] = {left, right};
  auto fourP = Holding<float>(AudioCodecPCM32FloatP, 4, std::vector<float>(8, 9));
  ASSERT_EQ(2, fourP->InsertAudioChannelsToBuffer(channels, SC(2), 2, 10));
  EXPECT_EQ((std::vector<float>{9, 9, 1, 3, 9, 9, 2, 4}), Samples<float>(*fourP));

  // Refusals leave the data as it was: negative frames, a 12-bit caller, a mask of 3 bits.
  EXPECT_EQ(0, four->InsertAudioChannelsToBuffer(pair, SC(-2), 2, 10, false));
  EXPECT_EQ(0, four->InsertAudioChannelsToBuffer(pair, 12, false, SC(2), 2, 10, false));
  EXPECT_EQ(0, four->InsertAudioChannelsToBuffer(pair, SC(2), 2, 7, false));
  EXPECT_EQ((std::vector<float>{9, 1, 9, 2, 9, 3, 9, 4}), Samples<float>(*four));

  // Between buffers.
  auto src3 = Holding<short>(AudioCodecPCM16Fixed, 3, {10, 11, 12, 20, 21, 22});
  auto dst2 = AudioBuffer::Allocate(Pcm(AudioCodecPCM16Fixed, 2), SC(0));
  // Mask bits count the source's channels when selecting, 6 being channels 1 and 2, and the
  // destination's when inserting, where 5 is channels 0 and 2.
  EXPECT_EQ(2, dst2->SelectAudioChannelsFrom(*src3, 6));
  EXPECT_EQ((std::vector<short>{11, 12, 21, 22}), Samples<short>(*dst2));
  auto dst3 = Holding<short>(AudioCodecPCM16Fixed, 3, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(2, dst3->InsertAudioChannelsFrom(*dst2, 5));
  EXPECT_EQ((std::vector<short>{11, 0, 12, 21, 0, 22}), Samples<short>(*dst3));
}

TEST(AudioBufferTest, GatherAndCopyFromChannelPointers) {
  const short left[] = {1, 2, 3}, right[] = {11, 12, 13};
  const short* channels[] = {left, right};
  auto planar = Holding<short>(AudioCodecPCM16FixedP, 2, {0, 0, 0, 0});
  // Frames 1-2 of each channel from source frame 1: the blocks grow to 3 frames first.
  ASSERT_EQ(2, planar->GatherAudioToBuffer(SC(1), reinterpret_cast<const void**>(channels), 16,
                                           false, SC(1), SC(2)));
  EXPECT_EQ((std::vector<short>{0, 2, 3, 0, 12, 13}), Samples<short>(*planar));
  auto inter = AudioBuffer::Allocate(Pcm(AudioCodecPCM16Fixed, 2), SC(0));
  // The first offset is the buffer's and the second the source's, so source frames 1 and 2 land at
  // the start of the buffer.
  ASSERT_EQ(2, inter->GatherAudioToBuffer(SC(0), reinterpret_cast<const void**>(channels), 16,
                                          false, SC(1), SC(2)));
  EXPECT_EQ((std::vector<short>{2, 12, 3, 13}), Samples<short>(*inter));
  EXPECT_EQ(0, inter->GatherAudioToBuffer(SC(-1), reinterpret_cast<const void**>(channels), 16,
                                          false, SC(0), SC(1)));
  EXPECT_EQ(0, inter->GatherAudioToBuffer(SC(0), nullptr, 16, false, SC(0), SC(1)));

  auto whole = AudioBuffer::Allocate(Pcm(AudioCodecPCM32FloatP, 2), SC(0));
  ASSERT_EQ(3, whole->CopyAudioFromMemoryToBuffer(channels, SC(3), 2));
  EXPECT_FLOAT_EQ(3.0f / 32768, Samples<float>(*whole)[2]);
  EXPECT_FLOAT_EQ(11.0f / 32768, Samples<float>(*whole)[3]);
}

TEST(AudioBufferTest, ReadsIntoChannelPointersAndMasks) {
  auto planar = Holding<short>(AudioCodecPCM16FixedP, 3, {1, 2, 11, 12, 21, 22});
  short a[2] = {}, b[2] = {}, c[2] = {};
  short* all[] = {a, b, c};
  EXPECT_EQ(2, planar->CopyAudioFromBufferToMemory(all, 3));
  EXPECT_EQ(12, b[1]);
  short x[3] = {}, y[3] = {}, z[3] = {};
  short* scattered[] = {x, y, z};
  // One frame is left from buffer frame 1 on, so the 5 asked for are cut to 1. It goes to index 2
  // in each array, where 12 and 22 are the second samples of channels 1 and 2.
  EXPECT_EQ(1, planar->ScatterAudioFromBuffer(reinterpret_cast<void**>(scattered), 16, false,
                                              SC(2), SC(5), SC(1)));
  EXPECT_EQ((std::vector<short>{0, 0, 12}), std::vector<short>(y, y + 3));
  EXPECT_EQ(22, z[2]);
  EXPECT_EQ(0, planar->ScatterAudioFromBuffer(reinterpret_cast<void**>(scattered), 16, false,
                                              SC(0), SC(1), SC(2)));

  short pair[4] = {};
  EXPECT_EQ(2, planar->SelectAudioChannelsFromBuffer(pair, 2, 6, false));
  EXPECT_EQ((std::vector<short>{11, 21, 12, 22}), std::vector<short>(pair, pair + 4));
  EXPECT_EQ(0, planar->SelectAudioChannelsFromBuffer(pair, 3, 6, false));
  short* two[] = {a, b};
  // Mask 5 skips channel 1, so the second pointer gets channel 2, whose first sample is 21.
  EXPECT_EQ(2, planar->SelectAudioChannelsFromBuffer(two, 2, 5));
  EXPECT_EQ(21, b[0]);

  auto stereo = Holding<short>(AudioCodecPCM16Fixed, 2, {1, 2, 3, 4});
  std::vector<short> wide(8, 7);
  EXPECT_EQ(2, stereo->InsertAudioChannelsFromBuffer(wide.data(), 4, 5, false));
  EXPECT_EQ((std::vector<short>{1, 7, 2, 7, 3, 7, 4, 7}), wide);
  // A 12-bit destination is refused, not counted as read.
  EXPECT_EQ(0, stereo->InsertAudioChannelsFromBuffer(wide.data(), 12, false, 4, 5, false));
  EXPECT_EQ(0, stereo->SelectAudioChannelsFromBuffer(wide.data(), 12, false, 1, 1, false));
}

TEST(AudioBufferTest, EmptyHandleReleasesCleanly) {
  AudioBufferPtr empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(0, empty.use_count());  // no control block: only a buffer holds the library
}

}  // namespace
}  // namespace media
