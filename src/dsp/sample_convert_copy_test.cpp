/*
 * Checks sample conversion, channel masks and the zeroing and silencing routines against tables of
 * expected results. Conversion cases go through ConvertOne, which encodes a value, calls the
 * dispatcher and decodes what it wrote. The buffer tests instead prefill memory with a marker, run
 * one routine and compare the contents with a prediction based on the layout: channel i of frame k
 * sits at k * channels + i when interleaved and at i * frames + k when planar. The tests share no
 * mutable state, so their order does not matter.
 */
#include "dsp/sample_convert_copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/testing/sample_bytes.h"

namespace dsp {
namespace {

using testing::DecodeSample;
using testing::EncodeSample;
using testing::Format;
using testing::GuardedBuffer;

constexpr Format kU8{8, false}, kS16{16, false}, kS24{24, false}, kS32{32, false},
    kF32{32, true}, kF64{64, true};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One sample through the dispatcher, with guard bytes around the destination.
double ConvertOne(Format dst, Format src, double value) {
  // Eight bytes hold the widest format used here, the 64-bit float.
  unsigned char in[8];
  EncodeSample(src, value, in);
  GuardedBuffer out(testing::SampleSize(dst));
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
  // After a failure the code still goes on to decode the buffer.
  EXPECT_TRUE(CopyConvertSamples(out.data(), dst.bits, dst.isFloat, in, src.bits, src.isFloat, 1, 1));
  EXPECT_TRUE(out.GuardsIntact());
  return DecodeSample(dst, out.data());
}

// Signed integers stand for value / 2^(bits - 1), and unsigned 8-bit is shifted by 128 first: 255
// gives 127 / 128 = 0.9921875. Between integer widths the value is shifted, so 255 becomes 127 *
// 256 = 32512 in 16 bits. Float to integer multiplies by 2^(bits - 1), truncates toward zero and
// clamps: 1/3 * 32768 = 10922.67 gives 10922, while 1.0 would be 32768 and ends at 32767.
TEST(SampleConvertTest, PerSampleRule) {
  struct Case {
    Format src;
    double value;
    Format dst;
    double expected;
  };
  // Integer values are raw sample codes, float values are on the scale where 1.0 is full range.
  // The huge inputs such as 1e30 matter because converting an out-of-range float to an integer is
  // undefined in C++, so the clamp has to come before the cast.
  const Case cases[] = {
      {kU8, 128, kF64, 0.0},
      {kU8, 0, kF64, -1.0},
      {kU8, 255, kF64, 0.9921875},
      {kU8, 0, kS16, -32768},
      {kU8, 255, kS16, 32512},
      {kS16, -32768, kF64, -1.0},
      {kS16, 32767, kF64, 0.999969482421875},
      {kS24, -8388608, kF64, -1.0},
      {kS24, -8388608, kS16, -32768},
      {kS24, -8388608, kS32, -2147483648.0},
      {kS24, -8388608, kU8, 0},
      {kS24, 8388607, kS32, 2147483392},
      {kS32, 2147483647, kF64, 2147483647.0 / 2147483648.0},
      {kS32, 2147483647, kF32, 1.0},  // nearest float
      {kS32, -1, kS16, -1},           // arithmetic shift rounds toward minus infinity
      {kS32, 65535, kS16, 0},
      {kF32, 1.0, kS16, 32767},
      {kF32, 1.0, kS24, 8388607},
      {kF32, 1.0, kS32, 2147483647},
      {kF32, 1.0, kU8, 255},
      {kF32, -1.0, kS16, -32768},
      {kF32, -1.0, kS24, -8388608},
      {kF32, -1.0, kS32, -2147483648.0},
      {kF32, -1.0, kU8, 0},
      {kF32, 0.5, kS16, 16384},
      {kF32, 1.0 / 3, kS16, 10922},
      {kF32, -1.5e-05, kS16, 0},  // truncation toward zero
      {kF32, -3.0517578125e-05, kS16, -1},
      {kF32, 4.0, kS16, 32767},
      {kF32, 100000.0, kS16, 32767},
      {kF32, 1e30, kS16, 32767},
      {kF32, 4.0, kU8, 255},
      {kF32, 100000.0, kU8, 255},
      {kF32, 1e30, kU8, 255},
      {kF32, -4.0, kS16, -32768},
      {kF32, -100000.0, kS16, -32768},
      {kF32, -1e30, kS16, -32768},
      {kF32, -4.0, kU8, 0},
      {kF32, -1e30, kU8, 0},
      {kF32, 1e10, kS32, 2147483647},
      {kF32, kInf, kS32, 2147483647},
      {kF32, -kInf, kS24, -8388608},
      {kF64, 2.0, kS16, 32767},
      {kF64, -70000.0, kS16, -32768},
      {kF64, 0.99999999999, kS32, 2147483647},  // 2147483647.98 truncates to the maximum
      {kF64, 1e300, kS32, 2147483647},
      {kF64, 1.0, kF32, 1.0},
      {kF32, 0.1f, kF64, static_cast<double>(0.1f)},
      // NaN has no integer value: it gives the signed value 0 on every path.
      {kF32, kNaN, kS16, 0},
      {kF32, kNaN, kS24, 0},
      {kF32, kNaN, kS32, 0},
      {kF32, kNaN, kU8, 128},
      {kF64, kNaN, kS16, 0},
      {kF64, kNaN, kS24, 0},
      {kF64, kNaN, kS32, 0},
      {kF64, kNaN, kU8, 128},
  };
  // The comparison is exact, without tolerance. NaN cannot be an expected value here since it
  // never equals itself; the next test covers it by comparing bits.
  for (const auto& c : cases)
    EXPECT_EQ(ConvertOne(c.dst, c.src, c.value), c.expected)
        << c.src.bits << "/" << c.src.isFloat << " " << c.value << " -> " << c.dst.bits << "/"
        << c.dst.isFloat;
}

// Equal formats must be copied as bytes. 0x7F800001 is a signalling NaN, which floating-point
// arithmetic would normally turn into a quiet one, and the payload in 0xFFC12345 shows whether a
// NaN was replaced by a default one.
TEST(SampleConvertTest, SameTypeCopiesNaNAndInfinityBitsUnchanged) {
  const std::uint32_t floatBits[] = {0x7FC00001u, 0xFFC12345u, 0x7F800000u, 0xFF800000u, 0x7F800001u};
  float in[5], out[5];
  std::memcpy(in, floatBits, sizeof in);
  ASSERT_TRUE(CopyConvertSamples(out, 32, true, in, 32, true, 5, 1));
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);

