#include "media/file/media_file_factory.h"

#include <limits>

#include "media/file/lavx_media_file.h"
#include "media/file/mpeg_audio_file.h"
#include "media/file/riff_wave_file.h"
#include "media/internal/modules.h"
#include "media/library_init.h"

namespace media {

MediaFileFactory* _MediaFileFactory = nullptr;

namespace {

// The readers in trial order: the general FFmpeg-backed reader (every extension of
// supported_file_ext) comes last.
std::vector<MediaFileReaderEntry> LibraryReaders() {
  return {
      &RiffWaveAudioFile::CheckFileAndCreateFileObject,
      &MpegV1AudioFile::CheckFileAndCreateFileObject,
      &LavxMediaFile::CheckFileAndCreateFileObject,
  };
}

void CloseAndDelete(fs::IFile* file) {
  file->Close();
  delete file;
}

}  // namespace

MediaFileFactory::MediaFileFactory() : _readers(LibraryReaders()) {}

std::shared_ptr<IMediaFile> MediaFileFactory::BuildInterface(const std::wstring& path) const {
  fs::IFile* file = fs::fsys->OpenFile(path.c_str(), fs::OpenRead, 0);
  return file ? BuildInterface(file, path) : nullptr;
}

std::shared_ptr<IMediaFile> MediaFileFactory::BuildInterface(fs::IFile* file, const std::wstring& path) const {
  unsigned long size = 0;
  if (!file->GetSize(size) || size == 0) {
    CloseAndDelete(file);
    return nullptr;
  }
  const uint64_t fileSize = size;
  auto readAt = [file, fileSize](uint64_t offset, void* buffer, uint64_t count) {
    // One read moves at most 4 GiB; the sum is checked before it can wrap.
    if (offset > fileSize || count > fileSize - offset || count > std::numeric_limits<uint32_t>::max())
      return false;
    unsigned got = 0;
    return file->SetPointer(offset, 0) && file->Read(buffer, unsigned(count), got) && got == count;
  };
  for (MediaFileReaderEntry reader : _readers) {
    if (std::shared_ptr<IMediaFile> media = reader(file, path, fileSize, readAt)) return media;
  }
  CloseAndDelete(file);
  return nullptr;
}

std::shared_ptr<IMediaFile> OpenMediaFile(const std::wstring& path) {
  // The modules stay up for the call even when nothing else holds the library.
  impl::LibraryInitTerm guard;
  return _MediaFileFactory ? _MediaFileFactory->BuildInterface(path) : nullptr;
}

namespace impl {
void init_module_media_file_factory() { _MediaFileFactory = new MediaFileFactory(); }
void term_module_media_file_factory() {
  delete _MediaFileFactory;
  _MediaFileFactory = nullptr;
}
}  // namespace impl

}  // namespace media
