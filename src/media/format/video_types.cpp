/*
 * Maps codec types and colour spaces to names and back, groups them by number range, and turns two
 * BGR words into a YUYV word. The name look-ups and the conversion go through module pointers,
 * which the init functions at the end fill and the term functions set back to null. The look-ups
 * hand a null table to the impl helpers, which then answer with a fallback, while BGR2YUYV tests
 * its converter itself. Nothing here takes a lock, so init and term must not run beside a look-up.
 */
#include "media/format/video_types.h"

#include "dsp/color_space_converter.h"
#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

// Constant-initialised to null, so a call made during another file's static initialisation finds
// null and takes the fallback.
constinit cmn::EnumConvert<VideoCodecType>* VideoCodecTypeConvertor = nullptr;
constinit cmn::EnumConvert<ColorSpace>* ColorSpaceConvertor = nullptr;
constinit image::ColorSpaceConverter* csc601 = nullptr;
constinit image::ColorSpaceConverter* csc709 = nullptr;
constinit image::ColorSpaceConverter* csc2020 = nullptr;
constinit image::ColorSpaceConverter* cscJPEG = nullptr;

const std::wstring& VideoCodecTypeToName(VideoCodecType type) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::wstring kUndefined = L"Undefined";
  return impl::NameOf(VideoCodecTypeConvertor, type, kUndefined);
}

VideoCodecType VideoCodecNameToType(const std::wstring& name) {
  return impl::ValueOf(VideoCodecTypeConvertor, name);
}

const std::wstring& ColorSpaceToStr(ColorSpace space) {
  static const std::wstring kUndefined = L"Undefined";
  return impl::NameOf(ColorSpaceConvertor, space, kUndefined);
}

ColorSpace StrToColorSpace(const std::wstring& name) { return impl::ValueOf(ColorSpaceConvertor, name); }

// These tests rest on the enum's numbering: RGB layouts 1 to 4, YUV layouts 5 to 12, compressed
// types 13 to 17. A new codec must keep each group contiguous, and the limits here must move with
// it.
bool IsValidVideoType(VideoCodecType t) { return t >= 1 && t <= 17; }
bool IsRasterVideoType(VideoCodecType t) { return t >= 1 && t <= 12; }
bool IsRgbPixelVideoType(VideoCodecType t) { return t >= 1 && t <= 4; }
bool IsYuvPixelVideoType(VideoCodecType t) { return t >= 5 && t <= 12; }
bool IsCompressedVideoType(VideoCodecType t) { return t >= 13 && t <= 17; }
// Accepts 0, Undefined, whereas IsValidVideoType rejects its own 0.
bool IsValidColorSpace(ColorSpace s) { return s <= 7; }
bool IsYuvColorSpace(ColorSpace s) { return s >= 2 && s <= 7; }
bool IsRgbColorSpace(ColorSpace s) { return s <= 1; }

unsigned int BGR2YUYV(ColorSpace space, unsigned int first, unsigned int second) {
  const image::ColorSpaceConverter* converter = nullptr;
  // SMPTE240 borrows the BT.709 converter and FCC the BT.601 one. Undefined and RGB reach the
  // default and give 0xFFFFFFFF.
  switch (space) {
    case ColorSpaceBT2020: converter = csc2020; break;
    case ColorSpaceBT709:
    case ColorSpaceSMPTE240: converter = csc709; break;
    case ColorSpaceJPEG: converter = cscJPEG; break;
    case ColorSpaceBT601:
    case ColorSpaceFCC: converter = csc601; break;
    default: break;
  }
  return converter ? converter->BGR2YUYV(first, second) : 0xFFFFFFFFu;
}

namespace impl {

void init_module_color_space() {
  BuildTable(ColorSpaceConvertor, {{ColorSpaceUndefined, L"Undefined"},
                                   {ColorSpaceRGB, L"RGB"},
                                   {ColorSpaceBT601, L"BT_601"},
                                   {ColorSpaceBT709, L"BT_709"},
                                   {ColorSpaceBT2020, L"BT_2020"},
                                   {ColorSpaceFCC, L"FCC"},
                                   {ColorSpaceSMPTE240, L"SMPTE240"},
                                   {ColorSpaceJPEG, L"JPEG"}});
  // The two numbers are the standard's red and blue luma weights; green is the rest, for BT.601 1
  // - 0.299 - 0.114 = 0.587. JPEG has the same weights and differs only in the flag.
  csc601 = new image::ColorSpaceConverter(0.299, 0.114, false);
  csc709 = new image::ColorSpaceConverter(0.2126, 0.0722, false);
  csc2020 = new image::ColorSpaceConverter(0.2627, 0.0593, false);
  cscJPEG = new image::ColorSpaceConverter(0.299, 0.114, true);
}

void term_module_color_space() {
  // Walks the addresses of the pointers, not their values, so that each global itself can be set
  // to null after the delete.
  for (image::ColorSpaceConverter** c : {&csc601, &csc709, &csc2020, &cscJPEG}) {
    delete *c;
    *c = nullptr;
  }
  DeleteTable(ColorSpaceConvertor);
}

void init_module_video_codec_type() {
  BuildTable(VideoCodecTypeConvertor, {{VideoCodecUndefined, L"Undefined"},
                                       {VideoCodecBGR24, L"BGR24"},
                                       {VideoCodecRGB24, L"RGB24"},
                                       {VideoCodecBGRA32, L"BGRA32"},
                                       {VideoCodecRGBA32, L"RGBA32"},
                                       {VideoCodecYUV444P, L"YUV444P"},
                                       {VideoCodecYUYV422, L"YUYV422"},
                                       {VideoCodecYUV422P, L"YUV422P"},
                                       {VideoCodecYUV420P, L"YUV420P"},
                                       {VideoCodecYUV411P, L"YUV411P"},
                                       {VideoCodecYUV410P, L"YUV410P"},
                                       {VideoCodecYUV420NV12, L"YUV420NV12"},
                                       {VideoCodecYUV420NV21, L"YUV420NV21"},
                                       {VideoCodecMPEG2, L"MPEG2"},
                                       {VideoCodecMPEG4P2, L"MPEG4P2"},
                                       {VideoCodecH264AVC, L"H264AVC"},
                                       {VideoCodecH265HEVC, L"H265HEVC"},
                                       {VideoCodecOther, L"VC_OTHER"}});
}

void term_module_video_codec_type() { DeleteTable(VideoCodecTypeConvertor); }

}  // namespace impl
}  // namespace media
