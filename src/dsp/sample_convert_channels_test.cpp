/*
 * Checks copies whose two sides differ in channel count, offset or layout, through typed pairs and
 * through forms that take a format at run time. Destinations are prefilled, so a test can compare
 * the returned frame count and also see which samples stayed untouched. The count is the smallest
 * of the frames left on either side and any frame limit, and is 0 when nothing can be copied.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dsp/sample_convert_copy.h"

namespace dsp {
namespace {

TEST(ChannelCountTest, StereoIntoSixChannelsZeroesTheRest) {
  const short stereo[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<int> dst(60, -5);
  EXPECT_EQ(CopyConvertInterleavedAudio(dst.data(), 32, false, 10, 6, stereo, 16, false, 4, 2), 4u);
  for (int k = 0; k < 10; ++k)
    for (int i = 0; i < 6; ++i) {
      // Short to int shifts left by 16 bits, so 1 becomes 65536. Frames 0 to 3 hold two converted
      // channels and four zeros; frames 4 to 9 keep -5, so zeroing must stop with the copied
      // frames.
      const int expected = k >= 4 ? -5 : i < 2 ? stereo[k * 2 + i] * 65536 : 0;
      EXPECT_EQ(dst[k * 6 + i], expected) << "frame " << k << " channel " << i;
    }
  // The zero of an unsigned 8-bit destination is byte 0x00, not its silence 128.
  std::vector<unsigned char> bytes(12, 0x77);
  // The eight values now count as two planes, 1 to 4 and 5 to 8. The third destination plane has
  // no source and starts at element 2 * 4 = 8.
  EXPECT_EQ(CopyConvertPlanarAudio(bytes.data(), 0, 4, 3, stereo, 0, 4, 2, 4), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(bytes[8 + k], 0);
}

TEST(ChannelCountTest, SixChannelsIntoStereoReadOnlyTheFirstTwo) {
  std::vector<short> six(6 * 3);
  // Each sample holds frame * 6 + channel, so channel 0 is 0, 6, 12 and channel 1 is 1, 7, 13.
  for (std::size_t i = 0; i < six.size(); ++i) six[i] = static_cast<short>(i);
  std::vector<float> planes(2 * 3, -1.0f);
  EXPECT_EQ(CopyConvertInterleavedToPlanarAudio(planes.data(), 0, 3, 2, six.data(), 3, 6), 3u);
  const float expected[6] = {0, 6, 12, 1, 7, 13};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(planes[i], expected[i] * 0x1p-15f) << i;
}

TEST(ChannelCountTest, FrameCountsOfEachFamily) {
  std::vector<double> src(400, 0.5);
  std::vector<double> dst(400, 0.0);
  // The source has 100 - 90 = 10 frames left, fewer than the 50 the destination takes.
  EXPECT_EQ(CopyConvertPlanarToInterleavedAudio(dst.data(), 50, 2, src.data(), 90, 100, 2), 10u);
  EXPECT_EQ(CopyConvertInterleavedToPlanarAudio(dst.data(), 5, 8, 2, src.data(), 50, 2), 3u);
  EXPECT_EQ(CopyConvertPlanarAudio(dst.data(), 3, 10, 2, src.data(), 4, 20, 2, UINT64_MAX), 7u);
  EXPECT_EQ(CopyConvertPlanarAudio(dst.data(), 3, 10, 2, src.data(), 4, 20, 2, 0), 0u);
  // UINT64_MAX acts as no limit on this side; the 10 - 7 = 3 source frames decide.
  EXPECT_EQ(CopyConvertPlanarToInterleavedAudio(dst.data(), UINT64_MAX, 2, src.data(), 7, 10, 3), 3u);
  EXPECT_EQ(CopyConvertInterleavedAudio(dst.data(), UINT64_MAX, 2, src.data(), 9, 2), 9u);
  EXPECT_EQ(CopyConvertPlanarToInterleavedAudio(dst.data(), 50, 2, src.data(), 100, 100, 2), 0u);
  EXPECT_EQ(CopyConvertInterleavedAudio(dst.data(), 4, 0, src.data(), 4, 2), 0u);
  EXPECT_EQ(CopyConvertInterleavedAudio(dst.data(), 4, 2, src.data(), 4, 0), 0u);
  for (const auto& bad : {std::pair{24u, true}, {64u, false}}) {
    EXPECT_EQ(CopyConvertInterleavedAudio(static_cast<void*>(dst.data()), bad.first, bad.second, 4, 2, src.data(), 4, 2), 0u);
    EXPECT_EQ(CopyConvertPlanarAudio(dst.data(), 0, 4, 2, src.data(), bad.first, bad.second, 0, 4, 2, 4), 0u);
  }
  // This expectation passes for 0.0 and 0.5 alone: a sample was either left as it was or copied
  // unchanged.
  for (double v : dst) EXPECT_EQ(v, v == 0.0 ? 0.0 : 0.5);
}

TEST(RoutedCopyTest, ExamplesOfEachRoute) {
  // Interleaved stereo float, 1000 frames from 200, into interleaved stereo short of 512 from 100.
  std::vector<float> src(2000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i) / 4096.0f;
  std::vector<short> dst(1024, -9);
  EXPECT_EQ(CopyConvertAudio(dst.data(), 16, false, 100, 512, 2, Interleaved, src.data(), 32, true, 200,
                             1000, 2, Interleaved, 1000),
            412u);
  for (int k = 0; k < 512; ++k)
    for (int c = 0; c < 2; ++c) {
      // Destination frame k comes from source frame k + 100, the difference of the two offsets.
      // For k = 100, c = 0 that is src[400] = 400 / 4096, which becomes 3200.
      const short expected = k < 100 ? -9 : static_cast<short>((src[(k + 100) * 2 + c] * 32768.0f));
      ASSERT_EQ(dst[k * 2 + c], expected) << k;
    }

  // Planar mono double into interleaved stereo int: channel 1 is zero.
  std::vector<double> mono(48, -0.5);
  std::vector<int> stereo(96, 3);
  EXPECT_EQ(CopyConvertAudio(stereo.data(), 0, 48, 2, Interleaved, mono.data(), 0, 48, 1, Planar, 48), 48u);
  for (int k = 0; k < 48; ++k) {
    EXPECT_EQ(stereo[k * 2], -1073741824);
    EXPECT_EQ(stereo[k * 2 + 1], 0);
  }

  // Planar to planar: 3 frames fit at destination offset 5 of 8.
  std::vector<short> planesIn(200, 100);
  std::vector<short> planesOut(16, 1);
  // Both planes are 8 long, so the 3 copied frames land at elements 5 to 7 and again at 13 to 15.
  EXPECT_EQ(CopyConvertAudio(planesOut.data(), 5, 8, 2, Planar, planesIn.data(), 0, 100, 2, Planar, 100), 3u);
  const std::vector<short> expectedPlanes = {1, 1, 1, 1, 1, 100, 100, 100, 1, 1, 1, 1, 1, 100, 100, 100};
  EXPECT_EQ(planesOut, expectedPlanes);
}

TEST(RoutedCopyTest, NothingCopiedForBadPlacementsOffsetsAndLimits) {
  std::vector<float> src(64, 0.25f);
  std::vector<float> dst(64, 2.0f);
  const auto before = dst;
  const auto bad = static_cast<AudioChannelPlacement>(2);
  EXPECT_EQ(CopyConvertAudio(dst.data(), 0, 8, 2, bad, src.data(), 0, 8, 2, Planar, 8), 0u);
  EXPECT_EQ(CopyConvertAudio(dst.data(), 0, 8, 2, Planar, src.data(), 0, 8, 2, bad, 8), 0u);
  EXPECT_EQ(CopyConvertAudio(dst.data(), 8, 8, 2, Planar, src.data(), 0, 8, 2, Planar, 8), 0u);
  for (auto placement : {Planar, Interleaved})
    EXPECT_EQ(CopyConvertAudio(dst.data(), 0, 8, 2, placement, src.data(), 0, 8, 2, placement, 0), 0u);
  EXPECT_EQ(CopyConvertAudio(static_cast<void*>(dst.data()), 24, true, 0, 8, 2, Planar, src.data(), 0, 8, 2, Planar, 8), 0u);
  // This comparison must come before the loop below, whose calls do write to dst.
  EXPECT_EQ(dst, before);
  // Each pairing of layouts has min(8 - 2, 16 - 5) = 6 frames to copy.
  for (auto dp : {Planar, Interleaved})
    for (auto sp : {Planar, Interleaved})
      EXPECT_EQ(CopyConvertAudio(dst.data(), 2, 8, 2, dp, src.data(), 5, 16, 2, sp, UINT64_MAX), 6u);
}

}  // namespace
}  // namespace dsp
