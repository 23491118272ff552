// Every family, shape and type pair against the slow reference, on random cases.
#include <gtest/gtest.h>

#include "dsp/testing/convert_reference.h"

namespace dsp::testing {
namespace {

TEST(SampleConvertReferenceTest, RandomCasesMatchTheReferenceInEveryShape) {
  CaseRandom random(0x5EED0019u);  // fixed: a failure names its case and reproduces
  int counts[static_cast<int>(Family::Count)] = {};
  for (int i = 0; i < 15000; ++i) {
    const Case c = MakeRandomCase(random);
    ++counts[static_cast<int>(c.family)];
    const std::string failure = RunCase(c);
    // Stops at the first mismatch. The index is enough to find the case again, because the seed
    // and the order of draws are fixed.
    ASSERT_TRUE(failure.empty()) << "case " << i << ": " << failure;
  }
  // Guards the coverage of the random draw: a family that came up too rarely would otherwise pass
  // almost untested.
  for (int f = 0; f < static_cast<int>(Family::Count); ++f)
    EXPECT_GT(counts[f], 500) << FamilyName(static_cast<Family>(f));
}

TEST(SampleConvertReferenceTest, EveryTypePairOfEveryFamily) {
  CaseRandom random(19);
  for (int f = 0; f < static_cast<int>(Family::Count); ++f)
    for (const Format dst : kFormats)
      for (const Format src : kFormats) {
        Case c = MakeRandomCase(random);
        c.family = static_cast<Family>(f);
        c.dst = dst;
        c.src = src;
        c.dstChannels = c.srcChannels = 3;
        c.dstFrames = c.srcFrames = c.dstTotalFrames = c.srcTotalFrames = 37;
        c.dstOffset = c.srcOffset = 0;
        // With no cap of its own, the case is limited by the 37 frames set on both sides.
        c.maxFrames = UINT64_MAX;
        c.dstPlacement = f % 2 ? Interleaved : Planar;
        c.dstMisalign = dst.bits == 24 ? 1 : 0;
        c.srcMisalign = src.bits == 24 ? 1 : 0;
        // Must follow the assignments above, so that the source is filled for the final formats
        // and sizes and not for those first drawn.
        FillSource(random, c);
        const std::string failure = RunCase(c);
        EXPECT_TRUE(failure.empty()) << failure;
      }
}

}  // namespace
}  // namespace dsp::testing
