// media_elem_playback.cpp
#include "media/playback/media_elem_playback.h"

#include <mutex>

#include "media/file/media_file_factory.h"

namespace media {
namespace impl {
namespace {

std::mutex g_openerMutex;
// The opener is built on first use. It is returned by reference, so callers hold g_openerMutex for
// as long as they use it.
ElemFileOpener& Opener() {
  static ElemFileOpener opener;
  return opener;
}

}  // namespace

ElemFileOpener SetElemFileOpener(ElemFileOpener opener) {
  std::lock_guard lock(g_openerMutex);
  // After the swap the parameter holds the previous opener, which the caller can keep and put back
  // later.
  std::swap(Opener(), opener);
  return opener;
}

std::shared_ptr<IMediaFile> OpenElemMediaFile(const std::wstring& path) {
  // The opener is copied under the lock and called after it is released, so a slow open does not
  // block other threads and an opener may itself call SetElemFileOpener without deadlock.
  ElemFileOpener opener;
  {
    std::lock_guard lock(g_openerMutex);
    opener = Opener();
  }
  if (path.empty()) return nullptr;
  return opener ? opener(path) : OpenMediaFile(path);
}

}  // namespace impl

std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t bufferSize,
    uint32_t sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId) {
  if (!IsPcmAudioType(audioCodec)) return nullptr;  // refused before the file is opened
  return CreateAudioSourceWithMarking(impl::OpenElemMediaFile(path), std::move(marking), bufferSize,
                                      sampleRate, audioCodec, audioStreamId);
}

std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t bufferSize,
    uint32_t sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId,
    VideoCodecType videoCodec, const std::wstring& videoStreamId) {
  if (!IsPcmAudioType(audioCodec)) return nullptr;
  // The video codec is judged only when video is really asked for; an undefined codec or an empty
  // stream id means audio alone.
  if (videoCodec != VideoCodecUndefined && !videoStreamId.empty() && !IsRasterVideoType(videoCodec)) {
    return nullptr;
  }
  // A file that failed to open arrives as null, and the overload taking a file turns that into a
  // null source.
  return CreateAudioVideoSourceWithMarking(impl::OpenElemMediaFile(path), std::move(marking), bufferSize,
                                           sampleRate, audioCodec, audioStreamId, videoCodec, videoStreamId);
}

bool MediaElem::LoadFileInfo() {
  const std::shared_ptr<IMediaFile> file = impl::OpenElemMediaFile(_filePath);
  // Returning before the first assignment keeps the element's earlier values when the file cannot
  // be opened.
  if (!file) return false;
  _metadata = file->GetFileMetadata();
  _sourceDuration = file->GetMediaDuration();
  _sourceByteSize = file->GetFileByteSize();
  _sourceLastWrite = static_cast<uint64_t>(file->GetFileLastWriteTimestamp());
  // One entry per stream, so an index here is the file's stream number; a stream without a format
  // keeps an empty string.
  _sourceAudioFmt.assign(file->GetNumberOfStreams(MediaTypeAudio), std::wstring());
  for (size_t i = 0; i < _sourceAudioFmt.size(); ++i) {
    if (auto format = file->GetOriginAudioFormat(i)) _sourceAudioFmt[i] = format->GetCodecDecriptionString();
  }
  _sourceVideoFmt.assign(file->GetNumberOfStreams(MediaTypeVideo), std::wstring());
  for (size_t i = 0; i < _sourceVideoFmt.size(); ++i) {
    if (auto format = file->GetOriginVideoFormat(i)) _sourceVideoFmt[i] = format->GetCodecDecriptionString();
  }
  return true;
}

std::shared_ptr<IMediaFile> MediaElem::OpenOriginalMediaFile() const {
  return impl::OpenElemMediaFile(_filePath);
}

std::shared_ptr<IMediaSourceWithMarking> MediaElem::OpenMediaElemForPlayback(
    const MediaElemPlayParams& params) const {
  // The translated path serves this one opening; _filePath itself stays as it was.
  const std::wstring path = params.translator ? params.translator(_filePath) : _filePath;
  if (path.empty()) return nullptr;  // the translator refused
  return CreateAudioVideoSourceWithMarking(path, _marking, params.buffer_size, params.sample_rate,
                                           params.audio_codec, params.audio_stream_id,
                                           params.video_codec, params.video_stream_id);
}

}  // namespace media
