// video_buffer.h
//
// One video frame of the media library: the bytes of a raster image (all planes back to back,
// as the format lays them out) or of a compressed frame, with its shared format and position.
// File readers fill it, the processing chain copies and blanks it.
//
//   auto frame = media::VideoBuffer::Allocate(format, media::VideoBuffer::RasterFrame);
//   frame->PutVideoPixelsToBuffer(type, planes, strides, w, h, 0, 0, false);
//
// No locks: one thread writes a buffer at a time; handles may cross threads.
#pragma once

#include <cstdint>
#include <memory>

#include "diag/usage_counters.h"
#include "media/buffer/aligned_memory_buffer.h"
#include "media/buffer/object_pool.h"
#include "media/format/video_format.h"
#include "media/format/video_position.h"

namespace media {

class VideoBuffer;

extern ObjectPool<VideoBuffer>* _VideoBufferPool;

class VideoBufferPtr : public pool_shared_ptr<VideoBuffer> {
 public:
  VideoBufferPtr() : pool_shared_ptr(nullptr, &_VideoBufferPool) {}
  explicit VideoBufferPtr(VideoBuffer* buffer) : pool_shared_ptr(buffer, &_VideoBufferPool) {}
};

// The 32-bit value with its byte order reversed.
unsigned int swaby(unsigned int v);

class VideoBuffer {
 public:
  enum CreateType : uint32_t { Compressed = 1, RasterEmpty = 2, RasterFrame = 3 };

  VideoBuffer() : _counter("VideoBuffer") {}
  virtual ~VideoBuffer() = default;

  static VideoBufferPtr Allocate();
  // Shares other's format and memory object: writes through one are seen through the other.
  static VideoBufferPtr Allocate(const VideoBuffer& other);
  static VideoBufferPtr Allocate(std::shared_ptr<const VideoFormat> format, CreateType type);
  static VideoBufferPtr Allocate(const VideoFormat& format, CreateType type);
  // Compressed formats only.
  static VideoBufferPtr Allocate(std::shared_ptr<const VideoFormat> format, unsigned long bytes);
  static VideoBufferPtr Allocate(const VideoFormat& format, unsigned long bytes);

  // Raster formats; a type other than RasterEmpty or RasterFrame throws after the set-up.
  bool SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, CreateType type);
  // Compressed formats.
  bool SetupVideoBuffer(std::shared_ptr<const VideoFormat> format, unsigned long bytes);
  bool SetDataBufferSize(unsigned long bytes);
  void ResetVideoBuffer();
  void CleanupVideoBuffer();
  void ReleaseDataBuffer();

  bool IsValidVideoBuffer() const;
  bool IsRasterVideoBuffer() const;
  bool IsCompressedVideoBuffer() const;
  VideoCodecType GetVideoCodecType() const;
  unsigned GetPixelWidth() const;
  unsigned GetPixelHeight() const;
  // These four throw std::exception without a raster format.
  uint64_t GetPlaneLineSize(unsigned int i) const;
  uint64_t GetPlaneSize(unsigned int i) const;
  uint64_t GetFormatBufferSize() const;
  // Null unless the whole plane lies inside the data.
  unsigned char* GetPlaneMemoryPtr(unsigned int i) const;

  const VideoPosition& GetVideoPosition() const { return _position; }
  double GetVideoPositionSeconds() const { return _position.GetSeconds(); }
  int64_t GetVideoPositionMillisecs() const { return _position.GetMillisecs(); }
  int64_t GetVideoPositionMicrosecs() const { return _position.GetMicrosecs(); }
  FrameCounter GetVideoPositionCounter() const { return _position.GetFrameCounter(); }
  VideoPosition GetEndingVideoPosition() const;
  VideoPosition GetBufferDuration() const;
  std::shared_ptr<const VideoFormat> GetVideoFormatPtr() const { return _format; }
  ratio::NaturalRatio32 GetFormatFrameRate() const;
  std::shared_ptr<AlignedMemoryBuffer> GetBufferPtr() const { return _memory; }
  uint64_t GetBufferSize() const { return _memory ? _memory->GetDataSize() : 0; }
  unsigned char* GetBufferMemoryPtr() const { return _memory ? _memory->GetMemoryPtr() : nullptr; }

  void SetVideoPositionCounter(const FrameCounter& n);
  void AddVideoPositionCounter(const FrameCounter& n);
  bool SetVideoPosition(const VideoPosition& pos) { return _position.Set(pos); }
  bool SetVideoPosition(const AudioPosition& pos) { return _position.Set(pos); }
  bool SetVideoPosition(double seconds) { return _position.SetSeconds(seconds); }
  void AddVideoPosition(const VideoPosition& pos) { _position += pos; }
  void AddVideoPosition(const AudioPosition& pos) { _position += pos; }
  void AddVideoPosition(double seconds) { _position.AddSeconds(seconds); }

  // Copies a raster image (one pointer and stride per plane) into this frame at (x, y),
  // clipped at the frame's edges; false, nothing written, when the frame cannot be sized.
  bool PutVideoPixelsToBuffer(VideoCodecType type, const unsigned char* const* planes,
                              unsigned int* strides, unsigned int width, unsigned int height,
                              int x, int y, bool align);
  // Only between buffers of the same codec type and pixel size.
  void CopyVideoPixelsFrom(const VideoBuffer& other);
  // colour: bits 0-7 blue, 8-15 green, 16-23 red, 24-31 alpha.
  void MakeColor(unsigned int colour);
  void MakeBlack() { MakeColor(0); }

 protected:
  bool _SetupVideoBuffer(std::shared_ptr<const VideoFormat> format);
  bool _SetupRasterBuffer();

 private:
  const VideoFormat& _RasterFormat() const;
  void _FillPlane(unsigned i, unsigned char value);

  VideoPosition _position;
  std::shared_ptr<const VideoFormat> _format;
  std::shared_ptr<AlignedMemoryBuffer> _memory;
  cmn::UsageCounter<VideoBuffer> _counter;
};

namespace impl {
void init_module_video_buffer();
void term_module_video_buffer();
}  // namespace impl

}  // namespace media
