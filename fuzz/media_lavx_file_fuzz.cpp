// Feeds arbitrary bytes to the FFmpeg-backed file under a name the last byte picks (.mp4, .mp3,
// .m4a, .flac, .wav, .jpg), sets up every stream (16-bit audio at the stream's rate, BGRA
// pictures at 64×48) and streams at most two seconds. Properties: nothing but the bytes is read
// (the name points nowhere), and every unit handed out holds exactly what its format says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "media/file/lavx_media_file.h"
#include "media/testing/memory_file.h"

namespace {

const wchar_t* const kNames[] = {L"/nonexistent/f.mp4", L"/nonexistent/f.mp3", L"/nonexistent/f.m4a",
                                 L"/nonexistent/f.flac", L"/nonexistent/f.wav", L"/nonexistent/f.jpg"};

void CheckUnit(const media::MediaBuffer& unit) {
  if (unit.audio) {
    const auto format = unit.audio->GetAudioFormatPtr();
    if (!format || unit.audio->GetDataSize() != uint64_t(unit.audio->GetNumPcmSamples()) * format->GetPcmFrameSize())
      std::abort();
  }
  if (unit.video) {
    const auto format = unit.video->GetVideoFormatPtr();
    if (!format || unit.video->GetBufferSize() < format->GetRequiredBufferSize()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto* memory = new media_testing::MemoryFile(std::vector<unsigned char>(data, data + size));
  auto file = media::LavxMediaFile::CheckFileAndCreateFileObject(memory, kNames[data[size - 1] % 6], size, {});
  if (!file) {
    delete memory;
    return 0;
  }
  for (uint64_t i = 0; i < file->GetNumberOfStreams(media::MediaTypeAudio); ++i) {
    const auto origin = file->GetOriginAudioFormat(i);
    const unsigned rate = origin->GetSampleFrequency() ? origin->GetSampleFrequency() : 44100;
    file->SetupAudioStreaming(i, std::make_shared<media::AudioFormat>(media::AudioCodecPCM16Fixed, rate, 2, nullptr),
                              L"a" + std::to_wstring(i));
  }
  for (uint64_t i = 0; i < file->GetNumberOfStreams(media::MediaTypeVideo); ++i) {
    auto want = std::make_shared<media::VideoFormat>();
    want->Setup(media::VideoCodecBGRA32, {1, 25}, 64, 48, media::ColorSpaceRGB);
    file->SetupVideoStreaming(i, want, L"v" + std::to_wstring(i));
  }
  for (int n = 0; n < 2000; ++n) {
    const media::MediaBuffer unit = file->GetMediaData();
    if (unit.IsEmpty() || file->GetStreamingPosition() > 2.0) break;
    CheckUnit(unit);
  }
  return 0;
}
