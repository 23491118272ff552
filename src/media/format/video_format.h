// video_format.h
//
// The description of a video stream: codec type, frame period, picture size, colour space and
// optional codec parameters, with its JSON form and one-line description. For uncompressed
// types it also computes the byte size of every plane line, plane and whole frame, which video
// buffers allocate and address by.
//
//   media::VideoFormat fmt;
//   fmt.Setup(media::VideoCodecYUV420P, {1, 25}, 1920, 1080, media::ColorSpaceBT709);
//   fmt.GetRequiredBufferSize();   // 3110400
//
// Formats are shared as std::shared_ptr<const VideoFormat> and only read once shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/natural_ratio.h"
#include "media/format/media_format.h"
#include "media/format/raster_layout.h"
#include "media/format/video_types.h"

namespace media {

struct RectSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct RasterPlaneInfo {
  uint32_t groups_per_line = 0;
  uint32_t lines = 0;
  uint64_t line_size = 0;   // bytes of one plane line
  uint64_t plane_size = 0;  // bytes of the plane
};

class VideoFormat : public MediaFormat {
 public:
  // Larger pictures get no planes and are not valid.
  static constexpr uint32_t kMaxDimension = 16384;

  VideoFormat() : MediaFormat(MediaTypeVideo) {}

  void Setup(VideoCodecType type, const ratio::NaturalRatio32& period, unsigned width,
             unsigned height, ColorSpace space);
  void SetCodecType(VideoCodecType type);
  void SetWidth(unsigned width);
  void SetHeight(unsigned height);
  void SetImageSize(const RectSize& size);
  void SetFrameRate(ratio::NaturalRatio32 period) { _frameRate = period; }
  void SetColorSpace(ColorSpace space) { _colorSpace = space; }
  void SetCodecSpecificPars(std::shared_ptr<CodecParameters> pars) { _codecPars = std::move(pars); }

  VideoCodecType GetCodecType() const { return _codecType; }
  ratio::NaturalRatio32 GetFrameRate() const { return _frameRate; }  // seconds per frame
  unsigned GetPixelWidth() const { return _width; }
  unsigned GetPixelHeight() const { return _height; }
  RectSize GetPixelSize() const { return {_width, _height}; }
  ColorSpace GetColorSpace() const { return _colorSpace; }
  std::shared_ptr<CodecParameters> GetCodecSpecificParameters() const { return _codecPars; }

  const RasterImageLayoutInfo* GetRasterImageLayoutInfo() const;
  ChromaSubsampling GetChromaSubsampling() const;
  RasterLayout GetRasterLayout() const;
  unsigned GetNumberOfPlanes() const { return _numPlanes; }
  // Throw std::exception for a plane that does not exist.
  RasterPlaneInfo GetRasterPlaneInfo(unsigned i) const;
  uint64_t GetPlaneOffset(unsigned i) const;
  // 0 for a plane that does not exist.
  uint64_t GetRequiredPlaneLineSize(unsigned i) const;
  uint64_t GetRequiredPlaneSize(unsigned i) const;
  uint64_t GetRequiredBufferSize() const { return _requiredBufferSize; }

  bool IsValidVideoFormat() const;
  bool IsRasterVideoFormat() const;
  bool IsCompressedVideoFormat() const;
  // The colour space takes no part.
  bool operator==(const VideoFormat& other) const;
  bool operator!=(const VideoFormat& other) const { return !(*this == other); }

  // Every field, plane sizes included; the codec parameters are shared.
  std::shared_ptr<VideoFormat> Clone() const { return std::make_shared<VideoFormat>(*this); }
  // Default parameters for MPEG-2, MPEG-4 part 2, H.264 and H.265; empty for the others.
  static std::shared_ptr<CodecParameters> CreateCodecParameters(VideoCodecType type);

  void GetToJson(JSON::Value& json) const override;
  bool SetFromJson(const JSON::Value& json) override;
  operator VideoFormat*() override { return this; }

  std::wstring GetCodecDecriptionString() const;

 private:
  void _RecalcBufferByteSizes();

  VideoCodecType _codecType = VideoCodecUndefined;
  ratio::NaturalRatio32 _frameRate;
  uint32_t _width = 0;
  uint32_t _height = 0;
  ColorSpace _colorSpace = ColorSpaceUndefined;
  std::shared_ptr<CodecParameters> _codecPars;
  uint64_t _requiredBufferSize = 0;
  RasterPlaneInfo _planeInfo[4];
  uint32_t _numPlanes = 0;
};

}  // namespace media
