// processing_chain.h
//
// Builds the chain of stages that turns one stream from its source format into a target
// format: decoder, down-mixer, resampler, up-mixer, then encoder (coded target) or sample-type
// copier (PCM target), each only when the two formats need it. The sample type between the
// stages is negotiated before anything is connected, so a failure leaves the source untouched.
//
//   auto [head, ok] = media::CreateAudioProcessingChain(mp3, pcm16, stream, channel);
//   if (ok) unit = head->GetMediaData();
//
// Any thread; the chain is then driven by the thread that pulls its head.
#pragma once

#include <memory>
#include <utility>

#include "media/media_interfaces.h"

namespace media {

using ProcessingChain = std::pair<std::shared_ptr<IMediaSource>, bool>;

// (head, true), the head being `source` itself when no stage is needed; (empty, false) when
// no chain can make the target: planar and MSB-first targets (no stage converts layout or byte
// order), a rate or channel count of 0, or a mixing or resampling the stage refuses (it would
// pass its input on unchanged, in the wrong form).
ProcessingChain CreateAudioProcessingChain(std::shared_ptr<const AudioFormat> from,
                                           std::shared_ptr<const AudioFormat> to, MediaStreamID stream,
                                           std::shared_ptr<IMediaSource> source);

// No video stage exists: only a source already in the target's type and frame rate passes.
ProcessingChain CreateVideoProcessingChain(std::shared_ptr<const VideoFormat> from,
                                           std::shared_ptr<const VideoFormat> to, MediaStreamID stream,
                                           std::shared_ptr<IMediaSource> source);

}  // namespace media
