/*
 * Builds and serves a table that describes how uncompressed pictures lie in memory, indexed by
 * codec type. The init function fills entries 1 to 12 through _Init, which clears an entry and
 * hands it to a per-type method; those methods put it together from _Head, _Plane and _Component.
 * Lookups return pointers into the shared table, so init has to run before a lookup gives useful
 * data. The same init and term pair owns three converters that translate the enums to and from
 * text.
 */
#include "media/format/raster_layout.h"

#include <cstring>

#include "media/internal/modules.h"
#include "media/internal/names.h"

namespace media {

// Zero-initialised at compile time, so a lookup made before init finds an entry with no planes
// instead of garbage.
constinit _RasterImageLayoutInfo raster_image_layout_data[13] = {};
constinit cmn::EnumConvert<ChromaSubsampling>* chroma_subsampling_convertor = nullptr;
constinit cmn::EnumConvert<PixelComponent>* pixel_component_convertor = nullptr;
constinit cmn::EnumConvert<RasterLayout>* raster_layout_convertor = nullptr;

const RasterImageLayoutInfo* GetRasterImageLayoutInfo(VideoCodecType type) {
  // Values above 12 are sent to entry 0, which keeps the index inside the 13 entries: 1000 becomes
  // 0. The result is therefore not null, and callers test num_planes to see whether a layout
  // exists.
  return &raster_image_layout_data[type <= 12 ? static_cast<uint32_t>(type) : 0u];
}

void RasterImageLayoutInfo::Set(VideoCodecType type) { *this = *GetRasterImageLayoutInfo(type); }

// The alignments are saved around the memset, because wiping the whole struct would lose them.
// After a three-plane layout is cleared, planes 0 to 2 still hold 1 and plane 3 holds 0.
void RasterImageLayoutInfo::Clear() {
  uint32_t alignments[4];
  for (int i = 0; i < 4; ++i) alignments[i] = planes[i].line_alignment;
  std::memset(static_cast<void*>(this), 0, sizeof(RasterImageLayoutInfo));
  for (int i = 0; i < 4; ++i) planes[i].line_alignment = alignments[i];
}

void _RasterImageLayoutInfo::_Head(ChromaSubsampling cs, RasterLayout layout, uint32_t planeCount,
                                   uint32_t componentCount) {
  chroma_subsampling = cs;
  raster_layout = layout;
  num_planes = planeCount;
  num_components = componentCount;
}

void _RasterImageLayoutInfo::_Plane(unsigned i, PixelComponent c, uint32_t bytes, uint32_t width,
                                    uint32_t height) {
  // The final 1 is line_alignment and means no padding: the size calculation rounds a line up only
  // for values above 1.
  planes[i] = {c, bytes, width, height, 1};
}

void _RasterImageLayoutInfo::_Component(unsigned i, PixelComponent c, uint32_t plane,
                                        uint32_t offset, uint32_t size) {
  component_layouts[i] = {c, plane, offset, size};
}

void _RasterImageLayoutInfo::_Init_BGR24() {
  _Head(ChromaSubsamplingUndefined, RasterLayoutSingle, 1, 3);
  _Plane(0, PixelComponentRGB, 3, 1, 1);
  _Component(0, PixelComponentB, 0, 0, 1);
  _Component(1, PixelComponentG, 0, 1, 1);
  _Component(2, PixelComponentR, 0, 2, 1);
}

void _RasterImageLayoutInfo::_Init_RGB24() {
  _Head(ChromaSubsamplingUndefined, RasterLayoutSingle, 1, 3);
  _Plane(0, PixelComponentRGB, 3, 1, 1);
  _Component(0, PixelComponentR, 0, 0, 1);
  _Component(1, PixelComponentG, 0, 1, 1);
  _Component(2, PixelComponentB, 0, 2, 1);
}

void _RasterImageLayoutInfo::_Init_BGRA32() {
  // Reuses the B, G, R offsets 0, 1, 2. The head and plane must be written again afterwards, since
  // the 24-bit version leaves 3 components and 3 bytes per pixel. Alpha then takes byte 3.
  _Init_BGR24();
  _Head(ChromaSubsamplingUndefined, RasterLayoutSingle, 1, 4);
  _Plane(0, PixelComponentRGB, 4, 1, 1);
  _Component(3, PixelComponentA, 0, 3, 1);
}

void _RasterImageLayoutInfo::_Init_RGBA32() {
  _Init_RGB24();
  _Head(ChromaSubsamplingUndefined, RasterLayoutSingle, 1, 4);
  _Plane(0, PixelComponentRGB, 4, 1, 1);
  _Component(3, PixelComponentA, 0, 3, 1);
}

// chromaWidth and chromaHeight are the pixels and lines that one Cb or Cr sample covers, not the
// size of the chroma plane. With 2 and 2, a 1920x1080 picture has chroma planes of 960x540.
void _RasterImageLayoutInfo::_YuvPlanar(ChromaSubsampling cs, uint32_t chromaWidth,
                                        uint32_t chromaHeight) {
  _Head(cs, RasterLayoutPlanar, 3, 3);
  _Plane(0, PixelComponentY, 1, 1, 1);
  _Plane(1, PixelComponentCb, 1, chromaWidth, chromaHeight);
  _Plane(2, PixelComponentCr, 1, chromaWidth, chromaHeight);
  _Component(0, PixelComponentY, 0, 0, 1);
  _Component(1, PixelComponentCb, 1, 0, 1);
  _Component(2, PixelComponentCr, 2, 0, 1);
}

void _RasterImageLayoutInfo::_Init_YUV444P() { _YuvPlanar(ChromaSubsampling444, 1, 1); }
void _RasterImageLayoutInfo::_Init_YUV422P() { _YuvPlanar(ChromaSubsampling422, 2, 1); }
void _RasterImageLayoutInfo::_Init_YUV420P() { _YuvPlanar(ChromaSubsampling420, 2, 2); }
void _RasterImageLayoutInfo::_Init_YUV411P() { _YuvPlanar(ChromaSubsampling411, 4, 1); }
// One chroma sample spans 4 pixels on 2 lines, so eight pixels share a Cb and Cr pair.
void _RasterImageLayoutInfo::_Init_YUV410P() { _YuvPlanar(ChromaSubsampling410, 4, 2); }

// Two neighbouring pixels share one 4-byte group, described as a single component and not split
// into Y, Cb and Cr. A line of 722 pixels is 361 groups, or 1444 bytes.
void _RasterImageLayoutInfo::_Init_YUYV422() {
  _Head(ChromaSubsampling422, RasterLayoutSingle, 1, 1);
  _Plane(0, PixelComponentYCbCrY, 4, 2, 1);
  _Component(0, PixelComponentYCbCrY, 0, 0, 4);
}

// The second plane interleaves Cb and Cr, 2 bytes for a block of 2x2 pixels, so its lines are as
// long in bytes as the luma lines. Components stay in the order Y, Cb, Cr for both variants;
// cbFirst changes just the byte offsets within the pair.
void _RasterImageLayoutInfo::_Semiplanar(bool cbFirst) {
  _Head(ChromaSubsampling420, RasterLayoutPlanar, 2, 3);
  _Plane(0, PixelComponentY, 1, 1, 1);
  _Plane(1, PixelComponentCbCr, 2, 2, 2);
  _Component(0, PixelComponentY, 0, 0, 1);
  _Component(1, PixelComponentCb, 1, cbFirst ? 0 : 1, 1);
  _Component(2, PixelComponentCr, 1, cbFirst ? 1 : 0, 1);
}

void _RasterImageLayoutInfo::_Init_YUV420NV12() { _Semiplanar(true); }
void _RasterImageLayoutInfo::_Init_YUV420NV21() { _Semiplanar(false); }

void _RasterImageLayoutInfo::_Init(VideoCodecType type) {
  // Must come before the switch: the per-type methods write just the planes and components they
  // use, and the rest has to read as 0. A type with no case keeps this empty layout.
  Clear();
  switch (type) {
    case VideoCodecBGR24: _Init_BGR24(); break;
    case VideoCodecRGB24: _Init_RGB24(); break;
    case VideoCodecBGRA32: _Init_BGRA32(); break;
    case VideoCodecRGBA32: _Init_RGBA32(); break;
    case VideoCodecYUV444P: _Init_YUV444P(); break;
    case VideoCodecYUYV422: _Init_YUYV422(); break;
    case VideoCodecYUV422P: _Init_YUV422P(); break;
    case VideoCodecYUV420P: _Init_YUV420P(); break;
    case VideoCodecYUV411P: _Init_YUV411P(); break;
    case VideoCodecYUV410P: _Init_YUV410P(); break;
    case VideoCodecYUV420NV12: _Init_YUV420NV12(); break;
    case VideoCodecYUV420NV21: _Init_YUV420NV21(); break;
    default: break;
  }
}

const std::wstring& ChromaSubsamplingToStr(ChromaSubsampling v) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::wstring kFallback = L"Undefined";
  return impl::NameOf(chroma_subsampling_convertor, v, kFallback);
}
ChromaSubsampling StrToChromaSubsampling(const std::wstring& name) {
  // Names must match the table text, colons included: "4:2:0" is found, while "420" gives 0.
  return impl::ValueOf(chroma_subsampling_convertor, name);
}
const std::wstring& PixelComponentToStr(PixelComponent v) {
  static const std::wstring kFallback = L"Unused";
  return impl::NameOf(pixel_component_convertor, v, kFallback);
}
PixelComponent StrToPixelComponent(const std::wstring& name) {
  return impl::ValueOf(pixel_component_convertor, name);
}
const std::wstring& RasterLayoutToStr(RasterLayout v) {
  static const std::wstring kFallback = L"Unused";
  return impl::NameOf(raster_layout_convertor, v, kFallback);
}
RasterLayout StrToRasterLayout(const std::wstring& name) {
  return impl::ValueOf(raster_layout_convertor, name);
}

