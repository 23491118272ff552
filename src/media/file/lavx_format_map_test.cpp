/*
 * Exercises the format translation with three table-driven tests. The first compares single
 * lookups and then sends raw formats to FFmpeg and back; the second fills a stream record, runs it
 * through both the audio and the video creator and hands the two results to the case's own check;
 * the third varies three colour fields and looks at the resulting colour space. Stream records are
 * made anew for each case, so nothing set by one case reaches the next.
 */
#include "media/file/lavx_format_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "media/format/compressed_codec_params.h"
#include "media/format/mpeg1_codec_params.h"

namespace {

using namespace media;
using namespace media::lavx;

// A stream record as a demuxer leaves it; the parameters are freed with it.
struct Stream {
  // The allocated parameters start at FFmpeg's defaults, with codec id AV_CODEC_ID_NONE, so a case
  // sets just the fields it depends on.
  Stream() { stream.codecpar = avcodec_parameters_alloc(); }
  // Owns the parameters, so a Stream is passed by reference; a copy would free the same block
  // twice.
  ~Stream() { avcodec_parameters_free(&stream.codecpar); }
  AVCodecParameters& par() { return *stream.codecpar; }
  // Zeroed before the constructor body stores codecpar, which leaves r_frame_rate at 0/0 until a
  // case sets it.
  AVStream stream{};
};

TEST(LavxFormatMapTest, MapsEveryIdentifierBothWays) {
  struct Case {
    const char* what;
    // Wide enough for the values of the different enums, including the -1 of the NONE formats, so
    // one table serves all six lookups.
    int64_t got;
    int64_t want;
  };
  // Besides plain matches, the rows probe the borders between id ranges (a subtitle or H.264 id
  // asked for as audio, MP3 as video) and formats without a table row. Rows whose label starts
  // with "to" go from the library to FFmpeg.
  const Case cases[] = {
      {"none", MatchLavxAudioCodecType(AV_CODEC_ID_NONE), AudioCodecUndefined},
      {"s16le", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S16LE), AudioCodecPCM16Fixed},
      {"s16be", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S16BE), AudioCodecPCM16FixedM},
      {"u8", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_U8), AudioCodecPCM8FixedU},
      {"s24le", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S24LE), AudioCodecPCM24Fixed},
      {"s16be planar", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_S16BE_PLANAR), AudioCodecPCM16FixedPM},
      {"f64be", MatchLavxAudioCodecType(AV_CODEC_ID_PCM_F64BE), AudioCodecPCM64FloatM},
      {"mp2", MatchLavxAudioCodecType(AV_CODEC_ID_MP2), AudioCodecMP2},
      {"mp3", MatchLavxAudioCodecType(AV_CODEC_ID_MP3), AudioCodecMP3},
      {"aac", MatchLavxAudioCodecType(AV_CODEC_ID_AAC), AudioCodecAAC},
      {"ac3", MatchLavxAudioCodecType(AV_CODEC_ID_AC3), AudioCodecAC3},
      {"flac", MatchLavxAudioCodecType(AV_CODEC_ID_FLAC), AudioCodecOther},
      {"vorbis", MatchLavxAudioCodecType(AV_CODEC_ID_VORBIS), AudioCodecOther},
      {"opus", MatchLavxAudioCodecType(AV_CODEC_ID_OPUS), AudioCodecOther},
      {"adpcm", MatchLavxAudioCodecType(AV_CODEC_ID_ADPCM_IMA_WAV), AudioCodecOther},
      {"subtitle", MatchLavxAudioCodecType(AV_CODEC_ID_DVD_SUBTITLE), AudioCodecUndefined},
      {"h264 as audio", MatchLavxAudioCodecType(AV_CODEC_ID_H264), AudioCodecUndefined},
      {"fmt u8", MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_U8), AudioCodecPCM8FixedU},
      {"fmt fltp", MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_FLTP), AudioCodecPCM32FloatP},
      {"fmt dblp", MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_DBLP), AudioCodecPCM64FloatP},
      {"fmt s64", MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_S64), AudioCodecUndefined},
      {"fmt none", MatchLavxAudioSampleFmt(AV_SAMPLE_FMT_NONE), AudioCodecUndefined},
      {"to s16", GetLavxAudioSampleFmt(AudioCodecPCM16Fixed), AV_SAMPLE_FMT_S16},
      {"to s32p", GetLavxAudioSampleFmt(AudioCodecPCM32FixedP), AV_SAMPLE_FMT_S32P},
      {"to 24-bit", GetLavxAudioSampleFmt(AudioCodecPCM24Fixed), AV_SAMPLE_FMT_NONE},
      {"to msb first", GetLavxAudioSampleFmt(AudioCodecPCM16FixedM), AV_SAMPLE_FMT_NONE},
      {"to mp3", GetLavxAudioSampleFmt(AudioCodecMP3), AV_SAMPLE_FMT_NONE},
      {"video none", MatchLavxVideoCodecType(AV_CODEC_ID_NONE), VideoCodecUndefined},
      {"mpeg1", MatchLavxVideoCodecType(AV_CODEC_ID_MPEG1VIDEO), VideoCodecMPEG2},
      {"mpeg2", MatchLavxVideoCodecType(AV_CODEC_ID_MPEG2VIDEO), VideoCodecMPEG2},
      {"mpeg4", MatchLavxVideoCodecType(AV_CODEC_ID_MPEG4), VideoCodecMPEG4P2},
      {"h264", MatchLavxVideoCodecType(AV_CODEC_ID_H264), VideoCodecH264AVC},
      {"hevc", MatchLavxVideoCodecType(AV_CODEC_ID_HEVC), VideoCodecH265HEVC},
      {"mjpeg", MatchLavxVideoCodecType(AV_CODEC_ID_MJPEG), VideoCodecOther},
      {"mp3 as video", MatchLavxVideoCodecType(AV_CODEC_ID_MP3), VideoCodecUndefined},
      {"pix yuvj420p", MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ420P), VideoCodecYUV420P},
      {"pix yuvj444p", MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ444P), VideoCodecYUV444P},
      {"pix yuvj440p", MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ440P), VideoCodecUndefined},
      {"pix yuvj411p", MatchLavxVideoPixelType(AV_PIX_FMT_YUVJ411P), VideoCodecUndefined},
      {"pix nv21", MatchLavxVideoPixelType(AV_PIX_FMT_NV21), VideoCodecYUV420NV21},
      {"pix bgra", MatchLavxVideoPixelType(AV_PIX_FMT_BGRA), VideoCodecBGRA32},
      {"pix gray", MatchLavxVideoPixelType(AV_PIX_FMT_GRAY8), VideoCodecUndefined},
      {"pix p010", MatchLavxVideoPixelType(AV_PIX_FMT_P010LE), VideoCodecUndefined},
      {"to rgba", GetLavxVideoPixelType(VideoCodecRGBA32), AV_PIX_FMT_RGBA},
      {"to yuv420p", GetLavxVideoPixelType(VideoCodecYUV420P), AV_PIX_FMT_YUV420P},
      {"to nv12", GetLavxVideoPixelType(VideoCodecYUV420NV12), AV_PIX_FMT_NV12},
      {"to h264", GetLavxVideoPixelType(VideoCodecH264AVC), AV_PIX_FMT_NONE},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Every sample and raster pixel type that has an FFmpeg form comes back as itself.
  for (unsigned t = AudioCodecUndefined; t <= AudioCodecOther; ++t) {
    const AVSampleFormat av = GetLavxAudioSampleFmt(AudioCodecType(t));
    // Types without a sample format are skipped: 24-bit PCM gives AV_SAMPLE_FMT_NONE, which would
    // come back as AudioCodecUndefined and not as itself.
    if (av != AV_SAMPLE_FMT_NONE) {
      EXPECT_EQ(MatchLavxAudioSampleFmt(av), t);
    }
  }
  // Nothing is skipped here, so each value in this range needs a row in the pixel table. The round
  // trip alone would not notice a YUVJ420P row placed first, since that also maps back to YUV420P;
  // the "to yuv420p" row above catches it.
  for (unsigned t = VideoCodecBGR24; t <= VideoCodecYUV420NV21; ++t)
    EXPECT_EQ(MatchLavxVideoPixelType(GetLavxVideoPixelType(VideoCodecType(t))), t);
}

