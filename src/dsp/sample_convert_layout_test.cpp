/*
 * Checks the layout conversions and their offset windows on small arrays with hand-worked results.
 * Several destinations are pre-filled with a marker value or have a spare slot, so a write outside
 * the expected range shows up when the whole buffer is compared. One group covers complete blocks,
 * saturation and rejected formats; the other covers windows, their limits and the returned frame
 * counts. Calls mix typed pointers with run-time formats, so overload choice is exercised along
 * with the conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/sample_convert_copy.h"

namespace dsp {
namespace {

constexpr short kUntouched = -7;

TEST(InterleaveTest, StereoRoundTripAndThreeChannelsOf24Bit) {
  const short interleaved[6] = {10, 20, 11, 21, 12, 22};  // L0 R0 L1 R1 L2 R2
  // The seventh slot is a guard: 3 stereo frames fill six samples, and the comparison below also
  // fails if a seventh is written.
  short planar[7] = {0, 0, 0, 0, 0, 0, kUntouched};
  ASSERT_TRUE(CopyConvertInterleavedToPlanar(planar, 16, false, interleaved, 3, 2, 16, false));
  const short expectedPlanar[7] = {10, 11, 12, 20, 21, 22, kUntouched};
  EXPECT_EQ(std::memcmp(planar, expectedPlanar, sizeof planar), 0);
  // Four arguments use the typed pair, so the way back takes another overload than the way out.
  short back[6] = {};
  CopyConvertPlanarToInterleaved(back, planar, 3, 2);
  EXPECT_EQ(std::memcmp(back, interleaved, sizeof back), 0);

  // L0 M0 R0 L1 M1 R1 of 24-bit into float planes L0 L1 M0 M1 R0 R1.
  const Sample24 lmr[6] = {{{1, 0, 0}}, {{2, 0, 0}}, {{3, 0, 0}}, {{4, 0, 0}}, {{0xFF, 0xFF, 0xFF}}, {{0, 0, 0x80}}};
  float planes[6] = {};
  ASSERT_TRUE(CopyConvertInterleavedToPlanar(planes, lmr, 2, 3, 24, false));
  // The 24-bit bytes are little-endian and scaled by 2^-23: {0xFF, 0xFF, 0xFF} is -1, and {0, 0,
  // 0x80} is -2^23, which gives exactly -1.0. These powers of two are exact in float, so plain
  // equality is enough.
  const float expected[6] = {1 * 0x1p-23f, 4 * 0x1p-23f, 2 * 0x1p-23f, -1 * 0x1p-23f, 3 * 0x1p-23f, -1.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(planes[i], expected[i]) << i;
}

TEST(InterleaveTest, SaturatesAndRejectsFormatsAlike) {
  const float loud[4] = {100000.0f, -100000.0f, 100000.0f, -100000.0f};
  // The same four samples are read as 4 x 1, 2 x 2 and 1 x 4 frames by channels, so saturation is
  // checked for several shapes.
  for (unsigned channels : {1u, 2u, 4u}) {
    short out[4] = {};
    ASSERT_TRUE(CopyConvertPlanarToInterleaved(out, 16, false, loud, 4 / channels, channels, 32, true));
    const std::uint64_t frames = 4 / channels;
    for (std::uint64_t k = 0; k < frames; ++k)
      for (unsigned i = 0; i < channels; ++i)
        EXPECT_EQ(out[k * channels + i], loud[i * frames + k] > 0 ? 32767 : -32768) << channels << " channels";
    short deinterleaved[4] = {};
    ASSERT_TRUE(CopyConvertInterleavedToPlanar(deinterleaved, loud, 4 / channels, channels, 32, true));
    for (int i = 0; i < 4; ++i) {
      const std::uint64_t frames = 4 / channels;
      // Slot i of the planar result is frame i % frames of channel i / frames. With 2 channels and
      // 2 frames, slot 1 comes from loud[1 * 2 + 0] = loud[2], which is positive and becomes
      // 32767.
      const float source = loud[(i % frames) * channels + i / frames];
      EXPECT_EQ(deinterleaved[i], source > 0 ? 32767 : -32768) << channels << " channels";
    }
  }
  short dst[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
  const short src[4] = {1, 2, 3, 4};
  EXPECT_FALSE(CopyConvertInterleavedToPlanar(dst, 16, false, src, 2, 2, 64, false));
  EXPECT_FALSE(CopyConvertPlanarToInterleaved(dst, 16, true, src, 2, 2, 16, false));
  EXPECT_FALSE(CopyConvertPlanarToInterleaved(dst, 16, true, src, 2, 2));
  // Zero frames or zero channels with a supported format are a success that writes nothing, unlike
  // the rejected formats above. The loop below covers all five calls at once.
  EXPECT_TRUE(CopyConvertInterleavedToPlanar(dst, 16, false, src, 0, 2, 16, false));
  EXPECT_TRUE(CopyConvertInterleavedToPlanar(dst, 16, false, src, 2, 0, 16, false));
  for (short v : dst) EXPECT_EQ(v, kUntouched);
}

// The window families, with each side's format right after its pointer in the dispatcher.
TEST(WindowTest, ExamplesOfEachFamily) {
  const short planes[8] = {0, 1, 2, 3, 10, 11, 12, 13};  // two planes of 4
  struct Case {
    const char* what;
    std::uint64_t result;
    std::vector<short> expected;  // destination after the call
  };
  // Returns the count together with the destination, so each case can compare the complete buffer,
  // including the slots that must stay untouched. Cases with other sizes reassign dst first.
  auto run = [&](int which) {
    std::vector<short> dst(10, kUntouched);
    std::uint64_t n = 0;
    switch (which) {
      case 0: n = CopyConvertPlanarToInterleavedWithOffset(dst.data(), 16, false, 8, planes, 16, false, 1, 4, 2); break;
      case 1: n = CopyConvertPlanarToInterleavedWithOffset(dst.data(), 10, planes, 0, 4, 2); break;
      case 2: {
        const short interleaved[10] = {100, 200, 101, 201, 102, 202, 103, 203, 104, 204};
        dst.assign(8, kUntouched);
        n = CopyConvertInterleavedToPlanarWithOffset(dst.data(), 16, false, 2, 4, interleaved, 16, false, 5, 2);
        break;
      }
      case 3: {
        std::vector<short> src(12, 5);
        dst.assign(16, kUntouched);
        // Destination planes of 8 from offset 5 have room for 3, source planes of 6 from offset 4
        // have 2 left, and the cap is 10, so 2 frames land at slots 5, 6 and 13, 14.
        n = CopyConvertPlanarWithOffset(dst.data(), 16, false, 5, 8, src.data(), 16, false, 4, 6, 2, 10);
        break;
      }
      case 4: {
        const short mono[3] = {7, 8, 9};
        dst.assign(6, kUntouched);
        n = CopyConvertInterleavedToPlanarWithOffset(dst.data(), 2, 6, mono, 3, 1);
        break;
      }
    }
    return std::make_pair(n, dst);
  };
  const short u = kUntouched;
  const Case cases[] = {
      {"planar to interleaved from offset 1", 3, {1, 11, 2, 12, 3, 13, u, u, u, u}},
      {"whole planes equal the plain interleave", 4, {0, 10, 1, 11, 2, 12, 3, 13, u, u}},
      {"interleaved into planes at offset 2", 2, {u, u, 100, 101, u, u, 200, 201}},
      {"planar windows, limit by both ends", 2, {u, u, u, u, u, 5, 5, u, u, u, u, u, u, 5, 5, u}},
      {"one channel lands in order from the offset", 3, {u, u, 7, 8, 9, u}},
  };
  for (int i = 0; i < 5; ++i) {
    const auto [n, dst] = run(i);
    EXPECT_EQ(n, cases[i].result) << cases[i].what;
    EXPECT_EQ(dst, cases[i].expected) << cases[i].what;
  }
}

TEST(WindowTest, NothingToCopyAndLimitsOfTheLargestValue) {
  std::vector<float> dst(16, -7.0f);
  const std::vector<float> src(16, 0.25f);
  const std::vector<float> before = dst;
  // Offsets equal to the plane length are tested here and in the next call; a limit of 0 and then
  // a channel count of 0 follow. All must leave dst equal to its copy.
  EXPECT_EQ(CopyConvertPlanarToInterleavedWithOffset(dst.data(), 4, src.data(), 4, 4, 2), 0u);
  EXPECT_EQ(CopyConvertInterleavedToPlanarWithOffset(dst.data(), 4, 4, src.data(), 4, 2), 0u);
  EXPECT_EQ(CopyConvertPlanarWithOffset(dst.data(), 0, 8, src.data(), 0, 8, 2, 0), 0u);
  EXPECT_EQ(CopyConvertPlanarWithOffset(dst.data(), 0, 8, src.data(), 0, 8, 0, 8), 0u);
  for (const auto& bad : {std::pair{24u, true}, {64u, false}, {16u, true}, {12u, false}}) {
    EXPECT_EQ(CopyConvertPlanarWithOffset(static_cast<void*>(dst.data()), bad.first, bad.second, 0, 8, src.data(), 32, true, 0, 8, 2, 8), 0u);
    EXPECT_EQ(CopyConvertPlanarWithOffset(dst.data(), 32, true, 0, 8, src.data(), bad.first, bad.second, 0, 8, 2, 8), 0u);
    EXPECT_EQ(CopyConvertPlanarToInterleavedWithOffset(dst.data(), 8, src.data(), bad.first, bad.second, 0, 8, 2), 0u);
    EXPECT_EQ(CopyConvertInterleavedToPlanarWithOffset(static_cast<void*>(dst.data()), bad.first, bad.second, std::uint64_t{0}, std::uint64_t{8}, src.data(), std::uint64_t{8}, 2u), 0u);
  }
  EXPECT_EQ(dst, before);
  // No offset plus count may wrap: the largest limit still gives the frames left.
  EXPECT_EQ(CopyConvertPlanarToInterleavedWithOffset(dst.data(), UINT64_MAX, src.data(), 3, 8, 2), 5u);
  EXPECT_EQ(CopyConvertInterleavedToPlanarWithOffset(dst.data(), 6, 8, src.data(), UINT64_MAX, 2), 2u);
  EXPECT_EQ(CopyConvertPlanarWithOffset(dst.data(), 5, 8, src.data(), 1, 8, 2, UINT64_MAX), 3u);
}

TEST(WindowTest, UnsignedCharAndSaturationOnEveryPath) {
  const unsigned char bytes[4] = {0, 255, 0, 255};
  short out[8] = {};
  EXPECT_EQ(CopyConvertPlanarWithOffset(out, 1, 4, bytes, 0, 2, 2, 8), 2u);
  EXPECT_EQ(out[1], -32768);
  // Unsigned bytes are centred on 128, so 255 becomes (255 - 128) * 256 = 32512 and not 32767,
  // while 0 becomes -128 * 256 = -32768. The destination offset of 1 moves the first plane to
  // out[1] and out[2].
  EXPECT_EQ(out[2], 32512);
  const float loud[4] = {100000.0f, -100000.0f, 100000.0f, -100000.0f};
  unsigned char u8[4] = {};
  EXPECT_EQ(CopyConvertInterleavedToPlanarWithOffset(u8, 0, 2, loud, 2, 2), 2u);
  EXPECT_EQ(u8[0], 255);
  EXPECT_EQ(u8[1], 255);
  EXPECT_EQ(u8[2], 0);
  EXPECT_EQ(u8[3], 0);
}

}  // namespace
}  // namespace dsp
