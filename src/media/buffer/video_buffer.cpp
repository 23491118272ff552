/*
 * Sets up, sizes and fills video frames, each made of a shared format, a position and a shared
 * memory block. Factories and setup methods check the format first, bind it through
 * _SetupVideoBuffer, which empties the data and moves the position to frame 0, and size the data
 * last. The pixel writers size the data themselves before touching it, because a valid buffer may
 * still hold no bytes. Memory can be shared between buffers, so a write or a resize through one
 * shows in the others.
 */
#include "media/buffer/video_buffer.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "media/format/raster_layout.h"

namespace media {

ObjectPool<VideoBuffer>* _VideoBufferPool = nullptr;

namespace impl {
void init_module_video_buffer() { _VideoBufferPool = new ObjectPool<VideoBuffer>(); }
void term_module_video_buffer() {
  delete _VideoBufferPool;
  // Handles can outlive the module; a null here tells them to delete their frame directly instead
  // of calling a pool that is gone.
  _VideoBufferPool = nullptr;
}
}  // namespace impl

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
unsigned int swaby(unsigned int v) { return __builtin_bswap32(v); }

namespace {

bool IsUsable(const std::shared_ptr<const VideoFormat>& format) {
  return format && format->IsValidVideoFormat();
}

}  // namespace

VideoBufferPtr VideoBuffer::Allocate() { return VideoBufferPtr(new VideoBuffer()); }

// Shares the format and the memory block, so pixels written or sizes set through either buffer are
// seen by both. Only the position is independent afterwards.
VideoBufferPtr VideoBuffer::Allocate(const VideoBuffer& other) {
  VideoBufferPtr p(new VideoBuffer());
  p->_position = other._position;
  p->_format = other._format;
  p->_memory = other._memory;
  return p;
}

// The create type must match the kind of format, and a mismatch or a failed sizing gives an empty
// handle, so callers must test the result.
VideoBufferPtr VideoBuffer::Allocate(std::shared_ptr<const VideoFormat> format, CreateType type) {
  if (!IsUsable(format)) return VideoBufferPtr();
  if ((type == RasterEmpty || type == RasterFrame) && !format->IsRasterVideoFormat())
    return VideoBufferPtr();
  if (type == Compressed && !format->IsCompressedVideoFormat()) return VideoBufferPtr();
  VideoBufferPtr p(new VideoBuffer());
  if (!p->_SetupVideoBuffer(format)) return VideoBufferPtr();
  // Only RasterFrame gets its bytes now; the other types start with an empty block to be sized
  // later.
  const uint64_t bytes = type == RasterFrame ? format->GetRequiredBufferSize() : 0;
  if (!p->SetDataBufferSize(bytes)) return VideoBufferPtr();
  return p;
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, CreateType type) {
  // The clone gives the buffer a format of its own, so the caller's object may go away.
  return Allocate(std::shared_ptr<const VideoFormat>(format.Clone()), type);
}

VideoBufferPtr VideoBuffer::Allocate(std::shared_ptr<const VideoFormat> format,
                                     unsigned long bytes) {
  if (!IsUsable(format) || !format->IsCompressedVideoFormat()) return VideoBufferPtr();
  VideoBufferPtr p(new VideoBuffer());
  if (!p->_SetupVideoBuffer(format) || !p->SetDataBufferSize(bytes)) return VideoBufferPtr();
  return p;
}

VideoBufferPtr VideoBuffer::Allocate(const VideoFormat& format, unsigned long bytes) {
  return Allocate(std::shared_ptr<const VideoFormat>(format.Clone()), bytes);
}

// An unusable format leaves the old _format in place but invalidates the position and empties the
// data, so the buffer no longer counts as valid.
bool VideoBuffer::_SetupVideoBuffer(std::shared_ptr<const VideoFormat> format) {
  if (!IsUsable(format)) {
    _position.SetInvalid();
    if (_memory) _memory->SetDataSize(0);
    return false;
  }
  _format = std::move(format);
  // An existing block is emptied rather than replaced, so buffers sharing it lose their data as
  // well.
  if (_memory)
    _memory->SetDataSize(0);
  else
    _memory = std::make_shared<AlignedMemoryBuffer>();
  // Reads the rate through _format because the parameter has already been moved from.
  _position = VideoPosition(0L, _format->GetFrameRate());
  return true;
}

bool VideoBuffer::_SetupRasterBuffer() {
  if (!_format) return false;
  return SetDataBufferSize(_format->GetRequiredBufferSize());
}

bool VideoBuffer::SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, CreateType type) {
  // Refusing here leaves the buffer as it was, whereas a refusal inside _SetupVideoBuffer would
  // drop its data.
  if (!IsUsable(format) || !format->IsRasterVideoFormat()) return false;
  if (!_SetupVideoBuffer(std::move(format))) return false;
  if (type == RasterEmpty) return SetDataBufferSize(0);
  if (type == RasterFrame) return _SetupRasterBuffer();
  // Only the two raster types are accepted; another value throws after the new format is bound and
  // the old data emptied.
  throw std::exception();
}

