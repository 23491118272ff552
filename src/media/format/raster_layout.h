// raster_layout.h
//
// How the pixels of each uncompressed video codec type lie in memory: planes, the component
// each carries, bytes per sample group and the pixels and lines a group covers, and where each
// colour component sits. Video formats derive plane sizes from it; video buffers copy plane by
// plane with it.
//
//   const media::RasterImageLayoutInfo* l = media::GetRasterImageLayoutInfo(media::VideoCodecYUV420P);
//   l->planes[1].group_width;   // 2: one Cb sample per 2x2 pixels
//
// The table is built once at library start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "base/enum_convert.h"
#include "media/format/video_types.h"

namespace media {

enum ChromaSubsampling : uint32_t {
  ChromaSubsamplingUndefined = 0,
  ChromaSubsampling444 = 1,
  ChromaSubsampling422 = 2,
  ChromaSubsampling420 = 3,
  ChromaSubsampling411 = 4,
  ChromaSubsampling410 = 5,
};

enum PixelComponent : uint32_t {
  PixelComponentUnused = 0,
  PixelComponentA = 1,
  PixelComponentY = 2,
  PixelComponentCb = 3,
  PixelComponentCr = 4,
  PixelComponentCbCr = 5,    // interleaved Cb and Cr
  PixelComponentYCbCrY = 6,  // a packed YUYV pair
  PixelComponentR = 7,
  PixelComponentG = 8,
  PixelComponentB = 9,
  PixelComponentRGB = 10,    // a packed RGB pixel
  PixelComponentRGBA = 11,
};

enum RasterLayout : uint32_t {
  RasterLayoutUnused = 0,
  RasterLayoutSingle = 1,
  RasterLayoutTwoLines = 2,
  RasterLayoutPlanar = 3,
};

struct RasterPlaneLayout {
  PixelComponent component;
  uint32_t group_bytes;     // bytes of one sample group
  uint32_t group_width;     // pixels one group covers horizontally
  uint32_t group_height;    // lines one group covers vertically
  uint32_t line_alignment;  // a line's byte length is a multiple of this when above 1
};

struct RasterComponentLayout {
  PixelComponent component;
  uint32_t plane;
  uint32_t offset;  // inside the sample group
  uint32_t size;
};

struct RasterImageLayoutInfo {
  ChromaSubsampling chroma_subsampling;
  RasterLayout raster_layout;
  uint32_t num_planes;
  uint32_t num_components;
  RasterPlaneLayout planes[4];
  RasterComponentLayout component_layouts[4];

  // Copies the type's table entry (entry 0 for types without a layout).
  void Set(VideoCodecType type);
  // Every field 0 except the four line alignments.
  void Clear();
};

struct _RasterImageLayoutInfo : RasterImageLayoutInfo {
  void _Init(VideoCodecType type);
  void _Init_BGR24();
  void _Init_RGB24();
  void _Init_BGRA32();
  void _Init_RGBA32();
  void _Init_YUV444P();
  void _Init_YUYV422();
  void _Init_YUV422P();
  void _Init_YUV420P();
  void _Init_YUV411P();
  void _Init_YUV410P();
  void _Init_YUV420NV12();
  void _Init_YUV420NV21();

 private:
  void _Head(ChromaSubsampling cs, RasterLayout layout, uint32_t planeCount, uint32_t componentCount);
  void _Plane(unsigned i, PixelComponent c, uint32_t bytes, uint32_t width, uint32_t height);
  void _Component(unsigned i, PixelComponent c, uint32_t plane, uint32_t offset, uint32_t size);
  void _YuvPlanar(ChromaSubsampling cs, uint32_t chromaWidth, uint32_t chromaHeight);
  void _Semiplanar(bool cbFirst);
};
static_assert(sizeof(RasterImageLayoutInfo) == 40 * sizeof(uint32_t));

// Indexed by codec type 0-12; entry 0 is all zero.
extern constinit _RasterImageLayoutInfo raster_image_layout_data[13];
extern constinit cmn::EnumConvert<ChromaSubsampling>* chroma_subsampling_convertor;
extern constinit cmn::EnumConvert<PixelComponent>* pixel_component_convertor;
extern constinit cmn::EnumConvert<RasterLayout>* raster_layout_convertor;

// Any value above 12 gives entry 0.
const RasterImageLayoutInfo* GetRasterImageLayoutInfo(VideoCodecType type);

const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling v);  // "Undefined" before start-up
ChromaSubsampling StrToChromaSubsampling(const std::wstring& name);
const std::wstring& PixelComponentToStr(PixelComponent v);         // "Unused" before start-up
PixelComponent StrToPixelComponent(const std::wstring& name);
const std::wstring& RasterLayoutToStr(RasterLayout v);             // "Unused" before start-up
RasterLayout StrToRasterLayout(const std::wstring& name);

}  // namespace media
