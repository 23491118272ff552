/*
 * Holds a video stream's description and derives plane and frame sizes from the raster layout
 * table. Changes to codec type, width or height end in _RecalcBufferByteSizes, which may also
 * round the stored picture size up to whole sample groups. The plane getters just read those
 * cached results, so code that assigns these members directly must run the calculation afterwards,
 * as Setup and SetFromJson do. Compressed types and unusable sizes simply have no planes and a
 * buffer size of 0.
 */
#include "media/format/video_format.h"

#include <algorithm>
#include <cwchar>
#include <exception>

#include "media/format/compressed_codec_params.h"
#include "media/internal/json_read.h"
#include "media/internal/modules.h"

namespace media {

// The calculation runs once, after the type and both dimensions are in place, so no half-set
// combination gets rounded. Codec parameters set earlier are kept.
void VideoFormat::Setup(VideoCodecType type, const ratio::NaturalRatio32& period, unsigned width,
                        unsigned height, ColorSpace space) {
  _codecType = type;
  _frameRate = period;
  _width = width;
  _height = height;
  _colorSpace = space;
  _RecalcBufferByteSizes();
}

void VideoFormat::SetCodecType(VideoCodecType type) {
  // Rounding done for the previous type is not undone: a 1919 wide YUV420P picture became 1920 and
  // stays 1920 after a switch to BGR24.
  _codecType = type;
  _RecalcBufferByteSizes();
}

void VideoFormat::SetWidth(unsigned width) {
  // While the height is still 0 the width is stored as given. A YUYV422 width of 721 becomes 722
  // once SetHeight supplies a usable height.
  _width = width;
  _RecalcBufferByteSizes();
}

void VideoFormat::SetHeight(unsigned height) {
  _height = height;
  _RecalcBufferByteSizes();
}

void VideoFormat::SetImageSize(const RectSize& size) {
  _width = size.width;
  _height = size.height;
  _RecalcBufferByteSizes();
}

const RasterImageLayoutInfo* VideoFormat::GetRasterImageLayoutInfo() const {
  // The media:: qualifier is needed, because the plain name would find this member function and
  // not the table lookup.
  return media::GetRasterImageLayoutInfo(_codecType);
}

ChromaSubsampling VideoFormat::GetChromaSubsampling() const {
  return GetRasterImageLayoutInfo()->chroma_subsampling;
}

RasterLayout VideoFormat::GetRasterLayout() const { return GetRasterImageLayoutInfo()->raster_layout; }

RasterPlaneInfo VideoFormat::GetRasterPlaneInfo(unsigned i) const {
  // The limit is the number of planes in use, not the array size of 4, so a format without planes
  // throws even for index 0.
  if (i >= _numPlanes) throw std::exception();
  return _planeInfo[i];
}

uint64_t VideoFormat::GetPlaneOffset(unsigned i) const {
  if (i >= _numPlanes) throw std::exception();
  // Planes lie back to back with no gap. For 1920x1080 YUV420P, plane 2 starts at 2073600 + 518400
  // = 2592000.
  uint64_t offset = 0;
  for (unsigned p = 0; p < i; ++p) offset += _planeInfo[p].plane_size;
  return offset;
}

uint64_t VideoFormat::GetRequiredPlaneLineSize(unsigned i) const {
  return i < _numPlanes ? _planeInfo[i].line_size : 0;
}

uint64_t VideoFormat::GetRequiredPlaneSize(unsigned i) const {
  return i < _numPlanes ? _planeInfo[i].plane_size : 0;
}

bool VideoFormat::IsValidVideoFormat() const {
  return GetMediaType() == MediaTypeVideo && IsValidVideoType(_codecType) && _width != 0 &&
         _height != 0 && _width <= kMaxDimension && _height <= kMaxDimension &&
         _frameRate.numerator != 0 && _frameRate.denominator != 0;
}

bool VideoFormat::IsRasterVideoFormat() const {
  return GetMediaType() == MediaTypeVideo && IsRasterVideoType(_codecType);
}

bool VideoFormat::IsCompressedVideoFormat() const {
  return GetMediaType() == MediaTypeVideo && IsCompressedVideoType(_codecType);
}

bool VideoFormat::operator==(const VideoFormat& other) const {
  // Sizes are compared after rounding, so YUV420P formats set up as 1919x1079 and 1920x1080 have
  // equal dimensions.
  if (!MediaFormat::operator==(other) || _codecType != other._codecType ||
      _frameRate != other._frameRate || _width != other._width || _height != other._height)
    return false;
  return SameCodecParameters(_codecPars, other._codecPars);
}

std::shared_ptr<CodecParameters> VideoFormat::CreateCodecParameters(VideoCodecType type) {
  switch (type) {
    case VideoCodecMPEG2: return std::make_shared<Mpeg2VideoCodecParameters>();
    case VideoCodecMPEG4P2: return std::make_shared<Mpeg4VideoCodecParameters>();
    case VideoCodecH264AVC: return std::make_shared<H264VideoCodecParameters>();
    case VideoCodecH265HEVC: return std::make_shared<H265VideoCodecParameters>();
    default: return nullptr;
  }
}

void VideoFormat::_RecalcBufferByteSizes() {
  // Old results are cleared before the early returns, so a format that becomes unusable does not
  // keep the sizes of its former picture.
  _requiredBufferSize = 0;
  std::fill(std::begin(_planeInfo), std::end(_planeInfo), RasterPlaneInfo{});
  _numPlanes = 0;
  if (GetMediaType() != MediaTypeVideo || !IsRasterVideoType(_codecType) || _width == 0 ||
      _height == 0 || _width > kMaxDimension || _height > kMaxDimension)
    return;
  const RasterImageLayoutInfo& layout = *GetRasterImageLayoutInfo();
  _numPlanes = std::min<uint32_t>(layout.num_planes, 4);
  if (_numPlanes == 0) return;
  // Finds the largest group over the planes. In the layout table a format's group sizes are 1 or
  // one larger value, so rounding to the largest fits every plane.
  uint32_t h = 1, v = 1;
  for (unsigned i = 0; i < _numPlanes; ++i) {
    h = std::max(h, layout.planes[i].group_width);
    v = std::max(v, layout.planes[i].group_height);
  }
  // Rounds up to whole groups and stores the result: with h = 2, 1919 becomes 2 * (1920 / 2) =
  // 1920. The largest dimension, 16384, is a multiple of the group sizes 2 and 4, so rounding
  // cannot pass the limit.
  if (h != 1) _width = h * ((_width + h - 1) / h);
  if (v != 1) _height = v * ((_height + v - 1) / v);
  for (unsigned i = 0; i < _numPlanes; ++i) {
    const RasterPlaneLayout& p = layout.planes[i];
    RasterPlaneInfo& info = _planeInfo[i];
    info.groups_per_line = p.group_width > 1 ? (_width - 1 + p.group_width) / p.group_width : _width;
    // Widened to 64 bits before multiplying, so that the product is not computed in 32 bits.
    info.line_size = uint64_t{info.groups_per_line} * p.group_bytes;
    // The test also keeps an alignment of 0 away from the division below.
    if (p.line_alignment > 1)
      info.line_size = (info.line_size + p.line_alignment - 1) / p.line_alignment * p.line_alignment;
    info.lines = p.group_height > 1 ? (_height - 1 + p.group_height) / p.group_height : _height;
    info.plane_size = info.line_size * info.lines;
    _requiredBufferSize += info.plane_size;
  }
}

void VideoFormat::GetToJson(JSON::Value& json) const {
  json[L"CodecType"] = VideoCodecTypeToName(_codecType);
  _frameRate.GetToJson(json[L"FrameRate"]);
  json[L"Width"] = _width;
  json[L"Height"] = _height;
  json[L"ColorsSp"] = ColorSpaceToStr(_colorSpace);
  if (_codecPars) _codecPars->GetToJson(json[L"CodecPars"]);
}

bool VideoFormat::SetFromJson(const JSON::Value& json) {
  // Read before the codec parameters, because the type decides which parameter class is created
  // for them.
  _codecType = VideoCodecNameToType(impl::ReadText(json, L"CodecType", L""));
  _frameRate = {};
  if (const JSON::Value* period = json.Find(L"FrameRate")) _frameRate.SetFromJson(*period);
  _width = impl::ReadMember<unsigned int>(json, L"Width");
  _height = impl::ReadMember<unsigned int>(json, L"Height");
  _colorSpace = StrToColorSpace(impl::ReadText(json, L"ColorsSp", L""));
  _codecPars.reset();
  // The result reflects the codec parameters alone. An unknown codec name gives an undefined type
  // and still returns true, and parameters for a type without a parameter class are skipped.
  bool result = true;
  // Read from the key the writer uses, so parameters survive a round trip.
  if (const JSON::Value* pars = json.Find(L"CodecPars")) {
    _codecPars = CreateCodecParameters(_codecType);
    if (_codecPars) result = _codecPars->SetFromJson(*pars);
  }
  _RecalcBufferByteSizes();
  return result;
}

std::wstring VideoFormat::GetCodecDecriptionString() const {
  if (!IsValidVideoType(_codecType)) return std::wstring();
  std::wstring text = VideoCodecTypeToName(_codecType) + L" " + std::to_wstring(_width) + L"x" +
                      std::to_wstring(_height) + L" ";
  if (_frameRate.numerator != 0 && _frameRate.denominator != 0) {
    // The ratio is seconds per frame, so with a numerator of 1 the denominator is the rate itself:
    // 1/25 prints "25Hz". Other periods are inverted and printed with two decimals, 1001/30000 as
    // "29.97Hz".
    if (_frameRate.numerator == 1) {
      text += std::to_wstring(_frameRate.denominator);
    } else {
      wchar_t rate[64];
      std::swprintf(rate, 64, L"%.2f", _frameRate.GetInversionValue());
      text += rate;
    }
    text += L"Hz ";
  } else {
    text += L"*invalid* FPS ";
  }
  // Compressed types get the empty entry here, which does no harm as the counts are used in the
  // RGB and YUV branches alone.
  const RasterImageLayoutInfo& layout = *GetRasterImageLayoutInfo();
  const std::wstring counts = std::to_wstring(layout.num_planes) + L"planes " +
                              std::to_wstring(layout.num_components) + L"components ";
  if (IsRgbPixelVideoType(_codecType)) {
    text += L"RGB raster " + counts;
  } else if (IsYuvPixelVideoType(_codecType)) {
    text += L"YUV raster " + ChromaSubsamplingToStr(layout.chroma_subsampling) + L" " +
            ColorSpaceToStr(_colorSpace) + L" " + RasterLayoutToStr(layout.raster_layout) + L" " +
            counts;
  } else if (_codecPars) {
    const std::wstring pars = _codecPars->GetCodecParamsDecriptionString();
    if (!pars.empty()) text += L": " + pars;
  }
  return text;
}

namespace impl {
// Nothing to set up or release: formats keep their state in members, and the layout table has its
// own init function.
void init_module_video_format() {}
void term_module_video_format() {}
}  // namespace impl

}  // namespace media
