// media_source_with_marking.h
//
// Plays the marked range of an element's file: a processing stage over a media file whose time
// line starts at the marking's roll-in point, which applies the marking's fades and gains to
// PCM audio and cuts the audio at the range's end, so nothing past it is heard.
//
//   auto src = media::CreateAudioSourceWithMarking(file, marking, 4096, 48000,
//                                                  media::AudioCodecPCM32Float, L"a");
//   for (auto b = src->GetMediaData(); !b.IsEmpty(); b = src->GetMediaData()) play(b);
//
// No locks: driven by the thread that pulls from the head of its chain.
#pragma once

#include <memory>
#include <string>

#include "media/element/elem_marking.h"
#include "media/format/video_format.h"
#include "media/media_interfaces.h"

namespace media {

class IMediaSourceWithMarking : public IPositionableMediaProcessor {
 public:
  virtual void SetMarking(std::shared_ptr<IMediaElemMarking> marking) = 0;
  virtual std::shared_ptr<IMediaElemMarking> GetMarking() const = 0;
};

std::shared_ptr<IMediaSourceWithMarking> CreateMediaSourceWithMarking(
    std::shared_ptr<IMediaElemMarking> marking);

// Over a file already opened: sets up audio stream 0 as PCM of the given codec and rate and
// connects it, which seeks to the roll-in point. Empty on any failure.
std::shared_ptr<IMediaSourceWithMarking> CreateAudioSourceWithMarking(
    std::shared_ptr<IMediaFile> file, std::shared_ptr<IMediaElemMarking> marking,
    uint64_t bufferSize, uint32_t sampleRate, AudioCodecType audioCodec,
    const std::wstring& audioStreamId);
// Also sets up video stream 0 as the raster codec; a file without video gives an audio source,
// a file without usable streams of either kind gives nothing.
std::shared_ptr<IMediaSourceWithMarking> CreateAudioVideoSourceWithMarking(
    std::shared_ptr<IMediaFile> file, std::shared_ptr<IMediaElemMarking> marking,
    uint64_t bufferSize, uint32_t sampleRate, AudioCodecType audioCodec,
    const std::wstring& audioStreamId, VideoCodecType videoCodec, const std::wstring& videoStreamId);

}  // namespace media