TEST(LavxFormatMapTest, MakesStreamFormats) {
  struct Case {
    const char* what;
    std::function<void(Stream&)> set;
    // Receives both results, so that a case can also demand that neither format was made.
    std::function<void(const std::shared_ptr<AudioFormat>&, const std::shared_ptr<VideoFormat>&)> check;
  };
  const Case cases[] = {
      {"pcm: no parameters",
       [](Stream& s) {
         s.par().codec_id = AV_CODEC_ID_PCM_S16LE, s.par().sample_rate = 44100;
         // Fills the layout for two channels; its nb_channels is the value the creator reads.
         av_channel_layout_default(&s.par().ch_layout, 2);
       },
       [](auto a, auto) {
         // Guards the dereferences below. Inside a lambda a failed ASSERT leaves just this check,
         // and the loop goes on to the next case.
         ASSERT_TRUE(a);
         EXPECT_EQ(a->GetCodecType(), AudioCodecPCM16Fixed);
         EXPECT_EQ(a->GetSampleFrequency(), 44100u);
         EXPECT_EQ(a->GetNumberOfChannels(), 2u);
         EXPECT_FALSE(a->GetCodecSpecificParameters());
       }},
      {"mp3: bit rate from the container, layer unset",
       [](Stream& s) { s.par().codec_id = AV_CODEC_ID_MP3, s.par().bit_rate = 128000; },
       [](auto a, auto) {
         ASSERT_TRUE(a);
         // The parameter object converts to a pointer to the requested class, which is tested for
         // null before its fields are read.
         Mp3AudioCodecParameters* mp3 = *a->GetCodecSpecificParameters();
         ASSERT_NE(mp3, nullptr);
         // 128000 bits per second divided by 1000.
         EXPECT_EQ(mp3->bit_rate, 128u);
         // The codec id already says layer 3, yet the creator fills in just bit rate and flags and
         // leaves the layer at its default.
         EXPECT_EQ(mp3->layer, Mpeg1LayerUndefined);
         EXPECT_EQ(mp3->flags, Mpeg1FlagOriginal);
       }},
      {"adpcm: generic record",
       [](Stream& s) { s.par().codec_id = AV_CODEC_ID_ADPCM_IMA_WAV, s.par().bit_rate = 256000; },
       [](auto a, auto) {
         ASSERT_TRUE(a);
         EXPECT_EQ(a->GetCodecType(), AudioCodecOther);
         LavxAudioCodecParameters* lavx = *a->GetCodecSpecificParameters();
         ASSERT_NE(lavx, nullptr);
         ASSERT_NE(lavx->av_codec_pars.Block(), nullptr);
         // AudioCodecOther does not say which codec it stands for, so the id has to survive in the
         // record.
         EXPECT_EQ(lavx->av_codec_pars.Block()->codec_id, AV_CODEC_ID_ADPCM_IMA_WAV);
       }},
      {"aac: its own class",
       [](Stream& s) { s.par().codec_id = AV_CODEC_ID_AAC; },
       [](auto a, auto) {
         ASSERT_TRUE(a);
         AacAudioCodecParameters* aac = *a->GetCodecSpecificParameters();
         ASSERT_NE(aac, nullptr);
         EXPECT_NE(aac->av_codec_pars.Block(), nullptr);
       }},
      {"no codec: no format", [](Stream&) {}, [](auto a, auto v) { EXPECT_FALSE(a); EXPECT_FALSE(v); }},
      {"subtitle: no format", [](Stream& s) { s.par().codec_id = AV_CODEC_ID_SUBRIP; },
       [](auto a, auto v) { EXPECT_FALSE(a); EXPECT_FALSE(v); }},
      {"h264 at 29.97",
       [](Stream& s) {
         s.par().codec_id = AV_CODEC_ID_H264, s.par().width = 1920, s.par().height = 1080;
         s.par().color_space = AVCOL_SPC_BT709;
         // The NTSC rate of 30000/1001, about 29.97 frames per second, which has no exact
         // whole-number form.
         s.stream.r_frame_rate = AVRational{30000, 1001};
       },
       [](auto, auto v) {
         ASSERT_TRUE(v);
         EXPECT_EQ(v->GetCodecType(), VideoCodecH264AVC);
         // GetFrameRate returns the period, so the two numbers set above appear swapped:
         // 1001/30000 of a second per frame.
         EXPECT_EQ(v->GetFrameRate().numerator, 1001u);
         EXPECT_EQ(v->GetFrameRate().denominator, 30000u);
         EXPECT_EQ(v->GetPixelWidth(), 1920u);
         EXPECT_EQ(v->GetColorSpace(), ColorSpaceBT709);
         H264VideoCodecParameters* h264 = *v->GetCodecSpecificParameters();
         EXPECT_NE(h264, nullptr);
       }},
  };
  for (const Case& c : cases) {
    // The checks print no label of their own; this adds the case's name to their failures.
    SCOPED_TRACE(c.what);
    Stream s;
    c.set(s);
    // Both creators see the same record. For the PCM case the video one returns empty, because
    // audio ids lie outside its range.
    c.check(CreateLavxAudioFormat(s.stream), CreateLavxVideoFormat(s.stream));
  }
  // Here codecpar itself is null, unlike the "no codec" case, where parameters exist but name no
  // codec.
  AVStream bare{};
  EXPECT_FALSE(CreateLavxAudioFormat(bare));
  EXPECT_FALSE(CreateLavxVideoFormat(bare));
}

