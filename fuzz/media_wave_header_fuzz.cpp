// Feeds arbitrary bytes as a WAVE file to the header reader. Property: an accepted header has
// channels and a rate, puts the data inside the file, and the frames it counts fit between the
// data offset and the end.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "media/file/riff_wave_header.h"
#include "media/testing/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  media_testing::MemoryFile file(std::vector<unsigned char>(data, data + size));
  fs::IFile* f = &file;
  RIFF::AudioFileInfo info;
  if (!info.Setup(f)) {
    if (info.GetDataOffset() != 0 || info.GetDataSize() != 0) std::abort();
    return 0;
  }
  if (info.GetDataOffset() > size || file.Position() != info.GetDataOffset()) std::abort();
  if (info.GetNumChannels() == 0 || info.GetSampleRate() == 0) std::abort();
  const uint64_t frames = info.GetAudioSizeInSamples();
  const uint64_t frameBytes = info.GetSampleUnitAlignBytes();
  if (frames != 0 && (frameBytes == 0 || frames * frameBytes > size - info.GetDataOffset()))
    std::abort();
  return 0;
}