bool VideoBuffer::SetupVideoBuffer(std::shared_ptr<const VideoFormat> format,
                                   unsigned long bytes) {
  if (!IsUsable(format) || !format->IsCompressedVideoFormat()) return false;
  return _SetupVideoBuffer(std::move(format)) && SetDataBufferSize(bytes);
}

bool VideoBuffer::SetDataBufferSize(unsigned long bytes) {
  // Creates the block on demand, so a buffer from the plain Allocate() can be sized without a
  // setup call.
  if (!_memory) _memory = std::make_shared<AlignedMemoryBuffer>();
  return _memory->SetDataSize(bytes);
}

void VideoBuffer::ResetVideoBuffer() {
  _format.reset();
  _position.SetInvalid();
  if (_memory) _memory->SetDataSize(0);
}

// Goes further than ResetVideoBuffer, which zeroes only the data size: here the block's memory
// size is set to 0 too.
void VideoBuffer::CleanupVideoBuffer() {
  _format.reset();
  _position.SetInvalid();
  if (_memory) _memory->SetMemorySize(0, true);
}

void VideoBuffer::ReleaseDataBuffer() {
  if (_memory) _memory->SetMemorySize(0, true);
}

// The block has to exist but may be empty, so a RasterEmpty buffer is valid.
bool VideoBuffer::IsValidVideoBuffer() const {
  return _position.IsValid() && _format && _format->IsValidVideoFormat() && _memory;
}

bool VideoBuffer::IsRasterVideoBuffer() const {
  return _format && IsRasterVideoType(_format->GetCodecType());
}

bool VideoBuffer::IsCompressedVideoBuffer() const {
  return _format && IsCompressedVideoType(_format->GetCodecType());
}

VideoCodecType VideoBuffer::GetVideoCodecType() const {
  return _format ? _format->GetCodecType() : VideoCodecUndefined;
}

unsigned VideoBuffer::GetPixelWidth() const {
  // An invalid position is enough to make the dimensions read as 0, even with a good format.
  return IsValidVideoBuffer() ? _format->GetPixelWidth() : 0;
}

unsigned VideoBuffer::GetPixelHeight() const {
  return IsValidVideoBuffer() ? _format->GetPixelHeight() : 0;
}

// Guards the size queries by codec type alone, so they work before there is any data, and throws
// for a missing or non-raster format.
const VideoFormat& VideoBuffer::_RasterFormat() const {
  if (!IsRasterVideoBuffer()) throw std::exception();
  return *_format;
}

uint64_t VideoBuffer::GetPlaneLineSize(unsigned int i) const {
  return _RasterFormat().GetRequiredPlaneLineSize(i);
}

uint64_t VideoBuffer::GetPlaneSize(unsigned int i) const {
  return _RasterFormat().GetRequiredPlaneSize(i);
}

uint64_t VideoBuffer::GetFormatBufferSize() const {
  return _RasterFormat().GetRequiredBufferSize();
}

unsigned char* VideoBuffer::GetPlaneMemoryPtr(unsigned int i) const {
  const VideoFormat& format = _RasterFormat();
  if (!_memory || _memory->GetMemoryPtr() == nullptr || _memory->GetDataSize() == 0)
    return nullptr;
  // The size is compared with what remains after the offset, which avoids a sum that could wrap.
  // With 100 bytes of data, an offset of 80 and a size of 30, only 20 remain and the result is
  // null.
  const uint64_t offset = format.GetPlaneOffset(i);
  const uint64_t size = format.GetRequiredPlaneSize(i);
  // A caller writes the whole plane through this pointer, so all of it must be data.
  if (offset >= _memory->GetDataSize() || size > _memory->GetDataSize() - offset) return nullptr;
  return _memory->GetMemoryPtr() + offset;
}

VideoPosition VideoBuffer::GetEndingVideoPosition() const {
  if (!_position.IsValid()) return VideoPosition();
  // The end is the start of the next frame: frame 50 with a period of 1/25 ends at 51, which is
  // 2.04 seconds.
  return VideoPosition(_position.GetCount() + 1, _position.GetFramePeriod());
}

VideoPosition VideoBuffer::GetBufferDuration() const {
  if (!_format) return VideoPosition();
  // Taken from the format, not the position, so the duration is known even when the position is
  // invalid. A period of 1/25 gives 40000 microseconds.
  const ratio::NaturalRatio32 period = _format->GetFrameRate();
  if (period.numerator == 0 || period.denominator == 0) return VideoPosition();
  return VideoPosition(1L, period);
}

