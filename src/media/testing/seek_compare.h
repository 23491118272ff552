// seek_compare.h
//
// Test helper: compares what a media file delivers after a seek with its straight decode from
// the start, sample by sample. Audio stream 0 is streamed as 32-bit integers at its own rate and
// channels, so a lossless file compares bit for bit and a decoder's floats keep their precision.
//
//   ASSERT_TRUE(media_testing::SetupPcm32(*file));
//   const media_testing::Pcm32 straight = media_testing::Read(*file);
//   const auto seek = media_testing::SeekAndCompare(*file, straight, 12345, 4096);
//   EXPECT_TRUE(seek.Exact()) << seek.Describe();
//
// One thread at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media/media_interfaces.h"

namespace media_testing {

// Streams audio stream 0 as interleaved 32-bit integers; false when refused.
inline bool SetupPcm32(media::IMediaFile& file) {
  const auto origin = file.GetOriginAudioFormat(0);
  if (!origin) return false;
  auto pcm = std::make_shared<media::AudioFormat>(media::AudioCodecPCM32Fixed, origin->GetSampleFrequency(),
                                                  origin->GetNumberOfChannels(), nullptr);
  return file.SetupAudioStreaming(0, pcm, L"a");
}

struct Pcm32 {
  unsigned channels = 0;
  std::vector<int32_t> samples;  // interleaved
  int64_t firstLabel = -1;       // the first unit's position; -1 without units
  bool contiguous = true;        // every unit starts where the one before ended
  int64_t Frames() const { return channels ? int64_t(samples.size() / channels) : 0; }
};

// Whole units from the file's current place until at least `frames` frames came (all of them for
// -1) or a unit is empty; end units are passed over.
inline Pcm32 Read(media::IMediaFile& file, int64_t frames = -1) {
  Pcm32 out;
  int64_t next = -1;
  for (int units = 0; units < 1000000 && (frames < 0 || out.Frames() < frames); ++units) {
    const media::MediaBuffer unit = file.GetMediaData();
    if (unit.IsEmpty()) break;
    if (media::IsStreamEndUnit(unit) || !unit.audio) continue;
    out.channels = unit.audio->GetNumChannels();
    const int64_t at = unit.audio->GetAudioPositionCounter();
    if (out.firstLabel < 0) out.firstLabel = at;
    if (next >= 0 && at != next) out.contiguous = false;
    const int64_t n = unit.audio->GetNumPcmSamples();
    next = at + n;
    const auto* p = reinterpret_cast<const int32_t*>(unit.audio->GetMemoryPtr());
    out.samples.insert(out.samples.end(), p, p + n * out.channels);
  }
  return out;
}

// The largest difference between `got` from its start and `straight` from frame `at`, over
// `frames` frames, in steps of a 16-bit sample; -1 when `got` is shorter or of other channels.
inline double WorstDifference(const Pcm32& got, const Pcm32& straight, int64_t at, int64_t frames) {
  if (got.channels != straight.channels || got.Frames() < frames || straight.Frames() < at + frames) return -1;
  int64_t worst = 0;
  const size_t from = size_t(at) * straight.channels;
  for (size_t i = 0; i < size_t(frames) * got.channels; ++i)
    worst = std::max(worst, std::abs(int64_t(got.samples[i]) - int64_t(straight.samples[from + i])));
  return double(worst) / 65536;
}

struct SeekOutcome {
  int64_t at = 0;
  bool accepted = false;
  Pcm32 got;
  int64_t compared = 0;  // frames compared: up to the asked count, within the straight decode
  double worst = -1;     // largest difference in 16-bit steps; -1 when too little came

  // Labelled from the asked frame on, without gaps, holding exactly the straight decode's samples.
  bool Exact() const { return Within(0); }
  bool Within(double steps) const {
    return accepted && (compared == 0 || got.firstLabel == at) && got.contiguous && worst >= 0 && worst <= steps;
  }
  std::string Describe() const {
    if (!accepted) return "seek to " + std::to_string(at) + " refused";
    return "seek to " + std::to_string(at) + ": first label " + std::to_string(got.firstLabel) +
           (got.contiguous ? "" : " (with gaps)") + ", " + std::to_string(got.Frames()) + " frames for " +
           std::to_string(compared) + ", worst difference " + std::to_string(worst) + " 16-bit steps";
  }
};

// Seeks to frame `at` and compares the next `frames` frames with the same frames of `straight`.
inline SeekOutcome SeekAndCompare(media::IMediaFile& file, const Pcm32& straight, int64_t at, int64_t frames) {
  SeekOutcome s;
  s.at = at;
  const auto origin = file.GetOriginAudioFormat(0);
  s.accepted = origin && file.SetMediaPosition(media::AudioPosition(at, origin->GetSampleFrequency()));
  if (!s.accepted) return s;
  s.compared = std::clamp<int64_t>(straight.Frames() - at, 0, frames);
  s.got = Read(file, s.compared);
  s.worst = WorstDifference(s.got, straight, at, s.compared);
  return s;
}

}  // namespace media_testing
