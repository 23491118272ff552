/*
 * Translates FFmpeg's codec ids, sample formats, pixel formats and stream records into the media
 * library's types, and raw formats back again. Raw formats go through two constant tables, scanned
 * from the top in either direction; codec ids go through switches whose default sorts the
 * remaining ids by number range. The two stream functions map the codec id first, give up if it
 * has no type, and then build a format from clamped sizes and rates plus a parameter object chosen
 * by that type.
 */
#include "media/file/lavx_format_map.h"

#include <algorithm>

#include "base/fsapi.h"
#include "media/format/compressed_codec_params.h"
#include "media/format/mpeg1_codec_params.h"
#include "media/library_init.h"

namespace media::lavx {

namespace {

// FFmpeg numbers codec ids in blocks: video below 0x10000, audio from there, subtitles from
// 0x17000. The bounds let an id without a case of its own still be recognised as audio or video.
constexpr int kFirstAudioCodec = 0x10000;
constexpr int kFirstSubtitleCodec = 0x17000;
constexpr int kLastVideoCodec = 0xFFFF;

struct SampleFormatPair {
  AVSampleFormat av;
  AudioCodecType type;
};
// Each format and each type occurs once, so both lookups are exact inverses. A format without a
// row, such as AV_SAMPLE_FMT_S64, has no library type.
constexpr SampleFormatPair kSampleFormats[] = {
    {AV_SAMPLE_FMT_U8, AudioCodecPCM8FixedU},     {AV_SAMPLE_FMT_S16, AudioCodecPCM16Fixed},
    {AV_SAMPLE_FMT_S32, AudioCodecPCM32Fixed},    {AV_SAMPLE_FMT_FLT, AudioCodecPCM32Float},
    {AV_SAMPLE_FMT_DBL, AudioCodecPCM64Float},    {AV_SAMPLE_FMT_U8P, AudioCodecPCM8FixedUP},
    {AV_SAMPLE_FMT_S16P, AudioCodecPCM16FixedP},  {AV_SAMPLE_FMT_S32P, AudioCodecPCM32FixedP},
    {AV_SAMPLE_FMT_FLTP, AudioCodecPCM32FloatP},  {AV_SAMPLE_FMT_DBLP, AudioCodecPCM64FloatP},
};

// Library to FFmpeg; the JPEG forms are found only from FFmpeg to the library.
struct PixelFormatPair {
  AVPixelFormat av;
  VideoCodecType type;
};
// Row order matters because the first match wins. VideoCodecYUV420P occurs twice, and the plain
// row must stay above the YUVJ420P row or the reverse lookup would hand out the full-range format.
constexpr PixelFormatPair kPixelFormats[] = {
    {AV_PIX_FMT_BGR24, VideoCodecBGR24},     {AV_PIX_FMT_RGB24, VideoCodecRGB24},
    {AV_PIX_FMT_BGRA, VideoCodecBGRA32},     {AV_PIX_FMT_RGBA, VideoCodecRGBA32},
    {AV_PIX_FMT_YUV444P, VideoCodecYUV444P}, {AV_PIX_FMT_YUYV422, VideoCodecYUYV422},
    {AV_PIX_FMT_YUV422P, VideoCodecYUV422P}, {AV_PIX_FMT_YUV420P, VideoCodecYUV420P},
    {AV_PIX_FMT_YUV411P, VideoCodecYUV411P}, {AV_PIX_FMT_YUV410P, VideoCodecYUV410P},
    {AV_PIX_FMT_NV12, VideoCodecYUV420NV12}, {AV_PIX_FMT_NV21, VideoCodecYUV420NV21},
    {AV_PIX_FMT_YUVJ420P, VideoCodecYUV420P}, {AV_PIX_FMT_YUVJ422P, VideoCodecYUV422P},
    {AV_PIX_FMT_YUVJ444P, VideoCodecYUV444P},
};

template <class Holder>
std::shared_ptr<CodecParameters> WithRecord(const AVCodecParameters& par) {
  auto holder = std::make_shared<Holder>();
  holder->SetAvCodecParameters(par);
  return holder;
}

// What a container says of an MPEG audio stream: its bit rate, nothing from a frame header.
template <class Mpeg>
std::shared_ptr<CodecParameters> MpegAudio(const AVCodecParameters& par) {
  auto mpeg = std::make_shared<Mpeg>();
  // Runs before the assignments below so that they override whatever defaults it sets.
  mpeg->DefaultSetup();
  // FFmpeg counts bits per second, this field thousands: 128000 becomes 128, and 999 truncates to
  // 0. The clamp precedes the narrowing cast so that a huge rate saturates instead of wrapping; an
  // unknown or negative rate gives 0.
  mpeg->bit_rate = par.bit_rate > 0 ? uint32_t(std::min<int64_t>(par.bit_rate / 1000, UINT32_MAX)) : 0;
  mpeg->flags = Mpeg1FlagOriginal;
  return mpeg;
}

// PCM types reach the default and get no parameter object: type, rate and channel count describe
// them.
std::shared_ptr<CodecParameters> AudioCodecPars(AudioCodecType type, const AVCodecParameters& par) {
  switch (type) {
    case AudioCodecMP2: return _CreateAudioCodecParsMpeg1L2(par);
    case AudioCodecMP3: return _CreateAudioCodecParsMpeg1L3(par);
    case AudioCodecAAC: return _CreateAudioCodecParsMPEG2AAC(par);
    case AudioCodecAC3: return _CreateAudioCodecParsDolbyAC3(par);
    case AudioCodecUnnamed:
    case AudioCodecOther: return _CreateAudioCodecParsLavxCmn(par);
    default: return nullptr;
  }
}

// Each type MatchLavxVideoCodecType returns, apart from VideoCodecUndefined, needs a case here;
// otherwise its format would carry no parameters.
std::shared_ptr<CodecParameters> VideoCodecPars(VideoCodecType type, const AVCodecParameters& par) {
  switch (type) {
    case VideoCodecMPEG2: return WithRecord<Mpeg2VideoCodecParameters>(par);
    case VideoCodecMPEG4P2: return WithRecord<Mpeg4VideoCodecParameters>(par);
    case VideoCodecH264AVC: return WithRecord<H264VideoCodecParameters>(par);
    case VideoCodecH265HEVC: return WithRecord<H265VideoCodecParameters>(par);
    case VideoCodecOther: return WithRecord<LavxVideoCodecParameters>(par);
    default: return nullptr;
  }
}

ColorSpace StreamColorSpace(const AVCodecParameters& par) {
  // RGB is tested before the range, since full-range RGB would otherwise be reported as JPEG.
  if (par.color_space == AVCOL_SPC_RGB) return ColorSpaceRGB;
  // Full range outranks the matrix: BT.709 with JPEG range yields ColorSpaceJPEG, and the matrix
  // is not kept in the result.
  if (par.color_range == AVCOL_RANGE_JPEG) return ColorSpaceJPEG;
  switch (par.color_space) {
    case AVCOL_SPC_BT709: return ColorSpaceBT709;
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_YCGCO: return ColorSpaceBT601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return ColorSpaceBT2020;
    default: break;
  }
  // Unspecified: a full-range pixel format still says JPEG.
  switch (par.format) {
    // Lists YUVJ440P and YUVJ411P although kPixelFormats has no row for them: only the range is
    // wanted here, not a pixel type.
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P: return ColorSpaceJPEG;
    default: return ColorSpaceUndefined;
  }
}

// FFmpeg's fields are signed; a plain cast would turn -1 into 4294967295, so negatives become 0,
// the same as unknown.
unsigned NotNegative(int value) { return value > 0 ? unsigned(value) : 0u; }

}  // namespace

// Little-endian PCM maps to the plain types, big-endian to those with M, planar to those with P.
AudioCodecType MatchLavxAudioCodecType(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_PCM_S16LE: return AudioCodecPCM16Fixed;
    case AV_CODEC_ID_PCM_S16BE: return AudioCodecPCM16FixedM;
    case AV_CODEC_ID_PCM_U8: return AudioCodecPCM8FixedU;
    case AV_CODEC_ID_PCM_S32LE: return AudioCodecPCM32Fixed;
    case AV_CODEC_ID_PCM_S32BE: return AudioCodecPCM32FixedM;
    case AV_CODEC_ID_PCM_S24LE: return AudioCodecPCM24Fixed;
    case AV_CODEC_ID_PCM_S24BE: return AudioCodecPCM24FixedM;
    case AV_CODEC_ID_PCM_S16LE_PLANAR: return AudioCodecPCM16FixedP;
    case AV_CODEC_ID_PCM_F32BE: return AudioCodecPCM32FloatM;
    case AV_CODEC_ID_PCM_F32LE: return AudioCodecPCM32Float;
    case AV_CODEC_ID_PCM_F64BE: return AudioCodecPCM64FloatM;
    case AV_CODEC_ID_PCM_F64LE: return AudioCodecPCM64Float;
    case AV_CODEC_ID_PCM_S24LE_PLANAR: return AudioCodecPCM24FixedP;
    case AV_CODEC_ID_PCM_S32LE_PLANAR: return AudioCodecPCM32FixedP;
    case AV_CODEC_ID_PCM_S16BE_PLANAR: return AudioCodecPCM16FixedPM;
    case AV_CODEC_ID_MP2: return AudioCodecMP2;
    case AV_CODEC_ID_MP3: return AudioCodecMP3;
    case AV_CODEC_ID_AAC: return AudioCodecAAC;
    case AV_CODEC_ID_AC3: return AudioCodecAC3;
    default:
      // PCM variants without a case, such as AV_CODEC_ID_PCM_S8, also end up as AudioCodecOther
      // and so get the generic record.
      return id >= kFirstAudioCodec && id < kFirstSubtitleCodec ? AudioCodecOther : AudioCodecUndefined;
  }
}