  const std::uint64_t doubleBits[] = {0x7FF8000000000001ull, 0xFFF0000000000000ull};
  double din[2], dout[2];
  std::memcpy(din, doubleBits, sizeof din);
  // The typed form takes the formats from the pointer types and a plain sample count instead of
  // frames and channels.
  CopyConvertSamples(dout, din, 2);
  EXPECT_EQ(std::memcmp(din, dout, sizeof din), 0);
}

TEST(SampleConvertTest, DispatcherConvertsFramesTimesChannelsAndKeepsArgumentOrder) {
  // Three frames of two channels make six samples; dst has two more, whose 7.0 must survive and so
  // shows that frames times channels is the exact length.
  const short src[6] = {-32768, 16384, 0, 1, -1, 32767};
  float dst[8];
  std::fill(std::begin(dst), std::end(dst), 7.0f);
  // Each side's format follows its pointer; swapped formats would not return these values.
  ASSERT_TRUE(CopyConvertSamples(dst, 32, true, src, 16, false, 3, 2));
  // One 16-bit step is 1 / 32768 = 0x1p-15, and these products are exact in a float, so equality
  // can be tested directly.
  const float expected[8] = {-1.0f, 0.5f, 0.0f, 0x1p-15f, -0x1p-15f, 32767 * 0x1p-15f, 7.0f, 7.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dst[i], expected[i]) << i;

  // One frame of three channels is 3 * 3 = 9 bytes, so the fourth element must keep its 0xEE
  // filling.
  Sample24 packed[4];
  std::memset(packed, 0xEE, sizeof packed);
  const Sample24 in24[3] = {{{1, 2, 3}}, {{0xFF, 0xFF, 0x7F}}, {{0, 0, 0x80}}};
  ASSERT_TRUE(CopyConvertSamples(packed, 24, false, in24, 24, false, 1, 3));
  EXPECT_EQ(std::memcmp(packed, in24, 9), 0);
  EXPECT_EQ(packed[3].bytes[0], 0xEE);
}

TEST(SampleConvertTest, UnsupportedFormatsWriteNothing) {
  // Each unsupported format is paired with each supported one, once as destination and once as
  // source, so a check on only one side would be noticed.
  for (const Format bad : testing::kUnsupportedFormats) {
    for (const Format good : testing::kFormats) {
      unsigned char src[64] = {1, 2, 3};
      GuardedBuffer dst(64);
      EXPECT_FALSE(CopyConvertSamples(dst.data(), bad.bits, bad.isFloat, src, good.bits, good.isFloat, 2, 2));
      EXPECT_FALSE(CopyConvertSamples(dst.data(), good.bits, good.isFloat, src, bad.bits, bad.isFloat, 2, 2));
      // The half-typed forms fix one side by pointer type and take the other side's format at run
      // time, so they have to reject a bad format too.
      EXPECT_FALSE(CopyConvertSamples(reinterpret_cast<float*>(dst.data()), src, 2, 2, bad.bits, bad.isFloat));
      EXPECT_FALSE(CopyConvertSamples(dst.data(), bad.bits, bad.isFloat, reinterpret_cast<const short*>(src), 2, 2));
      // A fresh buffer serves as the reference, which relies on GuardedBuffer giving new buffers
      // of one size the same initial contents.
      GuardedBuffer untouched(64);
      EXPECT_EQ(std::memcmp(dst.data(), untouched.data(), 64), 0);
    }
  }
  // Nothing to do is still success when both formats are supported.
  EXPECT_TRUE(CopyConvertSamples(nullptr, 16, false, nullptr, 32, true, 0, 2));
  // With zero frames or zero channels there are no samples, so null pointers must be accepted.
  EXPECT_TRUE(CopyConvertSamples(nullptr, 16, false, nullptr, 32, true, 5, 0));
}

// ---- Channel masks.

TEST(ChannelMaskTest, CountHighestBitAndFullness) {
  struct Count {
    unsigned channels, mask, count, highest;
  };
  // The highest bit is returned as a mask value, not an index: 0x2C has bits 2, 3 and 5, giving
  // count 3 and 0x20. A channel count of 32 is the edge where shifting a 32-bit value by the count
  // would be undefined, and 33 gives 0 instead of being cut to 32.
  const Count counts[] = {
      {8, 0x2C, 3, 0x20}, {32, 0xFFFFFFFFu, 32, 0x80000000u}, {31, 0xFFFFFFFFu, 31, 0x40000000u},
      {1, 3, 1, 1},       {2, 4, 0, 0},  // bits at or above the count never select
      {0, 0xFFFFFFFFu, 0, 0}, {33, 0xFFFFFFFFu, 0, 0}, {6, 0x2A, 3, 0x20},
  };
  for (const auto& c : counts) {
    // Starting from a value no case expects proves that the output is written even when nothing is
    // selected.
    unsigned highest = 12345;
    EXPECT_EQ(MaskToNumChannels(c.channels, c.mask, &highest), c.count) << c.channels << " " << c.mask;
    EXPECT_EQ(highest, c.highest) << c.channels << " " << c.mask;
    EXPECT_EQ(MaskToNumChannels(c.channels, c.mask, nullptr), c.count);
  }
  struct Full {
    unsigned channels, mask;
    bool full;
  };
  // Full means that the lowest bits, one per channel, are all set. Extra bits above are ignored,
  // so 0xF is full for three channels, but counts of 0 and 33 are never full.
  const Full fulls[] = {{3, 7, true},           {3, 0xF, true},           {32, 0xFFFFFFFFu, true},
                        {3, 5, false},          {32, 0x7FFFFFFF, false},  {32, 0, false},
                        {0, 0xFFFFFFFFu, false}, {33, 0xFFFFFFFFu, false}, {1, 1, true}};
  for (const auto& f : fulls) EXPECT_EQ(isChannelMaskFull(f.channels, f.mask), f.full) << f.channels << " " << f.mask;
}

// ---- Zeroing.

TEST(ZeroSamplesTest, MaskedInterleavedAndPlanar) {
  struct Case {
    unsigned channels;
    unsigned mask;
    std::uint64_t frames;
  };
  // Unlike MaskToNumChannels, which gives 0 for 33 channels, zeroing still applies the mask to the
  // first 32 of them. Zero channels, zero frames and an empty mask succeed without changing
  // anything.
  const Case cases[] = {
      {3, 0b101, 4},        {2, 0b111, 3},   {32, 65535, 2},     {32, 0xFFFFFFFFu, 2},
      {33, 0xFFFFFFFFu, 3},  // channel 32 can never be selected
      {1, 0b10, 5},          {1, 0b1, 5},     {4, 0, 3},          {0, 0xF, 3},
      {5, 0b10110, 0},
  };
  for (const auto& c : cases) {
    for (bool planar : {false, true}) {
      const std::size_t n = c.frames * c.channels;
      // The extra element at the end catches a write past the block and keeps the vector non-empty
      // when n is 0.
      std::vector<short> block(n + 1, 0x1234);
      const bool ok = planar ? ZeroPlanarSamples(block.data(), 16, false, c.frames, c.channels, c.mask)
                             : ZeroInterleavedSamples(block.data(), 16, false, c.frames, c.channels, c.mask);
      EXPECT_TRUE(ok);
      for (std::uint64_t k = 0; k < c.frames; ++k)
        for (unsigned i = 0; i < c.channels; ++i) {
          // The test for i < 32 must come first, since shifting a 32-bit mask by 32 or more is
          // undefined.
          const bool cleared = i < 32 && (c.mask >> i & 1);
          const short v = block[planar ? i * c.frames + k : k * c.channels + i];
          EXPECT_EQ(v, cleared ? 0 : 0x1234) << c.channels << " ch, mask " << c.mask << ", " << i;
        }
      EXPECT_EQ(block[n], 0x1234);
    }
  }
}

// Mask 0b01 clears channel 0 in both frames, bytes 0 and 2. Byte 0 then reads as (0 - 128) / 128 =
// -1.0, the negative extreme, which is why the silence routines exist separately.
TEST(ZeroSamplesTest, UnsignedCharGetsByteZeroNotSilence) {
  unsigned char block[4] = {128, 128, 128, 128};
  ZeroInterleavedSamples(block, 2, 2, 0b01);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 128);
  double asDouble = 1;
  CopyConvertSamples(&asDouble, block, 1);
  EXPECT_EQ(asDouble, -1.0);
  // Mask 3 selects both channels, so byte 1 would lose its 128 if either unsupported format were
  // accepted.
  EXPECT_FALSE(ZeroInterleavedSamples(block, 24, true, 2, 2, 3));
  EXPECT_FALSE(ZeroPlanarSamples(block, 64, false, 2, 2, 3));
  EXPECT_EQ(block[1], 128);
}

