// media_elem_playback.h
//
// What an element needs to play its file: the playback parameters of
// MediaElem::OpenMediaElemForPlayback, the marked-source factories that open the file by path,
// and the one place where an element's path becomes a media file.
//
//   media::MediaElemPlayParams params;
//   params.buffer_size = 4096; params.sample_rate = 48000;
//   params.audio_codec = media::AudioCodecPCM32Float; params.audio_stream_id = L"a";
//   auto source = elem.OpenMediaElemForPlayback(params);   // empty on failure
//
// Paths reach only the media file factory: no URL is opened here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/element/media_elem.h"
#include "media/playback/media_source_with_marking.h"

namespace media {

struct MediaElemPlayParams {
  uint64_t buffer_size = 0;
  uint32_t sample_rate = 0;
  AudioCodecType audio_codec = AudioCodecUndefined;
  std::wstring audio_stream_id;
  VideoCodecType video_codec = VideoCodecUndefined;
  std::wstring video_stream_id;
  // The path to open for the element's file path; an empty result refuses. Empty: the path itself.
  std::function<std::wstring(const std::wstring&)> translator;
};

std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t bufferSize,
    uint32_t sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId);
std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    const std::wstring& path, std::shared_ptr<IMediaElemMarking> marking, uint64_t bufferSize,
    uint32_t sampleRate, AudioCodecType audioCodec, const std::wstring& audioStreamId,
    VideoCodecType videoCodec, const std::wstring& videoStreamId);

namespace impl {
// How element paths become media files: the library's media file factory. Replaceable so that
// the element's playback can be exercised over prepared files; returns the previous opener.
using ElemFileOpener = std::function<std::shared_ptr<IMediaFile>(const std::wstring& path)>;
ElemFileOpener SetElemFileOpener(ElemFileOpener opener);
std::shared_ptr<IMediaFile> OpenElemMediaFile(const std::wstring& path);
}  // namespace impl

}  // namespace media