AudioCodecType MatchLavxAudioSampleFmt(AVSampleFormat format) {
  for (const SampleFormatPair& p : kSampleFormats)
    if (p.av == format) return p.type;
  return AudioCodecUndefined;
}

AVSampleFormat GetLavxAudioSampleFmt(AudioCodecType type) {
  for (const SampleFormatPair& p : kSampleFormats)
    if (p.type == type) return p.av;
  return AV_SAMPLE_FMT_NONE;
}

VideoCodecType MatchLavxVideoCodecType(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_NONE: return VideoCodecUndefined;
    case AV_CODEC_ID_MPEG1VIDEO:
    // Both generations share one type, so only the codec id in the attached record still tells
    // them apart.
    case AV_CODEC_ID_MPEG2VIDEO: return VideoCodecMPEG2;
    case AV_CODEC_ID_MPEG4: return VideoCodecMPEG4P2;
    case AV_CODEC_ID_H264: return VideoCodecH264AVC;
    case AV_CODEC_ID_HEVC: return VideoCodecH265HEVC;
    default: return id > 0 && id <= kLastVideoCodec ? VideoCodecOther : VideoCodecUndefined;
  }
}

VideoCodecType MatchLavxVideoPixelType(AVPixelFormat format) {
  for (const PixelFormatPair& p : kPixelFormats)
    if (p.av == format) return p.type;
  return VideoCodecUndefined;
}