// Silence is zeroing except for unsigned 8-bit, whose silent byte is 128; the offset forms reach
// every channel, also beyond the 32 a mask can name.
TEST(ZeroSamplesTest, SilenceVariant) {
  struct Case { unsigned bits; bool isFloat; unsigned char silent; };
  const Case cases[] = {{8, false, 0x80}, {16, false, 0}, {24, false, 0}, {32, false, 0},
                        {32, true, 0}, {64, true, 0}};
  for (const Case& c : cases) {
    const unsigned size = c.bits / 8, channels = 40, frames = 3;
    for (const bool planar : {false, true}) {
      GuardedBuffer block(size * channels * frames, 0x77);
      // The numbers are offset 1 and count 1 in frames, then the total frames and channels. The
      // planar form needs the total as the distance between channels, even though one frame is
      // touched.
      const bool ok = planar ? SilencePlanarSamplesWithOffset(block.data(), c.bits, c.isFloat, 1, 1, frames, channels)
                             : SilenceInterleavedSamplesWithOffset(block.data(), c.bits, c.isFloat, 1, 1, frames, channels);
      ASSERT_TRUE(ok);
      EXPECT_TRUE(block.GuardsIntact());
      for (unsigned k = 0; k < frames; ++k)
        for (unsigned i = 0; i < channels; ++i) {
          const unsigned element = planar ? i * frames + k : k * channels + i;
          EXPECT_EQ(block.data()[element * size + size - 1], k == 1 ? c.silent : 0x77)
              << c.bits << " bits, frame " << k << ", channel " << i << (planar ? " planar" : "");
        }
    }
    // The interleaved call silences channel 1 of two frames, elements 1 and 3; the planar call
    // then silences channel 0 of one frame, element 0. Element 2 must keep 0x77.
    GuardedBuffer masked(size * 4, 0x77);
    ASSERT_TRUE(SilenceInterleavedSamples(masked.data(), c.bits, c.isFloat, 2, 2, 0b10));
    ASSERT_TRUE(SilencePlanarSamples(masked.data(), c.bits, c.isFloat, 1, 2, 0b01));
    for (unsigned e = 0; e < 4; ++e)
      EXPECT_EQ(masked.data()[e * size], e % 2 == 1 || e == 0 ? c.silent : 0x77) << c.bits << " " << e;
  }
  unsigned char block[2] = {7, 7};
  // Silencing refuses formats such as 12-bit, whereas the run-time zeroing with offset accepts
  // that width and works with bits / 8 bytes.
  EXPECT_FALSE(SilenceInterleavedSamplesWithOffset(block, 12, false, 0, 1, 1, 2));
  EXPECT_FALSE(SilencePlanarSamples(block, 16, true, 1, 2, 3));
  EXPECT_EQ(block[0], 7);
}