namespace impl {

void init_module_raster_image_layout() {
  BuildTable(chroma_subsampling_convertor, {{ChromaSubsamplingUndefined, L"Undefined"},
                                            {ChromaSubsampling444, L"4:4:4"},
                                            {ChromaSubsampling422, L"4:2:2"},
                                            {ChromaSubsampling420, L"4:2:0"},
                                            {ChromaSubsampling411, L"4:1:1"},
                                            {ChromaSubsampling410, L"4:1:0"}});
  BuildTable(pixel_component_convertor, {{PixelComponentUnused, L"Unused"},
                                         {PixelComponentA, L"A"},
                                         {PixelComponentY, L"Y"},
                                         {PixelComponentCb, L"Cb"},
                                         {PixelComponentCr, L"Cr"},
                                         {PixelComponentCbCr, L"CbCr"},
                                         {PixelComponentYCbCrY, L"YCbCrY"},
                                         {PixelComponentR, L"R"},
                                         {PixelComponentG, L"G"},
                                         {PixelComponentB, L"B"},
                                         {PixelComponentRGB, L"RGB"},
                                         {PixelComponentRGBA, L"RGBA"}});
  BuildTable(raster_layout_convertor, {{RasterLayoutUnused, L"Unused"},
                                       {RasterLayoutSingle, L"Single"},
                                       {RasterLayoutTwoLines, L"TwoLines"},
                                       {RasterLayoutPlanar, L"Planar"}});
  // Clear keeps line alignments, so the whole table is zeroed here first to start from a known
  // state. The loop begins at 1 and leaves entry 0 zero, which is what lookups of types without a
  // layout rely on.
  std::memset(static_cast<void*>(raster_image_layout_data), 0, sizeof(raster_image_layout_data));
  for (uint32_t t = 1; t <= 12; ++t) raster_image_layout_data[t]._Init(static_cast<VideoCodecType>(t));
}

// Releases the converters in the reverse order of their creation. The layout table is a static
// array with nothing to free, and its entries stay filled.
void term_module_raster_image_layout() {
  DeleteTable(raster_layout_convertor);
  DeleteTable(pixel_component_convertor);
  DeleteTable(chroma_subsampling_convertor);
}

}  // namespace impl
}  // namespace media
