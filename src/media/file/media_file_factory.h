// media_file_factory.h
//
// The one entry through which the system opens a media file by path: the file is opened
// through the file-system layer and offered to a fixed, ordered list of readers (WAVE, bare
// MPEG audio, then the general FFmpeg-backed reader); the first that accepts it owns it.
//
//   std::shared_ptr<media::IMediaFile> file = media::OpenMediaFile(L"/media/a.mp3");
//   if (!file) ...;   // not opened or no reader took it; nothing is logged
//
// Any thread; each call opens and probes its own file. The reader list is fixed at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fsapi.h"
#include "media/media_interfaces.h"

namespace media {

// A reader's acceptance test: the opened media file, or empty with `file` still open and the
// caller's. readAt reads `count` bytes at `offset` of the file, false unless all came.
using MediaFileReaderEntry = std::shared_ptr<IMediaFile> (*)(
    fs::IFile* file, const std::wstring& path, uint64_t fileSize,
    std::function<bool(uint64_t offset, void* buffer, uint64_t count)> readAt);

class MediaFileFactory {
 public:
  // The library's readers in trial order.
  MediaFileFactory();
  explicit MediaFileFactory(std::vector<MediaFileReaderEntry> readers) : _readers(std::move(readers)) {}
  virtual ~MediaFileFactory() = default;

  std::shared_ptr<IMediaFile> BuildInterface(const std::wstring& path) const;
  // The same over a file already open; the file is closed and deleted unless a reader took it.
  std::shared_ptr<IMediaFile> BuildInterface(fs::IFile* file, const std::wstring& path) const;

 private:
  std::vector<MediaFileReaderEntry> _readers;
};

// The process-wide factory; null outside the library's initialised life.
extern MediaFileFactory* _MediaFileFactory;

std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path);

}  // namespace media