TEST(ZeroSamplesTest, WithOffset) {
  struct Case {
    bool planar;
    unsigned bits;
    std::uint64_t offset, count, total;
    unsigned channels;
    std::uint64_t firstCleared, clearedFrames;
    std::size_t sampleSize;
  };
  // The range is clipped to the total: offset 10 and count 100 of 50 frames clear 40, and offset
  // 50 clears none. With count UINT64_MAX, offset + count would wrap to 0, so the clip has to
  // compare against total - offset, here 4 - 1 = 3.
  const Case cases[] = {
      {false, 16, 10, 100, 50, 2, 10, 40, 2},
      {false, 16, 50, 100, 50, 2, 0, 0, 2},
      {true, 16, 10, 100, 50, 3, 10, 40, 2},
      {true, 32, 0, 60, 50, 3, 0, 50, 4},
      {true, 32, 0, 60, 50, 0, 0, 0, 4},
      {true, 24, 3, 2, 8, 2, 3, 2, 3},
      {false, 24, 1, UINT64_MAX, 4, 3, 1, 3, 3},
      {false, 12, 1, 2, 4, 2, 1, 2, 1},  // run-time forms use bits / 8 bytes
      {true, 4, 0, 4, 4, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Four bits give a sample size of 0, and max still allots 4 * 2 * 1 = 8 bytes for that row.
    const std::size_t bytes = c.total * c.channels * std::max<std::size_t>(c.sampleSize, 1);
    GuardedBuffer block(bytes, 0x77);
    if (c.planar)
      ZeroPlanarSamplesWithOffset(block.data(), c.bits, false, c.offset, c.count, c.total, c.channels);
    else
      ZeroInterleavedSamplesWithOffset(block.data(), c.bits, false, c.offset, c.count, c.total, c.channels);
    EXPECT_TRUE(block.GuardsIntact());
    for (std::uint64_t k = 0; k < c.total; ++k)
      for (unsigned i = 0; i < c.channels; ++i)
        for (std::size_t b = 0; b < c.sampleSize; ++b) {
          const std::uint64_t element = c.planar ? i * c.total + k : k * c.channels + i;
          const bool cleared = k >= c.firstCleared && k < c.firstCleared + c.clearedFrames;
          EXPECT_EQ(block.data()[element * c.sampleSize + b], cleared ? 0 : 0x77)
              << c.bits << " bits, frame " << k << ", channel " << i;
        }
  }
  // The typed forms do the same with the element type's size.
  Sample24 packed[6];
  std::memset(packed, 0x11, sizeof packed);
  // Frame 1 of three in two planar channels is samples 1 and 4, so bytes 3 to 5 and 12 to 14 are
  // cleared. The byte walk below relies on Sample24 being exactly three bytes.
  ZeroPlanarSamplesWithOffset(packed, 1, 1, 3, 2);
  const unsigned char* raw = &packed[0].bytes[0];
  for (int i = 0; i < 18; ++i) EXPECT_EQ(raw[i], (i / 3 == 1 || i / 3 == 4) ? 0 : 0x11) << i;
}

}  // namespace
}  // namespace dsp