ratio::NaturalRatio32 VideoBuffer::GetFormatFrameRate() const {
  return _format ? _format->GetFrameRate() : ratio::NaturalRatio32{0, 1};
}

void VideoBuffer::SetVideoPositionCounter(const FrameCounter& n) {
  _position = VideoPosition(n, _position.GetFramePeriod());
}

void VideoBuffer::AddVideoPositionCounter(const FrameCounter& n) {
  _position = _position + n;  // saturates, as every position sum does
}

// Places an image with its top left corner at (x, y) of the frame, clipping what falls outside.
// True also covers having nothing to copy; false means a mismatched type, bad planes or misaligned
// coordinates, or a failed sizing.
bool VideoBuffer::PutVideoPixelsToBuffer(VideoCodecType type, const unsigned char* const* planes,
                                         unsigned int* strides, unsigned int width,
                                         unsigned int height, int x, int y, bool align) {
  if (!_position.IsValid() || !_format || !_format->IsValidVideoFormat() || !_memory) return false;
  if (!IsRasterVideoType(_format->GetCodecType()) || _format->GetCodecType() != type) return false;
  if (planes == nullptr || strides == nullptr) return false;
  if (width == 0 || height == 0) return true;
  const RasterImageLayoutInfo* layout = GetRasterImageLayoutInfo(type);
  if (layout->num_planes == 0 || layout->num_components == 0) return false;
  // The largest group over all planes sets the alignment, since a cut through a group would split
  // samples that several pixels share. Every plane is checked here, before anything is written.
  uint32_t groupW = 1, groupH = 1;
  for (unsigned i = 0; i < layout->num_planes; ++i) {
    if (planes[i] == nullptr || strides[i] == 0) return false;
    groupW = std::max(groupW, layout->planes[i].group_width);
    groupH = std::max(groupH, layout->planes[i].group_height);
  }
  // Trims the size only: with groups of 2, a width of 101 becomes 100, but an x of 3 is still
  // refused below.
  if (align) {
    width -= width % groupW;
    height -= height % groupH;
  }
  if (width % groupW != 0 || static_cast<uint32_t>(x) % groupW != 0 || height % groupH != 0 ||
      static_cast<uint32_t>(y) % groupH != 0)
    return false;
  const int64_t frameW = GetPixelWidth(), frameH = GetPixelHeight();
  if (width == 0 || height == 0 || frameW == 0 || frameH == 0) return true;
  // 64-bit clipping: -x of INT_MIN does not fit an int.
  const int64_t sx = x < 0 ? -int64_t{x} : 0, dx = x < 0 ? 0 : x;
  const int64_t sy = y < 0 ? -int64_t{y} : 0, dy = y < 0 ? 0 : y;
  if (sx >= width || sy >= height || dx >= frameW || dy >= frameH) return true;
  // An 8 pixel wide image at x = -2 in a 4 pixel wide frame skips 2 source columns, leaving 6, and
  // is then cut to 4.
  int64_t cw = width - sx, ch = height - sy;
  if (dx + cw >= frameW) cw = frameW - dx;
  if (dy + ch >= frameH) ch = frameH - dy;
  // Sizing comes before the memory pointer is read, as the block may have been empty until now.
  if (!SetDataBufferSize(_format->GetRequiredBufferSize())) return false;
  unsigned char* base = _memory->GetMemoryPtr();
  for (unsigned i = 0; i < layout->num_planes; ++i) {
    const RasterPlaneLayout& pl = layout->planes[i];
    const uint32_t gw = std::max(pl.group_width, 1u), gh = std::max(pl.group_height, 1u);
    const uint64_t lineSize = _format->GetRequiredPlaneLineSize(i);
    // Clip offsets are in pixels and are divided into whole groups. With 2x2 groups of 1 byte, sx
    // = 4 and sy = 2 skip one source row and 2 bytes.
    const unsigned char* src = planes[i] + (sy / gh) * strides[i] + (sx / gw) * pl.group_bytes;
    unsigned char* dst = base + (dy / gh) * lineSize + (dx / gw) * pl.group_bytes;
    const uint64_t rowBytes = (cw / gw) * pl.group_bytes;
    // Rows are copied one at a time because the source stride and the frame's line size may
    // differ.
    for (int64_t row = 0; row < ch / gh; ++row) {
      std::memcpy(dst, src, rowBytes);
      src += strides[i];
      dst += lineSize;
    }
    base += _format->GetRequiredPlaneSize(i);
  }
  return true;
}

