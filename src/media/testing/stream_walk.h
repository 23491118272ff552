// stream_walk.h
//
// Test and fuzz helper: opens bytes as a media file of a given name with the library's readers
// (over a MemoryFile, so nothing touches the disk) and streams its first audio stream as 16-bit
// PCM for a bounded time, checking what every consumer relies on: units come out in time order
// and hold whole frames of the streaming format.
//
//   media_testing::StreamWalk walk = media_testing::OpenAndStream(bytes, L"x.mp3", 2.0);
//   EXPECT_TRUE(walk.sound);
//
// One thread at a time per call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/file/media_file_factory.h"
#include "media/testing/memory_file.h"

namespace media_testing {

struct StreamWalk {
  bool opened = false;
  bool streaming = false;  // the PCM set-up was accepted
  bool ended = false;      // the stream gave its end before the limits
  int units = 0;
  int64_t frames = 0;
  bool sound = true;  // every unit in order and of whole frames
};

inline StreamWalk OpenAndStream(const std::vector<uint8_t>& bytes, const std::wstring& path, double seconds,
                                int maxUnits = 100000) {
  static const media::MediaFileFactory factory;
  StreamWalk walk;
  auto file = factory.BuildInterface(new MemoryFile(bytes), path);
  if (!file) return walk;
  walk.opened = true;
  const auto origin = file->GetOriginAudioFormat(0);
  if (!origin) return walk;
  auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, origin->GetSampleFrequency(),
                                                  origin->GetNumberOfChannels(), nullptr);
  walk.streaming = file->SetupAudioStreaming(0, pcm, L"a");
  if (!walk.streaming) return walk;
  int64_t next = 0;
  while (walk.units < maxUnits) {
    const media::MediaBuffer unit = file->GetMediaData();
    if (unit.IsEmpty()) {
      walk.ended = true;
      break;
    }
    ++walk.units;
    const auto& audio = unit.audio;
    if (!audio || !audio->IsPcmAudioBuffer() || audio->GetDataSize() % pcm->GetPcmFrameSize() != 0 ||
        audio->GetAudioPositionCounter() < next) {
      walk.sound = false;
      break;
    }
    next = int64_t(audio->GetAudioPositionCounter()) + int64_t(audio->GetNumPcmSamples());
    walk.frames += int64_t(audio->GetNumPcmSamples());
    if (audio->GetAudioPositionSeconds() >= seconds) break;
  }
  return walk;
}

}  // namespace media_testing