// Precedence runs from RGB to full range, then the matrix, and last the pixel format.
TEST(LavxFormatMapTest, ColourSpaceFromSpaceRangeThenPixelFormat) {
  struct Case {
    AVColorSpace space;
    AVColorRange range;
    AVPixelFormat pixels;
    ColorSpace want;
  };
  // The early rows set the fields against each other: RGB beats both JPEG hints, and JPEG range
  // beats BT.709, which counts again once the range is MPEG. The ICTCP row has a matrix without a
  // case and a limited-range pixel format, so nothing decides.
  const Case cases[] = {
      {AVCOL_SPC_RGB, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUVJ420P, ColorSpaceRGB},
      {AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, ColorSpaceJPEG},
      {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, ColorSpaceBT709},
      {AVCOL_SPC_SMPTE170M, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpaceBT601},
      {AVCOL_SPC_YCGCO, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpaceBT601},
      {AVCOL_SPC_BT2020_CL, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpaceBT2020},
      // A JPEG picture decoded as YUVJ420P with nothing else said.
      {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, ColorSpaceJPEG},
      {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ440P, ColorSpaceJPEG},
      {AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpaceUndefined},
      {AVCOL_SPC_ICTCP, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, ColorSpaceUndefined},
  };
  for (const Case& c : cases) {
    Stream s;
    // A codec id with a video type is required, or no format would be made; MJPEG has no case of
    // its own and becomes VideoCodecOther.
    s.par().codec_id = AV_CODEC_ID_MJPEG;
    s.par().color_space = c.space;
    s.par().color_range = c.range;
    s.par().format = c.pixels;
    s.stream.r_frame_rate = AVRational{25, 1};
    const auto v = CreateLavxVideoFormat(s.stream);
    // Directly in the test body, so a failure here ends the whole test, unlike the checks inside
    // lambdas.
    ASSERT_TRUE(v);
    // Rows carry no label, so the three inputs are printed as numbers to identify the failing one.
    EXPECT_EQ(v->GetColorSpace(), c.want) << c.space << " " << c.range << " " << c.pixels;
  }
}

}  // namespace