// Does nothing when codec or dimensions differ, and reports nothing either. Position and format
// are left alone.
void VideoBuffer::CopyVideoPixelsFrom(const VideoBuffer& other) {
  if (GetVideoCodecType() != other.GetVideoCodecType() ||
      GetPixelWidth() != other.GetPixelWidth() || GetPixelHeight() != other.GetPixelHeight())
    return;
  if (!other._memory) {
    SetDataBufferSize(0);
    return;
  }
  const uint64_t n = other._memory->GetDataSize();
  // Buffers sharing a block have the same pointer, and memcpy must not be given overlapping
  // ranges.
  if (SetDataBufferSize(n) && n > 0 && _memory->GetMemoryPtr() != other._memory->GetMemoryPtr())
    std::memcpy(_memory->GetMemoryPtr(), other._memory->GetMemoryPtr(), n);
}

// Makes no checks, so the data must already be sized for the whole frame.
void VideoBuffer::_FillPlane(unsigned i, unsigned char value) {
  std::memset(_memory->GetMemoryPtr() + _format->GetPlaneOffset(i), value,
              _format->GetRequiredPlaneSize(i));
}

namespace {

// Writes the `n` bytes of `pixel` into every whole pixel of the data.
void FillPixels(unsigned char* data, uint64_t size, const unsigned char* pixel, unsigned n) {
  // A tail shorter than one pixel is left untouched: 10 bytes with n = 4 are written at 0 and 4,
  // and the last 2 stay.
  for (uint64_t at = 0; at + n <= size; at += n) std::memcpy(data + at, pixel, n);
}

}  // namespace

void VideoBuffer::MakeColor(unsigned int colour) {
  if (!_format || !_format->IsRasterVideoFormat()) return;
  // A frame that cannot be sized is left alone rather than written past its memory.
  if (!SetDataBufferSize(_format->GetRequiredBufferSize()) || !_memory) return;
  // The colour is 0xAARRGGBB: 0x80FF4020 gives a = 0x80, r = 0xFF, g = 0x40, b = 0x20, stored as
  // FF 40 20 for RGB24 and 20 40 FF for BGR24.
  const unsigned char b = colour & 0xFF, g = (colour >> 8) & 0xFF, r = (colour >> 16) & 0xFF,
                      a = colour >> 24;
  unsigned char* data = _memory->GetMemoryPtr();
  const uint64_t size = _memory->GetDataSize();
  if (size == 0) return;
  const VideoCodecType type = _format->GetCodecType();
  switch (type) {
    case VideoCodecBGR24:
    case VideoCodecRGB24: {
      // With equal channels the byte order makes no difference and a single memset does; alpha has
      // no place in these types.
      if (b == g && g == r) {
        std::memset(data, b, size);
        return;
      }
      const unsigned char bgr[3] = {b, g, r}, rgb[3] = {r, g, b};
      FillPixels(data, size, type == VideoCodecBGR24 ? bgr : rgb, 3);
      return;
    }
    case VideoCodecBGRA32:
    case VideoCodecRGBA32: {
      // Alpha is stored too, so it must match as well: 0xFF808080 is grey but still needs the
      // pixel loop.
      if (b == g && g == r && r == a) {
        std::memset(data, b, size);
        return;
      }
      const unsigned char bgra[4] = {b, g, r, a}, rgba[4] = {r, g, b, a};
      FillPixels(data, size, type == VideoCodecBGRA32 ? bgra : rgba, 4);
      return;
    }
    default:
      break;
  }
  // The same colour is passed for both pixels of the pair, so the two luma bytes agree and the
  // first can stand for the whole plane.
  const unsigned int w = BGR2YUYV(_format->GetColorSpace(), colour, colour);
  unsigned char yuyv[4];
  std::memcpy(yuyv, &w, 4);  // bytes Y, Cb, Y, Cr
  switch (type) {
    case VideoCodecYUYV422:
      FillPixels(data, size, yuyv, 4);
      return;
    case VideoCodecYUV444P:
    case VideoCodecYUV422P:
    case VideoCodecYUV420P:
    case VideoCodecYUV411P:
    case VideoCodecYUV410P:
      // One colour fills each plane evenly, so the chroma subsampling affects only the plane sizes
      // and these types share the code. Index 2 is skipped because it is the second luma byte.
      _FillPlane(0, yuyv[0]);
      _FillPlane(1, yuyv[1]);
      _FillPlane(2, yuyv[3]);
      return;
    case VideoCodecYUV420NV12:
    case VideoCodecYUV420NV21: {
      // Y plane, then one plane of chroma pairs in the type's order.
      _FillPlane(0, yuyv[0]);
      const unsigned char cbcr[2] = {yuyv[1], yuyv[3]}, crcb[2] = {yuyv[3], yuyv[1]};
      FillPixels(data + _format->GetPlaneOffset(1), _format->GetRequiredPlaneSize(1),
                 type == VideoCodecYUV420NV12 ? cbcr : crcb, 2);
      return;
    }
    // Other raster types end up sized but not painted.
    default:
      return;
  }
}

}  // namespace media
