/*
 * Exercises the FFmpeg-backed codec parameters in both directions: records copied into the holder
 * classes, and JSON turned back into records. Most cases fill a Record by hand, pass it to a
 * parameter class, then check the block, the JSON or the description that comes out. Allocation
 * failures are provoked by lowering FFmpeg's process-wide ceiling inside an inner scope, so the
 * checks after that scope run with normal allocation again.
 */
#include "media/format/lavx_codec_params.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

#include "media/format/compressed_codec_params.h"
#include "media/format/internal/lavx_extradata.h"

namespace media {
namespace {

using media_testing::Parse;

// A fresh FFmpeg record, released with the test.
struct Record {
  AVCodecParameters* par = avcodec_parameters_alloc();
  // Frees the extradata along with the record, so a test that attaches its own must allocate it
  // with FFmpeg's allocator.
  ~Record() { avcodec_parameters_free(&par); }
};

TEST(LavxParamsTest, ExtradataFromJson) {
  struct Case { const wchar_t* json; bool ok; std::vector<uint8_t> bytes; };
  // An empty array is accepted and still yields a non-null buffer holding only padding. Numbers
  // keep their low byte: 258 - 256 = 2. A text is refused.
  const Case cases[] = {
      {L"{\"extradata\":[]}", true, {}},
      {L"{\"extradata\":[1,2,258]}", true, {1, 2, 2}},
      {L"{\"extradata\":\"abc\"}", false, {}},
  };
  for (const Case& c : cases) {
    Record r;
    EXPECT_EQ(lavx::AVCodecParameters_SetFromJson(*r.par, Parse(c.json)), c.ok) << c.json;
    ASSERT_EQ(r.par->extradata_size, static_cast<int>(c.bytes.size())) << c.json;
    if (!c.ok) {
      EXPECT_EQ(r.par->extradata, nullptr);
      continue;
    }
    ASSERT_NE(r.par->extradata, nullptr);
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(r.par->extradata[i], c.bytes[i]);
    // Decoders may read beyond the payload, so the padding after the last byte has to exist and be
    // zero.
    for (int i = 0; i < AV_INPUT_BUFFER_PADDING_SIZE; ++i)
      EXPECT_EQ(r.par->extradata[c.bytes.size() + i], 0) << c.json;
  }
}

// FFmpeg's own allocation ceiling makes its allocations fail; restored for the next test.
struct AllocationCeiling {
  // The ceiling is global to the process, not to a record or thread; every FFmpeg allocation made
  // while this object lives is subject to it.
  explicit AllocationCeiling(size_t bytes) { av_max_alloc(bytes); }
  ~AllocationCeiling() { av_max_alloc(INT_MAX); }
};

TEST(LavxParamsTest, ExtradataLimitAndFailedAllocations) {
  const JSON::Value four = Parse(L"[1,2,3,4]");
  Record r;
  // The last argument is an inclusive limit on the number of bytes: four elements pass with 4 and
  // fail with 3.
  EXPECT_TRUE(lavx::ReadExtradata(*r.par, four, 4));
  EXPECT_EQ(r.par->extradata_size, 4);
  // Above the limit: refused, and the old block is gone rather than left half-replaced.
  EXPECT_FALSE(lavx::ReadExtradata(*r.par, four, 3));
  EXPECT_EQ(r.par->extradata, nullptr);
  EXPECT_EQ(r.par->extradata_size, 0);
  {
    // Four bytes plus the padding come to one byte more than this ceiling, so the buffer cannot be
    // allocated.
    AllocationCeiling ceiling(lavx::kExtradataPadding + 3);
    EXPECT_FALSE(lavx::ReadExtradata(*r.par, four));
    EXPECT_EQ(r.par->extradata, nullptr);
    EXPECT_EQ(r.par->extradata_size, 0);
  }
}

TEST(LavxParamsTest, FailedCopyLeavesNoBlock) {
  Record src;
  src.par->codec_type = AVMEDIA_TYPE_AUDIO;
  src.par->codec_id = AV_CODEC_ID_MP3;
  const size_t big = 100000;
  src.par->extradata = static_cast<uint8_t*>(av_mallocz(big + AV_INPUT_BUFFER_PADDING_SIZE));
  ASSERT_NE(src.par->extradata, nullptr);
  src.par->extradata_size = static_cast<int>(big);

  // Filled before the ceiling drops, so that the later call has an existing block to replace.
  LavxAudioCodecParametersData data;
  data.SetAvCodecParameters(*src.par);
  ASSERT_NE(data.av_codec_pars.Block(), nullptr);
  {
    // The record itself fits, its extradata does not: avcodec_parameters_copy fails.
    AllocationCeiling ceiling(big / 2);
    LavxCodecParametersBlock block;
    EXPECT_FALSE(block.SetBlock(*src.par));
    EXPECT_EQ(block.Block(), nullptr);
    data.SetAvCodecParameters(*src.par);  // replacing a block that was there
    EXPECT_EQ(data.av_codec_pars.Block(), nullptr);
    EXPECT_EQ(data.GetDecriptionString(), L"");
    // Copying a holder without a block gives another one without a block, not an empty record.
    LavxCodecParametersBlock copy(block);
    EXPECT_EQ(copy.Block(), nullptr);
  }
  // The same source copies once the ceiling is restored, which ties the failures above to
  // allocation and not to the record.
  LavxCodecParametersBlock block;
  ASSERT_TRUE(block.SetBlock(*src.par));
  EXPECT_EQ(block.Block()->extradata_size, static_cast<int>(big));
}

TEST(LavxParamsTest, RecordFromOutsideIsSanitised) {
  Record r;
  // Out-of-range values do not make the call fail; they are replaced field by field, so the valid
  // height of 720 survives next to a width of -5.
  EXPECT_TRUE(lavx::AVCodecParameters_SetFromJson(*r.par, Parse(
      L"{\"common\":{\"codec_type\":\"video\",\"codec_id\":999999,\"bits_per_coded_sample\":-3},"
      L"\"video\":{\"format\":100000,\"width\":-5,\"height\":720},"
      L"\"audio\":{\"format\":77,\"channels\":-2,\"sample_rate\":-1}}")));
  // Zero is AVMEDIA_TYPE_VIDEO in FFmpeg, whereas a fresh record starts at -1, the unknown type.
  EXPECT_EQ(r.par->codec_type, 0);
  EXPECT_EQ(r.par->codec_id, AV_CODEC_ID_NONE);
  EXPECT_EQ(r.par->bits_per_coded_sample, 0);
  EXPECT_EQ(r.par->width, 0);
  EXPECT_EQ(r.par->height, 720);
  // Both sections write the same format field. 77 is no sample format, so it ends as -1.
  EXPECT_EQ(r.par->format, AV_SAMPLE_FMT_NONE);  // the audio format is the one that stays
  EXPECT_EQ(r.par->ch_layout.nb_channels, 0);
  EXPECT_EQ(r.par->sample_rate, 0);
  // The video section gives no aspect ratio, yet the result is 0/0 and not the 0/1 of a fresh
  // record: a section that is present also overwrites this omitted value.
  EXPECT_EQ(r.par->sample_aspect_ratio.num, 0);
  EXPECT_EQ(r.par->sample_aspect_ratio.den, 0);
}

TEST(LavxParamsTest, ChannelLayoutsRoundTrip) {
  struct Case { uint64_t mask; int channels; };
  // 0x60F has four bits set in 0x00F and two in 0x600, hence six channels. Mask 0 stands for a
  // layout that knows its channel count but not the speaker positions.
  const Case cases[] = {{0x60F, 6}, {0, 6}, {AV_CH_LAYOUT_STEREO, 2}};
  for (const Case& c : cases) {
    Record r;
    if (c.mask) av_channel_layout_from_mask(&r.par->ch_layout, c.mask);
    else { r.par->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC; r.par->ch_layout.nb_channels = c.channels; }
    r.par->codec_type = AVMEDIA_TYPE_AUDIO;
    r.par->codec_id = AV_CODEC_ID_AC3;
    r.par->sample_rate = 48000;
    AC3AudioCodecParameters pars;
    pars.SetAvCodecParameters(*r.par);
    JSON::Value json;
    pars.GetToJson(json);
    // The AC3 class writes "lavc-codecpars" at the top level, without the "data" wrapper of the
    // generic classes. An unspecified layout is written as mask 0, so the channel count has to
    // travel separately.
    EXPECT_EQ(static_cast<unsigned long>(json[L"lavc-codecpars"][L"audio"][L"channel_layout"]), c.mask);
    EXPECT_EQ(static_cast<int>(json[L"lavc-codecpars"][L"audio"][L"channels"]), c.channels);
    AC3AudioCodecParameters back;
    EXPECT_TRUE(back.SetFromJson(json));
    const AVCodecParameters* b = back.av_codec_pars.Block();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ch_layout.nb_channels, c.channels);
    EXPECT_EQ(b->ch_layout.order, c.mask ? AV_CHANNEL_ORDER_NATIVE : AV_CHANNEL_ORDER_UNSPEC);
    // The mask has a meaning only in native order, so it is not compared for the unspecified
    // layout.
    if (c.mask) {
      EXPECT_EQ(b->ch_layout.u.mask, c.mask);
    }
    EXPECT_EQ(b->codec_id, AV_CODEC_ID_AC3);
    EXPECT_EQ(b->sample_rate, 48000);
    // Comparing the texts of a second export also catches differences in members not checked one
    // by one above.
    JSON::Value again;
    back.GetToJson(again);
    EXPECT_EQ(again.GetString(), json.GetString());
  }
}

TEST(LavxParamsTest, DescriptionsAndEmptyObjects) {
  Record r;
  r.par->codec_id = AV_CODEC_ID_H264;
  r.par->bit_rate = 4000000;
  r.par->profile = 100;
  r.par->level = 40;
  H264VideoCodecParameters h264;
  h264.SetAvCodecParameters(*r.par);
  EXPECT_EQ(h264.GetCodecParamsDecriptionString(), L"lavc:h264; bitrate=4000000; profile=100; level=40");

  r.par->codec_id = AV_CODEC_ID_MP2;
  // The bit rate is printed as unsigned 64-bit, so -1 appears as 2^64 - 1.
  r.par->bit_rate = -1;
  LavxAudioCodecParameters audio;
  audio.SetAvCodecParameters(*r.par);
  EXPECT_EQ(audio.GetCodecParamsDecriptionString(), L"lavc:mp2; bitrate=18446744073709551615");

  AC3AudioCodecParameters ac3;
  EXPECT_EQ(ac3.GetCodecParamsDecriptionString(), L"");
  JSON::Value json;
  ac3.GetToJson(json);
  EXPECT_EQ(json.GetString(), L"{}");
  LavxVideoCodecParameters generic;
  JSON::Value wrapped;
  generic.GetToJson(wrapped);
  EXPECT_EQ(wrapped.GetString(), L"{\"data\":{}}");

  // An empty object still creates a block, unlike a default-constructed holder. That is why the
  // description below reads "none" with bitrate 0 instead of being empty.
  AacAudioCodecParameters aac;
  EXPECT_TRUE(aac.SetFromJson(Parse(L"{}")));
  ASSERT_NE(aac.av_codec_pars.Block(), nullptr);
  EXPECT_EQ(aac.av_codec_pars.Block()->codec_type, AVMEDIA_TYPE_UNKNOWN);  // fresh-block defaults
  EXPECT_EQ(aac.av_codec_pars.Block()->profile, FF_PROFILE_UNKNOWN);
  EXPECT_EQ(aac.GetCodecParamsDecriptionString(), L"lavc:none; bitrate=0");
}

TEST(LavxParamsTest, GenericClassesKeepTheirBlockWithoutData) {
  Record r;
  r.par->codec_id = AV_CODEC_ID_OPUS;
  r.par->bit_rate = 64000;
  LavxAudioCodecParameters p;
  p.SetAvCodecParameters(*r.par);
  // JSON without "data" counts as success and leaves both the block and the cached bit rate as
  // they were.
  EXPECT_TRUE(p.SetFromJson(Parse(L"{\"x\":1}")));
  EXPECT_EQ(p.bit_rate, 64000);
  JSON::Value json;
  p.GetToJson(json);
  LavxAudioCodecParameters back;
  EXPECT_TRUE(back.SetFromJson(json));
  EXPECT_EQ(back.av_codec_pars.Block()->codec_id, AV_CODEC_ID_OPUS);
  // The cached bit rate is not a JSON member of its own here; it has to be refreshed from the
  // record that was read.
  EXPECT_EQ(back.bit_rate, 64000);
}

TEST(LavxParamsTest, ClonesOwnTheirBlocks) {
  Record r;
  r.par->codec_id = AV_CODEC_ID_HEVC;
  uint8_t extra[3] = {9, 8, 7};
  r.par->extradata = static_cast<uint8_t*>(av_mallocz(3 + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(r.par->extradata, extra, 3);
  r.par->extradata_size = 3;
  auto original = std::make_shared<H265VideoCodecParameters>();
  original->SetAvCodecParameters(*r.par);
  auto clone = original->Clone();
  // Dereferencing the pointer gives the base class, whose virtual conversion operator returns the
  // object only if its class overrides that cast.
  H265VideoCodecParameters* copy = *clone;
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->av_codec_pars.Block(), original->av_codec_pars.Block());
  // The original's block and then the original itself are released first, so reading byte 2
  // afterwards shows that the clone has its own extradata, not just its own record.
  original->FreeAvCodecParameters();
  original.reset();
  EXPECT_EQ(copy->av_codec_pars.Block()->extradata[2], 7);
  // Equality looks at the class alone: a default-constructed H265 set matches although it has no
  // block.
  EXPECT_TRUE(copy->IsEqualTo(H265VideoCodecParameters()));
  EXPECT_FALSE(copy->IsEqualTo(H264VideoCodecParameters()));
  EXPECT_EQ(static_cast<AacAudioCodecParameters*>(*clone), nullptr);
}

}  // namespace
}  // namespace media