AVPixelFormat GetLavxVideoPixelType(VideoCodecType type) {
  for (const PixelFormatPair& p : kPixelFormats)
    if (p.type == type) return p.av;
  return AV_PIX_FMT_NONE;
}

std::shared_ptr<AudioFormat> CreateLavxAudioFormat(const AVStream& stream) {
  if (stream.codecpar == nullptr) return nullptr;
  const AVCodecParameters& par = *stream.codecpar;
  const AudioCodecType type = MatchLavxAudioCodecType(par.codec_id);
  // Stops video, subtitle and absent codecs. A sample rate or channel count of 0 is not refused
  // here; the format is still built with it.
  if (type == AudioCodecUndefined) return nullptr;
  return std::make_shared<AudioFormat>(type, NotNegative(par.sample_rate),
                                       NotNegative(par.ch_layout.nb_channels), AudioCodecPars(type, par));
}

std::shared_ptr<VideoFormat> CreateLavxVideoFormat(const AVStream& stream) {
  if (stream.codecpar == nullptr) return nullptr;
  const AVCodecParameters& par = *stream.codecpar;
  const VideoCodecType type = MatchLavxVideoCodecType(par.codec_id);
  if (type == VideoCodecUndefined) return nullptr;
  auto format = std::make_shared<VideoFormat>();
  // Numerator and denominator are swapped because the library stores the frame period, not the
  // rate: 30000/1001 frames per second becomes 1001/30000 seconds. An unset rate of 0/0 stays 0/0,
  // which users of the period must check for.
  const ratio::NaturalRatio32 period(NotNegative(stream.r_frame_rate.den), NotNegative(stream.r_frame_rate.num));
  format->Setup(type, period, NotNegative(par.width), NotNegative(par.height), StreamColorSpace(par));
  format->SetCodecSpecificPars(VideoCodecPars(type, par));
  return format;
}

std::shared_ptr<CodecParameters> _CreateAudioCodecParsLavxCmn(const AVCodecParameters& par) {
  return WithRecord<LavxAudioCodecParameters>(par);
}
// Layers 2 and 3 take just the bit rate from the record, unlike the neighbouring functions, which
// pass it on whole.
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMpeg1L2(const AVCodecParameters& par) {
  return MpegAudio<Mp2AudioCodecParameters>(par);
}
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMpeg1L3(const AVCodecParameters& par) {
  return MpegAudio<Mp3AudioCodecParameters>(par);
}
std::shared_ptr<CodecParameters> _CreateAudioCodecParsMPEG2AAC(const AVCodecParameters& par) {
  return WithRecord<AacAudioCodecParameters>(par);
}
std::shared_ptr<CodecParameters> _CreateAudioCodecParsDolbyAC3(const AVCodecParameters& par) {
  return WithRecord<AC3AudioCodecParameters>(par);
}

}  // namespace media::lavx
