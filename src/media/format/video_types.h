// video_types.h
//
// The video vocabulary: codec types (uncompressed pixel layouts and compressed encodings) and
// colour spaces, with their names (JSON and descriptions) and predicates, and the one colour
// conversion the media library needs: two BGR pixels to a packed YUYV word in a frame's space.
//
//   media::VideoCodecType t = media::VideoCodecNameToType(L"YUV420P");   // 8
//   unsigned int black = media::BGR2YUYV(media::ColorSpaceBT709, 0, 0);  // 0x80108010
//
// Tables and converters exist between library start-up and end and are only read in between.
#pragma once

#include <cstdint>
#include <string>

#include "base/enum_convert.h"

namespace image {
class ColorSpaceConverter;
}

namespace media {

enum VideoCodecType : uint32_t {
  VideoCodecUndefined = 0,
  VideoCodecBGR24 = 1,
  VideoCodecRGB24 = 2,
  VideoCodecBGRA32 = 3,
  VideoCodecRGBA32 = 4,
  VideoCodecYUV444P = 5,
  VideoCodecYUYV422 = 6,
  VideoCodecYUV422P = 7,
  VideoCodecYUV420P = 8,
  VideoCodecYUV411P = 9,
  VideoCodecYUV410P = 10,
  VideoCodecYUV420NV12 = 11,
  VideoCodecYUV420NV21 = 12,
  VideoCodecMPEG2 = 13,
  VideoCodecMPEG4P2 = 14,
  VideoCodecH264AVC = 15,
  VideoCodecH265HEVC = 16,
  VideoCodecOther = 17,
};

enum ColorSpace : uint32_t {
  ColorSpaceUndefined = 0,
  ColorSpaceRGB = 1,
  ColorSpaceBT601 = 2,
  ColorSpaceBT709 = 3,
  ColorSpaceBT2020 = 4,
  ColorSpaceFCC = 5,
  ColorSpaceSMPTE240 = 6,
  ColorSpaceJPEG = 7,
};

extern constinit cmn::EnumConvert<VideoCodecType>* VideoCodecTypeConvertor;
extern constinit cmn::EnumConvert<ColorSpace>* ColorSpaceConvertor;
extern constinit image::ColorSpaceConverter* csc601;
extern constinit image::ColorSpaceConverter* csc709;
extern constinit image::ColorSpaceConverter* csc2020;
extern constinit image::ColorSpaceConverter* cscJPEG;

// "" for a value without a name; "Undefined" while the table does not exist.
const std::wstring& VideoCodecTypeToName(VideoCodecType type);
VideoCodecType VideoCodecNameToType(const std::wstring& name);
const std::wstring& ColorSpaceToStr(ColorSpace space);
ColorSpace StrToColorSpace(const std::wstring& name);

bool IsValidVideoType(VideoCodecType t);
bool IsRasterVideoType(VideoCodecType t);
bool IsRgbPixelVideoType(VideoCodecType t);
bool IsYuvPixelVideoType(VideoCodecType t);
bool IsCompressedVideoType(VideoCodecType t);
bool IsValidColorSpace(ColorSpace s);
bool IsYuvColorSpace(ColorSpace s);
bool IsRgbColorSpace(ColorSpace s);  // Undefined counts as RGB

// Two BGR words (blue in bits 0-7) to one YUYV word (Y0 in bits 0-7); 0xFFFFFFFF for a space
// without a converter, or while the converters do not exist.
unsigned int BGR2YUYV(ColorSpace space, unsigned int first, unsigned int second);

}  // namespace media
