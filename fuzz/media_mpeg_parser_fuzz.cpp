// Feeds arbitrary bytes as a bare MPEG audio file: the tags are measured off, the stream parser
// sets up over what is left and its frames are walked, from the start and after a seek.
// Properties: the region lies inside the file, and every frame handed out lies inside the
// region, in order, stamped with its frame's first sample.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/mpeg/mpeg_stream_parser.h"
#include "media/mpeg/mpeg_tags.h"
#include "media/testing/file_reader.h"
#include "media/testing/memory_file.h"

namespace {

void WalkFrames(media::IMpeg1AudioStreamParser& parser, uint64_t regionSize, int limit) {
  const int64_t first = parser.GetCurrentSamplePos();
  uint64_t bytes = 0;
  for (int i = 0; i < limit; ++i) {
    media::AudioBufferPtr frame = parser.GetMpegAudioFrame();
    if (!frame) break;
    bytes += frame->GetDataSize();
    if (bytes > regionSize) std::abort();
    if (frame->GetAudioPositionCounter() != first + int64_t(i) * parser.GetFrameSamples()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media_testing::MemoryFile file(std::vector<unsigned char>(data, data + size));
  media_testing::FileReader reader(&file);
  media::MpegStreamRegion region;
  if (!media::LocateMpegStreamData(reader, size, region)) return 0;
  if (region.offset > size || region.size > size - region.offset) std::abort();
  auto parser = media::CreateMpeg1AudioStreamParser(reader, region.offset, region.size);
  const auto usage = size > 0 && (data[size - 1] & 1) ? media::AlwaysIndex : media::IndexIfNeeded;
  if (!parser->Setup(usage)) return 0;
  if (parser->GetFrameSamples() == 0 || parser->GetSampleRate() == 0) std::abort();
  WalkFrames(*parser, region.size, 400);
  if (parser->SetSamplePos(media::SampleCounter(int64_t(parser->GetNumSamples() / 2))))
    WalkFrames(*parser, region.size, 50);
  if (!reader.Balanced() || reader.unlockedReads != 0) std::abort();
  return 0;
}
