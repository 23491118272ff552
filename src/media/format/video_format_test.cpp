/*
 * Checks the codec and colour-space helpers, the raster layout table and VideoFormat's sizes,
 * comparison, description and JSON form. The expectations hold only once the layout table and the
 * name converters have been built. Most tests set up a format and compare its derived values with
 * numbers worked out by hand, and the last one sends H.264 parameters through JSON and back.
 */
#include "media/format/video_format.h"

#include <gtest/gtest.h>

#include "media/testing/json_text.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/format/compressed_codec_params.h"
#include "media/format/raster_layout.h"
#include "media/format/video_types.h"

namespace media {
namespace {

using media_testing::Parse;

TEST(VideoTypesTest, NamesAndPredicates) {
  EXPECT_EQ(VideoCodecTypeToName(VideoCodecOther), L"VC_OTHER");
  // A value without a name gives an empty string, unlike VideoCodecUndefined, which has a name of
  // its own.
  EXPECT_EQ(VideoCodecTypeToName(static_cast<VideoCodecType>(18)), L"");
  EXPECT_EQ(VideoCodecTypeToName(VideoCodecUndefined), L"Undefined");
  // Lookup is case-sensitive, and a failed lookup gives 0, the undefined type.
  EXPECT_EQ(VideoCodecNameToType(L"h264avc"), 0u);
  EXPECT_EQ(VideoCodecNameToType(L"H264AVC"), 15u);
  EXPECT_EQ(VideoCodecNameToType(L""), 0u);
  EXPECT_EQ(StrToColorSpace(L"BT_709"), 3u);
  EXPECT_EQ(StrToColorSpace(L"BT.709"), 0u);
  // The undefined colour space counts both as RGB and as valid, so neither predicate can be used
  // to detect that a space was set.
  EXPECT_TRUE(IsRgbColorSpace(ColorSpaceUndefined));
  EXPECT_TRUE(IsValidColorSpace(ColorSpaceUndefined));
  EXPECT_FALSE(IsValidColorSpace(static_cast<ColorSpace>(8)));
  EXPECT_TRUE(IsYuvPixelVideoType(VideoCodecYUYV422));
  EXPECT_FALSE(IsRasterVideoType(VideoCodecMPEG2));
}

TEST(VideoTypesTest, ColourConversionPicksTheSpaceConverter) {
  // Strong colours are needed to tell the converters apart: for black or grey, the BT.601 and
  // BT.709 matrices give the same result.
  const unsigned int orange = 0x00FF8000, blue = 0x000000FF;
  EXPECT_EQ(BGR2YUYV(ColorSpaceFCC, orange, blue), BGR2YUYV(ColorSpaceBT601, orange, blue));
  EXPECT_EQ(BGR2YUYV(ColorSpaceSMPTE240, orange, blue), BGR2YUYV(ColorSpaceBT709, orange, blue));
  EXPECT_NE(BGR2YUYV(ColorSpaceBT709, orange, blue), BGR2YUYV(ColorSpaceBT601, orange, blue));
  EXPECT_NE(BGR2YUYV(ColorSpaceJPEG, orange, blue), BGR2YUYV(ColorSpaceBT601, orange, blue));
  // Luma bytes are 0x10 and chroma bytes 0x80, alternating for the two pixels.
  EXPECT_EQ(BGR2YUYV(ColorSpaceBT709, 0, 0), 0x80108010u);  // limited-range black
  // Spaces with no YUV converter, here RGB, undefined and the out-of-range 8, give all bits set as
  // the failure value.
  EXPECT_EQ(BGR2YUYV(ColorSpaceRGB, orange, blue), 0xFFFFFFFFu);
  EXPECT_EQ(BGR2YUYV(ColorSpaceUndefined, orange, blue), 0xFFFFFFFFu);
  EXPECT_EQ(BGR2YUYV(static_cast<ColorSpace>(8), orange, blue), 0xFFFFFFFFu);
}

TEST(RasterLayoutTest, Table) {
  // A compressed type and an out-of-range value both end at the empty entry, so the returned
  // pointer can be read without a null test.
  EXPECT_EQ(GetRasterImageLayoutInfo(VideoCodecMPEG2)->num_planes, 0u);
  EXPECT_EQ(GetRasterImageLayoutInfo(static_cast<VideoCodecType>(1000))->num_components, 0u);
  RasterImageLayoutInfo info;
  info.Set(VideoCodecYUV420P);
  EXPECT_EQ(info.num_planes, 3u);
  EXPECT_EQ(info.chroma_subsampling, ChromaSubsampling420);
  EXPECT_EQ(info.planes[0].group_width, 1u);
  EXPECT_EQ(info.planes[1].group_width, 2u);
  EXPECT_EQ(info.planes[2].group_height, 2u);
  // Set first so that Clear has alignments to keep. YUV444P fills three planes, hence 1 for planes
  // 0 and 2 and 0 for the unused plane 3, while the other fields drop to 0.
  info.Set(VideoCodecYUV444P);
  info.Clear();
  EXPECT_EQ(info.planes[0].line_alignment, 1u);
  EXPECT_EQ(info.planes[2].line_alignment, 1u);
  EXPECT_EQ(info.planes[3].line_alignment, 0u);
  EXPECT_EQ(info.num_planes, 0u);
  EXPECT_EQ(info.planes[1].group_bytes, 0u);
  const RasterImageLayoutInfo* nv21 = GetRasterImageLayoutInfo(VideoCodecYUV420NV21);
  // Index 1 is Cb in both semiplanar types; in NV21 it sits at byte 1, behind Cr.
  EXPECT_EQ(nv21->component_layouts[1].offset, 1u);  // Cr first
  EXPECT_EQ(nv21->planes[1].component, PixelComponentCbCr);
  EXPECT_EQ(GetRasterImageLayoutInfo(VideoCodecBGRA32)->component_layouts[3].component, PixelComponentA);
  EXPECT_EQ(RasterLayoutToStr(RasterLayoutTwoLines), L"TwoLines");
  // With the converter built, an unknown value gives an empty string and not the "Unused"
  // fallback.
  EXPECT_EQ(RasterLayoutToStr(static_cast<RasterLayout>(4)), L"");
  EXPECT_EQ(StrToChromaSubsampling(L"4:2:0"), ChromaSubsampling420);
  EXPECT_EQ(StrToChromaSubsampling(L"420"), 0u);
  EXPECT_EQ(PixelComponentToStr(PixelComponentRGBA), L"RGBA");
  EXPECT_EQ(StrToPixelComponent(L"CbCr"), PixelComponentCbCr);
}

TEST(VideoFormatTest, PlaneSizes) {
  // w and h are the requested size, outW and outH the size after rounding to whole sample groups,
  // and planes the expected bytes of each plane.
  struct Case { VideoCodecType type; unsigned w, h; unsigned outW, outH; std::vector<uint64_t> planes; };
  // Worked examples: YUYV422 at 721 rounds to 722, which is 361 groups of 4 bytes, or 1444 per
  // line. YUV410P at 5x3 rounds to 8x4, giving 32 luma bytes and 2x2 = 4 per chroma plane. The
  // rows with no planes also show that rounding is skipped for a zero height, an oversized width
  // and a compressed type.
  const Case cases[] = {
      {VideoCodecYUV420P, 1919, 1079, 1920, 1080, {2073600, 518400, 518400}},
      {VideoCodecYUV420NV12, 1920, 1080, 1920, 1080, {2073600, 1036800}},
      {VideoCodecYUYV422, 721, 576, 722, 576, {1444 * 576}},
      {VideoCodecYUV420P, 1, 1, 2, 2, {4, 1, 1}},
      {VideoCodecBGR24, 3, 2, 3, 2, {18}},
      {VideoCodecYUV410P, 5, 3, 8, 4, {32, 4, 4}},
      {VideoCodecYUV420P, 1920, 0, 1920, 0, {}},
      {VideoCodecYUV420P, 16385, 16, 16385, 16, {}},   // too large: no planes
      {VideoCodecH264AVC, 1921, 1081, 1921, 1081, {}},
  };
  for (const Case& c : cases) {
    VideoFormat f;
    f.Setup(c.type, {1, 25}, c.w, c.h, ColorSpaceBT709);
    EXPECT_EQ(f.GetPixelWidth(), c.outW) << c.type << " " << c.w;
    EXPECT_EQ(f.GetPixelHeight(), c.outH) << c.type << " " << c.w;
    // An assertion that stops the test, because the loop below asks for the offset of each
    // expected plane and that call throws when the plane is missing.
    ASSERT_EQ(f.GetNumberOfPlanes(), c.planes.size()) << c.type << " " << c.w;
    uint64_t total = 0;
    for (unsigned i = 0; i < c.planes.size(); ++i) {
      EXPECT_EQ(f.GetRequiredPlaneSize(i), c.planes[i]) << c.type << " plane " << i;
      // Compared before this plane is added, so total is the sum of the planes in front of it.
      EXPECT_EQ(f.GetPlaneOffset(i), total);
      total += c.planes[i];
    }
    EXPECT_EQ(f.GetRequiredBufferSize(), total);
    EXPECT_EQ(f.GetRequiredPlaneSize(4), 0u);
    // The plane count is the first index that does not exist. For the formats without planes this
    // checks that index 0 throws.
    EXPECT_THROW(f.GetPlaneOffset(static_cast<unsigned>(c.planes.size())), std::exception);
    EXPECT_THROW(f.GetRasterPlaneInfo(static_cast<unsigned>(c.planes.size())), std::exception);
  }
  VideoFormat nv12;
  nv12.Setup(VideoCodecYUV420NV12, {1, 25}, 1920, 1080, ColorSpaceBT709);
  // 960 CbCr pairs of 2 bytes make 1920 bytes, the same as a luma line. With 540 such lines the
  // frame takes 2073600 + 1036800 = 3110400 bytes.
  EXPECT_EQ(nv12.GetRequiredPlaneLineSize(1), 1920u);
  EXPECT_EQ(nv12.GetRasterPlaneInfo(1).lines, 540u);
  EXPECT_EQ(nv12.GetRequiredBufferSize(), 3110400u);
}

TEST(VideoFormatTest, ValidityAndEquality) {
  VideoFormat a;
  a.Setup(VideoCodecYUV420P, {1, 25}, 1920, 1080, ColorSpaceBT709);
  EXPECT_TRUE(a.IsValidVideoFormat());
  VideoFormat b = a;
  // The copy differs in colour space, which comparison ignores, and in the spelling of the frame
  // period, as 2/50 equals 1/25.
  b.SetColorSpace(ColorSpaceBT601);
  b.SetFrameRate({2, 50});
  EXPECT_TRUE(a == b);
  // A zero height makes the format invalid and also drops the plane sizes computed earlier.
  b.SetHeight(0);
  EXPECT_FALSE(b.IsValidVideoFormat());
  EXPECT_EQ(b.GetRequiredPlaneSize(0), 0u);
  VideoFormat huge;
  // The size limit of 16384 applies to compressed types too, though they have no planes to
  // compute.
  huge.Setup(VideoCodecH264AVC, {1, 25}, 20000, 1080, ColorSpaceBT709);
  EXPECT_FALSE(huge.IsValidVideoFormat());
  VideoFormat compressed;
  compressed.SetCodecType(VideoCodecMPEG2);
  // An odd width is kept, since a compressed type has no sample groups to round to.
  compressed.SetWidth(721);
  EXPECT_EQ(compressed.GetPixelWidth(), 721u);
  EXPECT_EQ(compressed.GetRequiredBufferSize(), 0u);
  // Converting a video format to the audio type yields null, so the conversion doubles as a type
  // test.
  EXPECT_EQ(static_cast<AudioFormat*>(a), nullptr);
  EXPECT_EQ(a.Clone()->GetRequiredBufferSize(), a.GetRequiredBufferSize());
}

TEST(VideoFormatTest, Descriptions) {
  VideoFormat f;
  f.Setup(VideoCodecYUV420P, {1, 25}, 1920, 1080, ColorSpaceBT709);
  EXPECT_EQ(f.GetCodecDecriptionString(), L"YUV420P 1920x1080 25Hz YUV raster 4:2:0 BT_709 Planar 3planes 3components ");
  // 30000 / 1001 is 29.970..., printed with two decimals.
  f.SetFrameRate({1001, 30000});
  EXPECT_EQ(f.GetCodecDecriptionString(), L"YUV420P 1920x1080 29.97Hz YUV raster 4:2:0 BT_709 Planar 3planes 3components ");
  f.SetFrameRate({});
  EXPECT_NE(f.GetCodecDecriptionString().find(L"*invalid* FPS "), std::wstring::npos);
  // RGB types leave out chroma subsampling, colour space and layout, and show just the counts.
  VideoFormat rgb;
  rgb.Setup(VideoCodecRGBA32, {1, 50}, 4, 4, ColorSpaceRGB);
  EXPECT_EQ(rgb.GetCodecDecriptionString(), L"RGBA32 4x4 50Hz RGB raster 1planes 4components ");
  EXPECT_EQ(VideoFormat().GetCodecDecriptionString(), L"");
}

TEST(VideoFormatTest, Json) {
  struct Case { const wchar_t* json; VideoCodecType type; unsigned w, h; ColorSpace space; };
  // Neither input is rejected. In the first, a negative width is read as 0. In the second, the
  // lower-case codec name is not found and the absent colour space reads as undefined, yet
  // SetFromJson returns true.
  const Case cases[] = {
      {L"{\"CodecType\":\"YUV420P\",\"FrameRate\":[1,25],\"Width\":-5,\"Height\":576,\"ColorsSp\":\"BT_601\"}",
       VideoCodecYUV420P, 0, 576, ColorSpaceBT601},
      {L"{\"CodecType\":\"yuv420p\",\"Width\":720,\"Height\":576}", VideoCodecUndefined, 720, 576, ColorSpaceUndefined},
  };
  for (const Case& c : cases) {
    VideoFormat f;
    EXPECT_TRUE(f.SetFromJson(Parse(c.json)));
    EXPECT_EQ(f.GetCodecType(), c.type);
    EXPECT_EQ(f.GetPixelWidth(), c.w);
    EXPECT_EQ(f.GetPixelHeight(), c.h);
    EXPECT_EQ(f.GetColorSpace(), c.space);
  }

  // H.264 parameters survive a write and a read.
  AVCodecParameters* par = avcodec_parameters_alloc();
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->profile = 100;
  par->level = 40;
  par->width = 1920;
  par->height = 1080;
  auto h264 = std::make_shared<H264VideoCodecParameters>();
  h264->SetAvCodecParameters(*par);
  // Freed before the format is used, so the later checks depend on h264 holding its own copy of
  // these values.
  avcodec_parameters_free(&par);
  VideoFormat f;
  f.Setup(VideoCodecH264AVC, {1, 25}, 1920, 1080, ColorSpaceBT709);
  f.SetCodecSpecificPars(h264);
  JSON::Value json;
  f.GetToJson(json);
  VideoFormat back;
  EXPECT_TRUE(back.SetFromJson(json));
  EXPECT_TRUE(back == f);
  // The pointer comes from a conversion on the parameters object, which back continues to own, so
  // it must not outlive back.
  H264VideoCodecParameters* read = *back.GetCodecSpecificParameters();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->profile, 100);
  EXPECT_EQ(read->av_codec_pars.Block()->height, 1080);
  JSON::Value again;
  back.GetToJson(again);
  // Writing the restored format again must give the same text, which covers fields that the
  // comparison above does not look at, such as the colour space.
  EXPECT_EQ(again.GetString(), json.GetString());
  EXPECT_NE(back.GetCodecDecriptionString().find(L": lavc:h264; bitrate=0; profile=100; level=40"), std::wstring::npos);
}

}  // namespace
}  // namespace media
