// scripted_source.h
//
// Test helper: a plain media source that hands out a queued list of units, then empty units,
// and builds PCM blocks from sample lists.
//
//   auto src = std::make_shared<media_testing::ScriptedSource>();
//   src->units.push_back(media_testing::Pcm(media::AudioCodecPCM16Fixed, 44100, 2, samples, 0, id));
//
// One thread at a time.
#pragma once

#include <deque>
#include <vector>

#include "media/media_interfaces.h"

namespace media_testing {

class ScriptedSource : public media::IMediaSource {
 public:
  media::MediaBuffer GetMediaData() override {
    if (units.empty()) return media::MediaBuffer();
    media::MediaBuffer unit = units.front();
    units.pop_front();
    return unit;
  }
  media::AudioCodecType SuggestAudioFormat(media::AudioCodecType type, media::MediaStreamID) override {
    return type;
  }
  media::VideoCodecType SuggestVideoFormat(media::VideoCodecType type, media::MediaStreamID) override {
    return type;
  }
  media::SampleCounter SuggestAudioBufferSampleSize(media::SampleCounter frames, media::MediaStreamID) override {
    return frames;
  }

  std::deque<media::MediaBuffer> units;
};

// A PCM unit holding `samples` (interleaved doubles, converted to the type) at `position`.
inline media::MediaBuffer Pcm(media::AudioCodecType type, unsigned rate, unsigned channels,
                              const std::vector<double>& samples, int64_t position,
                              const media::MediaStreamID& id) {
  auto format = std::make_shared<media::AudioFormat>(type, rate, channels, nullptr);
  media::MediaBuffer unit;
  const media::SampleCounter frames(static_cast<int64_t>(samples.size() / channels));
  unit.audio = media::AudioBuffer::Allocate(std::shared_ptr<const media::AudioFormat>(format), frames);
  unit.audio->PutAudioSamplesToBufferInterleaved(samples.data(), media::SampleCounter(0), frames);
  unit.audio->SetAudioPositionCounter(media::SampleCounter(position));
  unit.streamId = id;
  return unit;
}

// The unit's samples as interleaved doubles.
inline std::vector<double> Samples(const media::MediaBuffer& unit) {
  std::vector<double> out(static_cast<size_t>(int64_t(unit.audio->GetNumPcmSamples())) *
                          unit.audio->GetNumChannels());
  unit.audio->GetAudioFromBuffer(out.data(), unit.audio->GetNumPcmSamples(), unit.audio->GetNumChannels(),
                                 false, media::SampleCounter(0), media::SampleCounter(0),
                                 media::SampleCounter(0));
  return out;
}

// Frees a block of this format and length full of a pattern: the next allocation of the same
// size usually gets it back, so a stage that hands out uncleared memory shows it.
inline void DirtyTheHeap(media::AudioCodecType type, unsigned rate, unsigned channels, int64_t frames) {
  auto format = std::make_shared<const media::AudioFormat>(type, rate, channels, nullptr);
  for (int i = 0; i < 4; ++i) {
    auto b = media::AudioBuffer::Allocate(format, media::SampleCounter(frames));
    std::fill_n(b->GetMemoryPtr(), b->GetDataSize(), static_cast<unsigned char>(0x5A));
  }
}

}  // namespace media_testing
